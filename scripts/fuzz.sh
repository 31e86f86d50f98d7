#!/usr/bin/env bash
# Builds the libFuzzer harnesses (tests/fuzz) in the AddressSanitizer tree
# (build-asan/, clang with UBSan), then runs each for the given seconds
# (default 30), two at a time, starting from the seeds in
# tests/fuzz/corpus/<name>. A finding is written as build-asan/fuzz/crash-*
# and ends the script with a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
scripts/deps.sh
scripts/sanitizer-build.sh asan fuzzers
mkdir -p build-asan/fuzz
export ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" seconds
fuzz_one() {
  local name=${1#fuzz_}
  local work=build-asan/fuzz/corpus/$name log=build-asan/fuzz/$1.log  # the committed seeds stay as they are
  mkdir -p "$work"
  if build-asan/tests/fuzz/$1 "$work" "tests/fuzz/corpus/$name" -max_total_time="$seconds" \
       -timeout=10 -rss_limit_mb=2048 -artifact_prefix=build-asan/fuzz/ -print_final_stats=1 2>"$log"; then
    echo "$1: $seconds s, $(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$') runs"
  else
    echo "$1 failed:"; tail -n 40 "$log"; return 1
  fi
}
export -f fuzz_one
find build-asan/tests/fuzz -maxdepth 1 -name 'fuzz_*' -type f -executable -printf '%f\n' | sort |
  xargs -P 2 -I{} bash -c 'fuzz_one {}'
