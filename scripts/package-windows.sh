#!/usr/bin/env bash
# Builds the Windows release: the program (scripts/build-windows.sh), its
# installer (NSIS, per-machine or per-user, with a Start-menu shortcut, an
# uninstaller and firewall rules) and a portable zip (the program, a README
# in Chinese and English, the licences of the libraries built into it), all
# taking the version from CMakeLists.txt. Results in build/windows/dist/.
# Usage: scripts/package-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

source scripts/packages.sh
source scripts/script-helpers.sh
need_packages nsis

bash scripts/build-windows.sh
app=$root/build/windows/app
version=$(built_version "$app")
dist=$root/build/windows/dist
rm -rf "$dist"
mkdir -p "$dist"

makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DEXE="$app/pc_client.exe" \
  -DICON="$app/generated/pc_client.ico" -DOUTFILE="$dist/pc_client-$version-setup.exe" \
  packaging/windows/installer.nsi

# The licences of what is linked into the exe: GLFW, libjpeg-turbo, Dear
# ImGui (from their Debian source packages) and the MinGW-w64 runtime and
# GCC's C++ runtime.
portable=$dist/pc_client-$version-windows-x64
mkdir -p "$portable"
cp "$app/pc_client.exe" "$portable/"
sed 's/$/\r/' packaging/windows/README.txt > "$portable/README.txt"
{
  echo "Licences of the libraries built into pc_client.exe"
  for f in build/windows/src/glfw3-*/debian/copyright build/windows/src/libjpeg-turbo-*/debian/copyright \
           build/windows/src/imgui-*/debian/copyright /usr/share/doc/mingw-w64-x86-64-dev/copyright \
           /usr/share/doc/gcc-mingw-w64-base/copyright; do
    [ -f "$f" ] || continue
    printf '\n==========\n%s\n==========\n\n' "$(echo "$f" | sed 's#.*/\([^/]*\)/debian/copyright#\1#; s#/usr/share/doc/\([^/]*\)/copyright#\1#')"
    cat "$f"
  done
} | sed 's/$/\r/' > "$portable/LICENSES.txt"
(cd "$dist" && cmake -E tar cf "pc_client-$version-windows-x64.zip" --format=zip "pc_client-$version-windows-x64")
rm -rf "$portable"
ls -l "$dist"
