#!/usr/bin/env bash
# Installs what the build and the tests need, then builds once with clang,
# AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer, every
# library also carrying libFuzzer's coverage hooks, runs every test with CTest
# (unit and end-to-end) and, from the same build, a short fuzz pass over every
# fuzz target.
#   FUZZ_SECONDS=N   seconds per fuzz target (default 5; 0 skips the pass)
# Any compiler warning fails the build (CG_WERROR below); the user's own
# build (scripts/run.sh) does not stop on one.
set -euo pipefail
cd "$(dirname "$0")/.."
cores=$(nproc)
build=build/ci

scripts/install-deps.sh --test

# The real game server and the other Node peers of the end-to-end tests.
if [[ -f tests/e2e/package-lock.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

# CG_WERROR=ON: a compiler warning fails this build (the user's build only
# shows it). The tests' own sources are compiled without optimization, the
# code under test with -O1.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCG_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCG_TEST_CXX_FLAGS=-O0 -DCG_FUZZ=ON -DCG_BENCH=OFF >/dev/null
cmake --build "$build" -j "$cores"
if grep -q "^CURL_DIR:PATH=.*/deps/curl" "$build/CMakeCache.txt"; then
  echo "libcurl: the lean static build"
else
  echo "libcurl: the system library (the lean build is missing; see scripts/build-curl.sh)"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Most end-to-end cases wait on peers and timers rather than compute (the
# whole run keeps less than one core busy), so three tests run per core; the
# longest suites start first (see cg_test's COST). Past 16 at once the
# end-to-end cases' timers start to feel the load of the peers each one
# starts, whatever the number of cores.
width=$((cores * 3 < 16 ? cores * 3 : 16))
ctest --test-dir "$build" --output-on-failure -j "$width" --timeout 600

# Each target replays its committed seeds and what earlier runs found, then
# searches for the given time; the targets run side by side, one per core.
fuzz_seconds=${FUZZ_SECONDS:-5}
if ((fuzz_seconds > 0)) && compgen -G "fuzz/*_fuzz.cpp" >/dev/null; then
  fuzz_one() {
    local name=$1 corpus=$build/corpus/$1 seeds=()
    mkdir -p "$corpus"
    [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
    if "$build/fuzz/$name" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "$corpus" "${seeds[@]}" 2>"$build/$name.log"; then
      echo "fuzzed $name for ${fuzz_seconds}s"
    else
      tail -50 "$build/$name.log"
      echo "fuzz target $name failed"
      return 1
    fi
  }
  pids=()
  failed=0
  for src in fuzz/*_fuzz.cpp; do
    while (($(jobs -rp | wc -l) >= cores)); do wait -n || true; done
    fuzz_one "$(basename "$src" .cpp)" &
    pids+=($!)
  done
  # wait on a pid still gives the status of one that wait -n collected.
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  ((failed == 0)) || exit 1
  echo "fuzz pass: no crash"
fi
