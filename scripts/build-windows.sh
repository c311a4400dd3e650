#!/usr/bin/env bash
# Cross-builds pc_client.exe (and, with --tests, the test programs) for
# Windows x86-64 on Debian 12 with MinGW-w64. GLFW, libjpeg-turbo (with its
# NASM SIMD code), Dear ImGui and GoogleTest are built from Debian's own
# source packages, fetched with apt-get source; their builds are cached in
# build/windows/, so a rebuild takes seconds.
# Usage: scripts/build-windows.sh [--tests] [-DNAME=VALUE ...]
#   --tests also builds the test programs and sets Wine as the program that
#   runs them under CTest; further -D options go to the project's CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/windows
deps=$out/deps
src=$out/src
tests=OFF
if [ "${1:-}" = "--tests" ]; then tests=ON; shift; fi
extra=("$@")
[ "$tests" = ON ] && extra+=(-DCMAKE_CROSSCOMPILING_EMULATOR=wine)

source scripts/packages.sh
need_packages g++-mingw-w64-x86-64-posix mingw-w64-tools nasm dpkg-dev cmake ninja-build googletest \
  librsvg2-bin icoutils python3

toolchain=$root/cmake/mingw-w64-x86_64.cmake
mkdir -p "$src" "$deps"

# Source packages: deb-src entries made from the machine's own apt sources.
fetch() {  # package directory-glob
  if ! compgen -G "$src/$2" >/dev/null; then
    if ! apt-get source --print-uris -qq "$1" >/dev/null 2>&1; then
      list=/etc/apt/sources.list.d/pc-client-src.sources
      if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list" >/dev/null
      else
        grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee /etc/apt/sources.list.d/pc-client-src.list >/dev/null
      fi
      $SUDO apt-get update -qq
    fi
    (cd "$src" && apt-get source -qq "$1" >/dev/null)
  fi
}
fetch glfw3 'glfw3-3.*'
fetch libjpeg-turbo 'libjpeg-turbo-2.*'
fetch imgui 'imgui-1.86*'
glfw_src=$(ls -d "$src"/glfw3-3.*/ | head -1)
jpeg_src=$(ls -d "$src"/libjpeg-turbo-2.*/ | head -1)
imgui_src=$(ls -d "$src"/imgui-1.86*/ | head -1)

if [ ! -f "$deps/lib/libglfw3.a" ]; then
  cmake -S "$glfw_src" -B "$out/b-glfw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF \
    -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  cmake --build "$out/b-glfw" --target install >/dev/null
fi
if [ ! -f "$deps/lib/libjpeg.a" ]; then
  cmake -S "$jpeg_src" -B "$out/b-jpeg" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm \
    -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  cmake --build "$out/b-jpeg" --target install >/dev/null
fi
if [ "$tests" = ON ] && [ ! -f "$deps/lib/libgtest.a" ]; then
  # GoogleTest's sources come with Debian's googletest package.
  cmake -S /usr/src/googletest -B "$out/b-gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -Dgtest_disable_pthreads=OFF -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  cmake --build "$out/b-gtest" --target install >/dev/null
fi

cmake -S "$root" -B "$out/app" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DPC_WINDOWS_DEPS="$deps" -DIMGUI_SOURCE_DIR="${imgui_src%/}" -DPC_BUILD_TESTS=$tests -DPC_BUILD_BENCH=OFF \
  -DCMAKE_EXE_LINKER_FLAGS="-static" "${extra[@]}" >/dev/null
cmake --build "$out/app"
echo "built $out/app/pc_client.exe"
