#!/usr/bin/env bash
# Builds with ThreadSanitizer into build-tsan/ and runs the tests under it,
# two at a time (arguments go to ctest, e.g. -R test_ui).
# Left out: the tests that run the manager as a separate program, where
# TSan only sees Qt's own (uninstrumented) thread pool and reports that.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/sanitizer-build.sh tsan
export QT_QPA_PLATFORM=offscreen TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
cd build-tsan
ctest --output-on-failure --timeout 300 -j2 -E '^(Process|RelayHosts|Service|CrashSafety|Wine|HealthProcess)\.|^WithANeighbourManager$' "$@"
