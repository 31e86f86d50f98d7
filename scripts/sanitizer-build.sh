#!/usr/bin/env bash
# Configures and builds a sanitizer tree (every target but the benchmarks,
# or the ones named), with line tables for the reports' stacks and no more
# debug information than that:
#   tsan  build-tsan/, g++ with ThreadSanitizer;
#   asan  build-asan/, clang with AddressSanitizer and UBSan, everything
#         compiled for coverage too, so the libFuzzer harnesses
#         (tests/fuzz) are built in the same tree as the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: sanitizer-build.sh tsan|asan [target...]}
shift
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
case "$kind" in
  tsan)
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVSP_BENCH=OFF "${launcher[@]}" \
      -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null ;;
  asan)
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVSP_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ -DVSP_FUZZ=ON "${launcher[@]}" \
      -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer -O1" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null ;;
  *) echo "sanitizer-build.sh: tsan or asan, not $kind" >&2; exit 2 ;;
esac
if [ $# -eq 0 ]; then
  cmake --build "build-$kind"
else
  cmake --build "build-$kind" --target "$@"
fi
