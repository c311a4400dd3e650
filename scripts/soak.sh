#!/usr/bin/env bash
# The soak run (not part of CI): one sending App and 8 receivers for
# MINUTES (default 30): 4 receiving Apps, 2 plain readers, one reading at
# 80 KB/s and one that never reads; every 20 to 60 s one receiver, chosen at
# random, is killed and started again; from half way, for a sixth of the
# run, a hostile sender takes the port instead of the App (once the port is
# free to it: the App's closed connections hold it for up to a minute).
# Every 5 s the resident memory, descriptors and threads of each process
# go into build/soak/samples.csv; at the end a plot (build/soak/soak.png)
# and the first and last minute of each curve are printed.
# Usage: scripts/soak.sh [MINUTES]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-30}"
seconds=$((minutes * 60))
source scripts/packages.sh
need_packages gnuplot-nox
cmake --preset release >/dev/null
cmake --build build/release --target soak_peer
peer=build/release/bench/soak_peer
out=build/soak
mkdir -p "$out"

port=""
for _ in $(seq 1 50); do
  p=$((20000 + RANDOM % 20000))
  if ! ss -ltnH "( sport = :$p )" | grep -q .; then port=$p; break; fi
done
[ -n "$port" ] || { echo "no free port" >&2; exit 1; }

declare -A pids args
start() { # start ROLE ARGS...
  local role=$1; shift
  args[$role]="$*"
  "$peer" "$@" >"$out/$role.log" 2>&1 &
  pids[$role]=$!
}
cleanup() { for r in "${!pids[@]}"; do kill "${pids[$r]}" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

start sender send --port "$port" --seconds "$seconds" --hostile-at $((seconds / 2)) --hostile-for $((seconds / 6))
sleep 2
for i in 1 2 3 4; do start "app$i" recv --port "$port"; done
start raw1 raw --port "$port"
start raw2 raw --port "$port"
start slow raw --port "$port" --rate 81920
start idle raw --port "$port" --idle
receivers=(app1 app2 app3 app4 raw1 raw2 slow idle)

echo "t,role,rss_kb,fds,threads" >"$out/samples.csv"
t0=$(date +%s)
next_kill=$((t0 + 20 + RANDOM % 41))
restarts=0
while :; do
  now=$(date +%s)
  [ $((now - t0)) -lt "$seconds" ] || break
  kill -0 "${pids[sender]}" 2>/dev/null || { echo "the sender ended early" >&2; exit 1; }
  for r in sender "${receivers[@]}"; do
    pid=${pids[$r]}
    [ -d "/proc/$pid" ] || continue
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    thr=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
    echo "$((now - t0)),$r,$rss,$fds,$thr" >>"$out/samples.csv"
  done
  if [ "$now" -ge "$next_kill" ]; then
    victim=${receivers[$((RANDOM % ${#receivers[@]}))]}
    kill -9 "${pids[$victim]}" 2>/dev/null || true
    wait "${pids[$victim]}" 2>/dev/null || true
    # shellcheck disable=SC2086
    start "$victim" ${args[$victim]}
    restarts=$((restarts + 1))
    next_kill=$((now + 20 + RANDOM % 41))
  fi
  sleep 5
done
wait "${pids[sender]}" 2>/dev/null || true
echo "run: $minutes min, port $port, $restarts receivers killed and restarted"

# First and last minute of each process's curves (means).
awk -F, -v end="$seconds" 'NR > 1 {
  k = $2; if ($1 < 60) { n0[k]++; r0[k] += $3; f0[k] += $4; t0[k] += $5 }
  if ($1 >= end - 60) { n1[k]++; r1[k] += $3; f1[k] += $4; t1[k] += $5 } }
  END { for (k in n0) if (n1[k]) printf "%-7s %11.1f / %-9.1f %11.1f / %-9.1f %8.1f / %-8.1f\n", k,
      r0[k] / n0[k] / 1024, r1[k] / n1[k] / 1024, f0[k] / n0[k], f1[k] / n1[k], t0[k] / n0[k], t1[k] / n1[k] }' \
  "$out/samples.csv" | sort | { printf "%-7s %22s %22s %18s\n" process "RSS MB first/last min" "descriptors first/last" "threads first/last"; cat; }

# The sender and one receiving App, plotted.
for r in sender app1 slow; do awk -F, -v r=$r '$2 == r {print $1 / 60, $3 / 1024, $4, $5}' "$out/samples.csv" >"$out/$r.dat"; done
gnuplot <<GP
set terminal pngcairo size 1100,700 font ",10"
set output "$out/soak.png"
set multiplot layout 3,1 title "Soak, $minutes min: sender, a receiving App (app1) and the 80 KB/s reader (restarts show as gaps)"
set xlabel "minutes"; set key outside right
set ylabel "RSS (MB)"
plot "$out/sender.dat" u 1:2 w l t "sender", "$out/app1.dat" u 1:2 w l t "app1", "$out/slow.dat" u 1:2 w l t "slow"
set ylabel "descriptors"
plot "$out/sender.dat" u 1:3 w l t "sender", "$out/app1.dat" u 1:3 w l t "app1", "$out/slow.dat" u 1:3 w l t "slow"
set ylabel "threads"
plot "$out/sender.dat" u 1:4 w l t "sender", "$out/app1.dat" u 1:4 w l t "app1", "$out/slow.dat" u 1:4 w l t "slow"
unset multiplot
GP
echo "plot: $out/soak.png"
