#!/usr/bin/env bash
# Installs what the build and the tests need, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test with CTest (unit and end-to-end),
# then a short fuzz pass over every fuzz target.
#   FUZZ_SECONDS=N   seconds per fuzz target (default 10; 0 skips the pass)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

scripts/install-deps.sh --test

# The real game server and the other Node peers of the end-to-end tests.
if [[ -f tests/e2e/package-lock.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCG_SANITIZE=ON -DCG_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
if grep -q "^CURL_DIR:PATH=.*/deps/curl" build/asan/CMakeCache.txt; then
  echo "libcurl: the lean static build"
else
  echo "libcurl: the system library (the lean build is missing; see scripts/build-curl.sh)"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Most end-to-end cases wait on peers and timers rather than compute, so one
# test more than there are cores keeps both cores busy.
ctest --test-dir build/asan --output-on-failure -j "$((jobs + 1))" --timeout 600

fuzz_seconds=${FUZZ_SECONDS:-10}
if (( fuzz_seconds > 0 )) && compgen -G "fuzz/*_fuzz.cpp" >/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCG_FUZZ=ON -DCG_TESTS=OFF -DCG_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs" --target fuzzers
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=()
    [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
    echo "fuzzing $name for ${fuzz_seconds}s"
    "build/fuzz/fuzz/$name" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "$corpus" "${seeds[@]}" 2>build/fuzz/$name.log \
      || { tail -50 "build/fuzz/$name.log"; echo "fuzz target $name failed"; exit 1; }
  done
  echo "fuzz pass: no crash"
fi
