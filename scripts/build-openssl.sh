#!/usr/bin/env bash
# Builds the lean OpenSSL the service links statically: TLS 1.2 and 1.3 as a
# client (for Telegram, the proxies and the account's services), RSA, EC and
# X25519/X448 keys, AES, ChaCha20-Poly1305, the SHA families, PEM and
# PKCS#8, X.509 verification against the system's CA store, and nothing the
# service never asks for. Debian's libcrypto.a carries every algorithm of the
# default provider, which the provider's tables reference whether used or
# not, and is built without section GC. Against it the idle service keeps
# some 600 kB fewer pages of code and constants resident, and 230 kB less of
# relocated tables and of the provider's method caches.
#
# Left out: the legacy provider, engines and dynamic loading, and the ciphers
# and digests no TLS 1.2/1.3 peer or key of the service uses (ARIA, Blowfish,
# BLAKE2, Camellia, CAST, DES, DSA, IDEA, MD4, MDC2, OCB, RC2, RC4, RC5,
# RIPEMD-160, scrypt, SEED, SipHash, SIV, SM2/SM3/SM4, Whirlpool, binary
# curves), SRP, SSL 3, TLS 1.0/1.1, DTLS, SCTP, SRTP, NPN, certificate
# transparency, CMS, timestamps and compression. Kept from Debian's build:
# its patches, the config and certificate directory /usr/lib/ssl (so the
# system's openssl.cnf and CA store apply as before) and the constant-time
# 64-bit NIST curves.
#
# The source is Debian's openssl source package (see scripts/deb-source.sh).
# It goes to build/deps/openssl; CMake's lean link and scripts/build-curl.sh
# use it when it is there, Debian's static libraries otherwise.
#   scripts/build-openssl.sh            build when missing or out of date
#   scripts/build-openssl.sh --force    rebuild now
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${CG_DEPS_DIR:-$root/build/deps}
prefix=$deps/openssl
aptdir=${CG_APT_DIR:-$deps/apt}
stamp=$prefix/.source-version
force=${1:-}

say() { echo "build-openssl: $*" >&2; }

# shellcheck source=scripts/deb-source.sh
. "$root/scripts/deb-source.sh"
deb_source_init openssl || exit 1
deb_source_outdated openssl "$stamp" "$prefix/lib/libcrypto.a" || exit 0

say "building the lean OpenSSL from Debian's openssl $version"
deb_source_workdir
tree=$(deb_source_fetch openssl "$version" "$work/src") || exit 1

options=(no-shared no-module no-legacy no-engine no-dso no-tests
  no-aria no-bf no-blake2 no-camellia no-cast no-des no-dsa no-idea no-md4 no-mdc2
  no-ocb no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed no-siphash no-siv
  no-sm2 no-sm3 no-sm4 no-whirlpool no-ec2m no-srp no-gost
  no-ssl3 no-tls1 no-tls1_1 no-dtls no-sctp no-srtp no-nextprotoneg
  no-ct no-cms no-ts no-comp enable-ec_nistp_64_gcc_128)
# Installed beside the current build and swapped in only once complete, so a
# failed rebuild leaves the working one in place.
rm -rf "$prefix.new"
# config guesses the target, as Debian's build does for this machine.
(cd "$work/build" && "$tree/config" --prefix="$prefix" --libdir=lib \
  --openssldir=/usr/lib/ssl "${options[@]}" -ffunction-sections -fdata-sections \
  >"$work/configure.log" 2>&1) || {
  say "configuring OpenSSL failed"
  tail -20 "$work/configure.log" >&2
  exit 1
}
(cd "$work/build" && make -j "${CG_BUILD_JOBS:-$(nproc)}" build_libs >"$work/make.log" 2>&1 &&
  make install_dev DESTDIR="$work/dest" >"$work/install.log" 2>&1) || {
  say "building OpenSSL failed"
  tail -20 "$work/make.log" "$work/install.log" >&2
  exit 1
}
mv "$work/dest$prefix" "$prefix.new"
echo "$version" >"$prefix.new/.source-version"
rm -rf "$prefix"
mv "$prefix.new" "$prefix"
say "installed OpenSSL $version in $prefix"
