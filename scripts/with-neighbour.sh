#!/usr/bin/env bash
# Runs the given test programs while another manager runs on this machine
# (its own folder, the default UDP port): what users have beside ours.
# usage: with-neighbour.sh MANAGER TEST...
set -u
manager=$1
shift
folder=$(mktemp -d)
"$manager" --headless --dir "$folder" >"$folder/out" 2>"$folder/err" &
neighbour=$!
for _ in $(seq 100); do
  grep -q "vsp-manager: folder" "$folder/out" 2>/dev/null && break
  sleep 0.1
done
if ! kill -0 "$neighbour" 2>/dev/null; then
  echo "the neighbour manager did not start:"; cat "$folder/err"
  exit 1
fi
status=0
for t in "$@"; do
  "$t" || status=1
done
kill -0 "$neighbour" 2>/dev/null || { echo "the neighbour manager ended during the tests"; status=1; }
kill "$neighbour"
wait "$neighbour"
rm -rf "$folder"
exit $status
