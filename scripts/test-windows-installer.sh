#!/usr/bin/env bash
# Checks the Windows release (scripts/package-windows.sh) under Wine, in a
# fresh prefix on a private Xvfb: the exe's icon, version information and
# manifest resources; what the portable zip holds; a silent install for all users (files, Start-menu
# shortcut, uninstall entry), the installed program started and driven from
# Linux (tests/windows_exe_test.cpp: its window, title and size, a click on
# 开始发送, frames, closing); a silent uninstall that removes it all; and an
# install for the current user. Wine has no firewall to ask, so the
# firewall commands are checked through the installer's dry run, which
# writes them down instead of running them.
# Usage: scripts/test-windows-installer.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

source scripts/packages.sh
source scripts/script-helpers.sh
need_packages wine wine64 xvfb xauth fonts-noto-cjk icoutils

cmake --preset release >/dev/null
cmake --build build/release --target windows_exe_tests
bash scripts/package-windows.sh >/dev/null
app=$root/build/windows/app
version=$(built_version "$app")
setup=$root/build/windows/dist/pc_client-$version-setup.exe

utf16() { iconv -f UTF-16LE -t UTF-8 "$1"; }

# --- the program's resources ---
resources=$(wrestool -l "$app/pc_client.exe")
check "an icon group named GLFW_ICON" grep -q "type=14 --name='GLFW_ICON'" <<<"$resources"
check "icons of five sizes" test "$(grep -c -- '--type=3 ' <<<"$resources")" -eq 5
check "a manifest" grep -q -- '--type=24 --name=1' <<<"$resources"
info=$(wrestool -x --raw -t 16 "$app/pc_client.exe" | iconv -f UTF-16LE -t UTF-8 -c | tr -d '\0')
check "the version $version in the version information" grep -q "$version" <<<"$info"
check "a Chinese description" grep -q "局域网屏幕共享与观看" <<<"$info"
check "an English description" grep -q "Share a screen on the local network" <<<"$info"
manifest=$(wrestool -x --raw -t 24 -n 1 "$app/pc_client.exe")
check "per-monitor DPI v2 in the manifest" grep -q "PerMonitorV2" <<<"$manifest"

# --- the portable zip ---
zip_list=$(cmake -E tar tf "$root/build/windows/dist/pc_client-$version-windows-x64.zip")
for f in pc_client.exe README.txt LICENSES.txt; do
  check "the portable zip holds $f" grep -q "pc_client-$version-windows-x64/$f" <<<"$zip_list"
done

# --- a fresh prefix on a private X server ---
rm -rf "$root/build/windows/installer-prefix"
start_wine "$root/build/windows/installer-prefix"
c=$WINEPREFIX/drive_c

# --- for all users ---
wine "$setup" /S /AllUsers '/FIREWALL-DRYRUN=C:\fw-install.txt'
installed=$c/Program\ Files/Qelvaro
shortcut="$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Qelvaro · 电脑端.lnk"
check "the program installed" test -f "$installed/pc_client.exe"
check "the same program as built" cmp -s "$installed/pc_client.exe" "$app/pc_client.exe"
check "a Start-menu shortcut" test -f "$shortcut"
check "an uninstall entry" wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QelvaroPcClient' /v DisplayVersion
fw=$(utf16 "$c/fw-install.txt")
check "a TCP rule for the send and browser ports" grep -q 'add rule name="Qelvaro 电脑端 (TCP)" dir=in action=allow program="C:\\Program Files\\Qelvaro\\pc_client.exe" protocol=TCP localport=5001,5002 enable=yes' <<<"$fw"
check "a UDP rule for the announcements" grep -q 'add rule name="Qelvaro 电脑端 (UDP)" dir=in action=allow program="C:\\Program Files\\Qelvaro\\pc_client.exe" protocol=UDP localport=5003 enable=yes' <<<"$fw"
check "the installed program runs: window, title, size, sending, closing" \
  env PC_CLIENT_EXE="$installed/pc_client.exe" build/release/tests/windows_exe_tests

wine "$c/Program Files/Qelvaro/uninstall.exe" /S /AllUsers '/FIREWALL-DRYRUN=C:\fw-uninstall.txt'
# The uninstaller runs on from a copy of itself.
check "the uninstaller removes the program" wait_for 60 test ! -e "$installed"
check "and the shortcut" test ! -e "$shortcut"
check "and the uninstall entry" \
  bash -c "! wine reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QelvaroPcClient' >/dev/null 2>&1"
check "and the firewall rules" wait_for 30 grep -q 'delete rule name="Qelvaro 电脑端 (UDP)"' <(utf16 "$c/fw-uninstall.txt" 2>/dev/null)
check "both of them" grep -q 'delete rule name="Qelvaro 电脑端 (TCP)"' <(utf16 "$c/fw-uninstall.txt")

# --- for the current user: no administrator rights, so no firewall rules ---
wine "$setup" /S /CurrentUser '/FIREWALL-DRYRUN=C:\fw-user.txt'
user_exe=$(find "$c/users" -path '*Qelvaro/pc_client.exe' | head -n1)
check "installed for the current user" test -n "$user_exe"
check "no firewall rules without administrator rights" test ! -e "$c/fw-user.txt"
user_dir=$(dirname "$user_exe")
wine "$(winepath -w "$user_dir/uninstall.exe")" /S /CurrentUser
check "the current user's copy uninstalled" wait_for 60 test ! -e "$user_dir"

if [ "$failures" -gt 0 ]; then
  echo "$failures installer check(s) failed"
  exit 1
fi
echo "all installer checks passed"
