#!/usr/bin/env bash
# A metrics scrape as users make it: the manager started --headless with
# --metrics, 99 ports and 10,000 DTUs configured (the first 33 ports Modbus,
# so a third of the DTUs export round-trip histograms and gateway counts),
# scraped 20 times with curl. Prints each binary's median and longest scrape,
# the bytes of one, and the resident memory before and at most while
# scraping (sampled every 10 ms); binaries interleaved.
# Usage: bench/scrape_fleet.sh [binary...]   (default build/vsp-manager)
set -euo pipefail
cd "$(dirname "$0")/.."
bins=("$@")
[ ${#bins[@]} -eq 0 ] && bins=(build/vsp-manager)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
bench/fleet_config.py "$work/Config.xml" 47813 33
port=47899
run() {  # binary
  local d; d=$(mktemp -d -p "$work")
  cp "$work/Config.xml" "$d/"
  "$1" --dir "$d" --headless --metrics "$port" >"$d/log" 2>&1 &
  local pid=$!
  for _ in $(seq 200); do curl -sf -o /dev/null "http://127.0.0.1:$port/metrics" && break; sleep 0.1; done
  sleep 2
  kill -0 "$pid" 2>/dev/null || { echo "$1 did not start:" >&2; cat "$d/log" >&2; exit 1; }
  local before; before=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  : > "$d/rss"
  ( while kill -0 "$pid" 2>/dev/null; do awk '/VmRSS/ {print $2}' "/proc/$pid/status" >> "$d/rss" 2>/dev/null; sleep 0.01; done ) &
  local sampler=$!
  local bytes=0
  : > "$d/times"
  for _ in $(seq 20); do
    curl -sf -o "$d/scrape" -w '%{time_total}\n' "http://127.0.0.1:$port/metrics" >> "$d/times"
    bytes=$(stat -c %s "$d/scrape")
  done
  kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true
  # Every scrape whole: the last family's samples are there.
  grep -q '^vsp_history_write_failures_total ' "$d/scrape" || { echo "scrape incomplete" >&2; exit 1; }
  local peak; peak=$(sort -n "$d/rss" | tail -1)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  sort -n "$d/times" | awk -v b="$1" -v by="$bytes" -v r0="$before" -v pk="$peak" '{ t[NR] = $1 } END {
    printf "%-28s scrape median %.1f ms, longest %.1f ms, %.1f MB of text; resident %.1f MB, at most %.1f MB while scraping (+%.1f MB)\n",
      b, t[int((NR + 1) / 2)] * 1000, t[NR] * 1000, by / 1048576, r0 / 1024, pk / 1024, (pk - r0) / 1024 }'
}
for b in "${bins[@]}"; do run "$b"; done
