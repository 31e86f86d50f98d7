#!/usr/bin/env bash
# What a quiet fleet costs, started as users start the manager: 99 ports and
# 10,000 DTUs configured (none on line), the window (offscreen) and
# --headless, history on and off. Prints idle CPU (share of a core, over the
# given seconds after start-up) and resident memory for each way, each
# binary given, runs interleaved.
# Usage: bench/fleet_quiet.sh [seconds] [binary...]   (default 60, build/vsp-manager)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
bins=("$@")
[ ${#bins[@]} -eq 0 ] && bins=(build/vsp-manager)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench/fleet_config.py "$work/Config.xml" 47811
hz=$(getconf CLK_TCK)
run() {  # binary, then its options
  local d; d=$(mktemp -d -p "$work")
  cp "$work/Config.xml" "$d/"
  QT_QPA_PLATFORM=offscreen "$1" --dir "$d" "${@:2}" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 100); do [ -e "$d/ports/COM99" ] && break; sleep 0.1; done
  sleep 3  # start-up is over
  local t0 t1 rss
  t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sleep "$secs"
  t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  awk -v b="$1" -v o="${*:2}" -v d=$((t1 - t0)) -v hz="$hz" -v s="$secs" -v r="$rss" 'BEGIN {
    printf "%-28s %-26s idle %.3f %% of a core, %.1f MB resident\n", b, (o == "" ? "(window)" : o), d / hz / s * 100, r / 1024 }'
}
for opts in "" "--no-history" "--headless" "--headless --no-history"; do
  for b in "${bins[@]}"; do
    # shellcheck disable=SC2086
    run "$b" $opts
  done
done
