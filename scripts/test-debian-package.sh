#!/usr/bin/env bash
# Checks the Debian package on this machine as a user meets it: installs it
# with apt-get, finds the program, its desktop entry, icon and manual page,
# starts the installed program on a private Xvfb and waits for its window
# (title and size), closes it, then removes the package and checks that the
# program has gone. Needs root (or sudo), like the setup.
# Usage: scripts/test-debian-package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/script-helpers.sh
need_packages xvfb xauth xdotool

deb=$(bash scripts/package-debian.sh | tail -n1)
version=$(dpkg-deb -f "$deb" Version)


DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$deb" >/dev/null
check "installed" bash -c "dpkg-query -W -f='\${Status}' pc-client | grep -q 'install ok installed'"
check "the program on the path tells its version" test "$(pc_client --version)" = "pc_client $version"
check "the desktop entry" test -f /usr/share/applications/pc_client.desktop
check "the icon in the hicolor theme" test -f /usr/share/icons/hicolor/48x48/apps/pc_client.png
check "the manual page" test -f /usr/share/man/man1/pc_client.1.gz

program_pid=""
cleanup() {
  if [ -n "$program_pid" ]; then kill "$program_pid" 2>/dev/null || true; wait "$program_pid" 2>/dev/null || true; fi
  stop_xvfb
}
trap cleanup EXIT
start_xvfb 1920x1080x24

/usr/bin/pc_client >/dev/null 2>&1 &
program_pid=$!
window() { xdotool search --pid "$program_pid" --name . 2>/dev/null | head -n1; }
hasWindow() { [ -n "$(window)" ]; }
check "the installed program shows its window" wait_for 60 hasWindow
w=$(window)
check "with its title" test "$(xdotool getwindowname "$w" 2>/dev/null)" = "Qelvaro · 电脑端"
check "at its size" bash -c "xdotool getwindowgeometry '$w' | grep -q 'Geometry: 1120x720'"
kill "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=""

DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -qq pc-client >/dev/null
check "removed" test ! -e /usr/bin/pc_client
check "its desktop entry too" test ! -e /usr/share/applications/pc_client.desktop

if [ "$failures" -gt 0 ]; then
  echo "$failures package check(s) failed"
  exit 1
fi
echo "all package checks passed"
