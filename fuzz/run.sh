#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and runs each for
# SECONDS (default 60), starting from its seed corpus in fuzz/corpus/<target>/.
#   fuzz/run.sh [SECONDS] [TARGET...]
# New inputs go to build-fuzz/corpus/<target>/; a crash leaves its input in
# build-fuzz/findings/<target>/ and makes the script exit 1. Copy an input that found a
# fault into fuzz/corpus/<target>/ once the fault is fixed, so the suite replays it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(imap_response utf7 file_naming ini headers autoconfig)

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUARVEL_FUZZ=ON -DQUARVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1   # GMime and Qt keep process-wide caches
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  echo "== $t: ${seconds}s"
  TIMEFORMAT="== $t: CPU %U s user, %S s system, %R s elapsed"
  set +e
  time "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t/" "$build/corpus/$t" "fuzz/corpus/$t"
  rc=$?
  set -e
  if ((rc != 0)); then
    echo "== $t: FOUND A FAULT (input in $build/findings/$t/)"
    status=1
  fi
done
exit $status
