#!/usr/bin/env bash
# Sets everything up and runs the whole test suite.
#   scripts/test.sh               release build
#   scripts/test.sh --sanitize    under AddressSanitizer + UBSan
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh "$@"
build=build
[[ "${1:-}" == --sanitize ]] && build=build-asan
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0   # Qt and fontconfig hold caches until exit
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
