#!/usr/bin/env bash
# Builds with AddressSanitizer and UBSan into build-asan/ and runs the tests
# under them, two at a time (arguments go to ctest, e.g. -R test_ui).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/sanitizer-build.sh asan
export QT_QPA_PLATFORM=offscreen ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
cd build-asan
ctest --output-on-failure --timeout 300 -j2 "$@"
