#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the service need,
# then builds the lean libcurl, OpenSSL and SQLite the service links
# (scripts/build-curl.sh, scripts/build-openssl.sh, scripts/build-sqlite.sh).
# Idempotent: packages already present are left alone. Uses sudo only when
# not running as root.
#   scripts/install-deps.sh          build and run dependencies
#   scripts/install-deps.sh --test   also the test peers, fuzzing and benchmarks
set -euo pipefail

build_pkgs=(build-essential cmake ninja-build ccache pkg-config
  libsqlite3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libfmt-dev ca-certificates dpkg-dev tcl)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  tinyproxy microsocks dnsmasq sqlite3 openssl procps iproute2 curl)

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test_pkgs[@]}")
  command -v node >/dev/null 2>&1 || want+=(nodejs npm)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
  echo "installing: ${missing[*]}" >&2
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Without the lean libcurl the service still builds and runs, on the system
# libcurl, only with a larger memory footprint; say so and go on.
"$(dirname "$0")/build-curl.sh" ||
  echo "install-deps: the lean libcurl is not available; the build uses the system libcurl" >&2

# Likewise OpenSSL and SQLite: without the lean builds the service links
# Debian's static libraries, every algorithm of OpenSSL's default provider
# and SQLite's extensions (and libm) with them. build-curl.sh prepares the
# source index the others use, and builds curl again once the lean OpenSSL
# is there (only when that changed).
if "$(dirname "$0")/build-openssl.sh"; then
  "$(dirname "$0")/build-curl.sh" ||
    echo "install-deps: libcurl could not be rebuilt against the lean OpenSSL" >&2
else
  echo "install-deps: the lean OpenSSL is not available; the build uses Debian's libssl.a and libcrypto.a" >&2
fi
"$(dirname "$0")/build-sqlite.sh" ||
  echo "install-deps: the lean SQLite is not available; the build uses Debian's libsqlite3.a" >&2

# The opt-in /metrics endpoint: Debian's cpp-httplib (libcpp-httplib-dev's
# source) as a single header, from the same source index.
"$(dirname "$0")/fetch-httplib.sh" ||
  echo "install-deps: cpp-httplib is not available; this build refuses METRICS_ADDR" >&2
