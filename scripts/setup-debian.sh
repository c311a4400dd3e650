#!/usr/bin/env bash
# Installs, from Debian 12's own packages, everything needed to build, run,
# test and benchmark the program. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libjpeg62-turbo-dev libturbojpeg0-dev
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxdamage-dev libxfixes-dev libxrender-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-utils
  libpng-dev
  libglfw3-dev libimgui-dev libfreetype-dev libfontconfig-dev libgl-dev
  libgl1-mesa-dri fonts-noto-cjk xdotool
  clang libclang-rt-14-dev
  chromium
  iproute2
  librsvg2-bin python3
)

source "$(dirname "$0")/packages.sh"
need_packages "${packages[@]}"
