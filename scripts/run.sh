#!/usr/bin/env bash
# Installs the build dependencies when missing, builds the service in Release
# mode and starts it in the current directory (where it reads .env).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCG_TESTS=OFF -DCG_BENCH=OFF >/dev/null
cmake --build "$here/build/release" --target craftgram craftgram-tool

exec "$here/build/release/src/craftgram"
