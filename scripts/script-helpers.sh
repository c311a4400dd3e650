# Sourced by the scripts that build and check things from outside.
#   start_xvfb WxHxD   starts a private Xvfb (-displayfd: a free display),
#                      exports DISPLAY and keeps its PID in xvfb_pid
#   stop_xvfb          stops that server only
#   check WHAT CMD...  runs CMD, says "ok: WHAT" or "FAILED: WHAT", counts
#                      failures in `failures`
#   wait_for SECONDS CMD...  true once CMD succeeds, false after SECONDS
#   start_wine PREFIX  a Wine prefix and server on a private Xvfb
#   built_version DIR  the version a build took from CMakeLists.txt
xvfb_pid=""
failures=0

start_xvfb() {
  local displayfile
  displayfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp -noreset 3>"$displayfile" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 200); do [ -s "$displayfile" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$displayfile")"
  rm -f "$displayfile"
}

stop_xvfb() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  xvfb_pid=""
}

check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

wait_for() {
  local until=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.5
  done
}

# start_wine PREFIX: a Wine prefix (made when new) with one Wine server for
# the whole run, so no test pays for starting it, on a private 1920x1080
# Xvfb; both are stopped when the script exits.
start_wine() {
  export WINEPREFIX=$1
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or HTML engine installers
  mkdir -p "$WINEPREFIX"
  trap 'wineserver -k 2>/dev/null || true; stop_xvfb' EXIT
  start_xvfb 1920x1080x24
  wineserver -p
  wine wineboot -i >/dev/null 2>&1
}

# built_version BUILD_DIR: the version a build took from CMakeLists.txt.
built_version() {
  sed -n 's/^inline constexpr const char\* kVersion = "\(.*\)";$/\1/p' "$1/generated/version.h"
}
