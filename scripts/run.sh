#!/usr/bin/env bash
# Installs the build dependencies when missing, builds the service in Release
# mode, runs `craftgram-tool check --no-login` and, when nothing failed,
# starts the service in the current directory (where it reads .env).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# Without .env every setting must come from the environment; a service
# started without them can only fail, so say what is missing instead.
if [[ ! -f .env ]]; then
  missing=()
  for v in HTTP_PROXY BOT_TOKEN MC_SERVER MC_BOT_NAME GROUP_ID DB_PATH; do
    [[ -n "${!v+set}" ]] || missing+=("$v")
  done
  if ((${#missing[@]} > 0)); then
    echo "craftgram needs its settings: no .env in $PWD and not set in the environment: ${missing[*]}" >&2
    echo "Copy $here/.env.example to $PWD/.env and fill it in, or export these variables." >&2
    exit 1
  fi
fi

"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCG_TESTS=OFF -DCG_BENCH=OFF >/dev/null
cmake --build "$here/build/release" --target craftgram craftgram-tool

# The setup check first (without a login: some servers refuse a second login
# within seconds); the service starts only when nothing failed.
if ! "$here/build/release/src/craftgram-tool" check --no-login; then
  echo "craftgram: not starting: mend what the FAIL lines above say, then run scripts/run.sh again" >&2
  exit 1
fi

exec "$here/build/release/src/craftgram"
