#!/usr/bin/env bash
# Installs, from Debian 12's own packages, everything needed to build, run,
# test and benchmark the program. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libjpeg62-turbo-dev libturbojpeg0-dev
  libx11-dev libxext-dev libxrandr-dev libxtst-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-utils
  libpng-dev
  libglfw3-dev libimgui-dev libfreetype-dev libfontconfig-dev libgl-dev
  libgl1-mesa-dri fonts-noto-cjk xdotool
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
