#!/usr/bin/env bash
# Builds the lean libcurl the service links statically: HTTP and HTTPS with
# proxies (http, https, socks5) over OpenSSL (the lean one of
# scripts/build-openssl.sh when it is there), nothing else. Debian's libcurl
# brings GnuTLS, Kerberos, LDAP, SSH, RTMP, IDN, PSL, HTTP/2 and brotli along,
# which cost the running service about 5 MB of mapped pages it never uses.
#
# The source is Debian's own curl source package, with Debian's security
# patches applied, fetched by apt from the deb-src twins of this machine's
# Debian entries (signed index, checked files). It goes to build/deps/curl;
# CMake uses it when it is there and the system libcurl otherwise.
# Once a day the index is refreshed and a newer source version rebuilt; when
# the refresh fails, an existing build is kept.
#   scripts/build-curl.sh            build when missing or out of date
#   scripts/build-curl.sh --force    rebuild now
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${CG_DEPS_DIR:-$root/build/deps}
prefix=$deps/curl
aptdir=$deps/apt
stamp=$prefix/.source-version
force=${1:-}

say() { echo "build-curl: $*" >&2; }

built_version=""
[[ -f $stamp && -f $prefix/lib/libcurl.a ]] && built_version=$(<"$stamp")
# The OpenSSL curl is built against: the lean one of scripts/build-openssl.sh
# when it is there (the service then links that one), else the system's.
# Another OpenSSL than the last build's rebuilds curl.
ssl_used=system
ssl_opts=()
if [[ -f $deps/openssl/.source-version && -f $deps/openssl/lib/libssl.a ]]; then
  ssl_used="lean $(<"$deps/openssl/.source-version")"
  ssl_opts=(-DOPENSSL_ROOT_DIR="$deps/openssl" -DOPENSSL_USE_STATIC_LIBS=TRUE)
fi
if [[ -n $built_version && ! ( -f $prefix/.openssl && $(<"$prefix/.openssl") == "$ssl_used" ) ]]; then
  force=--force
fi
if [[ -n $built_version && $force != --force ]] &&
  [[ -n $(find "$aptdir/lists" -maxdepth 0 -mmin -1440 2>/dev/null) ]]; then
  exit 0 # checked within the last day
fi

# deb-src twins of the Debian entries (one-line and deb822 forms); other
# vendors' repositories have no sources and are left out.
mkdir -p "$aptdir/parts" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
rm -f "$aptdir/parts/"*
shopt -s nullglob
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f $f ]] || continue
  sed -nE '/^[[:space:]]*deb[[:space:]]+.*debian/{s/^[[:space:]]*deb[[:space:]]+/deb-src /;p}' "$f"
done >"$aptdir/parts/craftgram-src.list"
for f in /etc/apt/sources.list.d/*.sources; do
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /URIs:[^\n]*debian/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
done >"$aptdir/parts/craftgram-src.sources"
[[ -s $aptdir/parts/craftgram-src.list ]] || rm -f "$aptdir/parts/craftgram-src.list"
[[ -s $aptdir/parts/craftgram-src.sources ]] || rm -f "$aptdir/parts/craftgram-src.sources"
if ! compgen -G "$aptdir/parts/*" >/dev/null; then
  say "no Debian package source is configured in /etc/apt; keeping the system libcurl"
  exit 1
fi

apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$aptdir/parts"
  -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)")
if ! apt-get "${apt_opts[@]}" -qq update >"$aptdir/update.log" 2>&1; then
  if [[ -n $built_version ]]; then
    say "could not refresh the curl source index (see $aptdir/update.log); keeping curl $built_version"
    exit 0
  fi
  say "could not fetch the curl source index (see $aptdir/update.log)"
  exit 1
fi
touch "$aptdir/lists"

version=$(apt-cache "${apt_opts[@]}" showsrc curl 2>/dev/null |
  awk '/^Version:/ { print $2 }' | sort -V | tail -1)
if [[ -z $version ]]; then
  say "the Debian source index has no curl package"
  exit 1
fi
if [[ $version == "$built_version" && $force != --force ]]; then
  exit 0
fi

say "building the lean libcurl from Debian's curl $version"
src=$deps/curl-src
rm -rf "$src" "$deps/curl-build"
mkdir -p "$src"
(cd "$src" && apt-get "${apt_opts[@]}" -qq source "curl=$version" >"$deps/curl-source.log" 2>&1) || {
  say "could not fetch the curl source (see $deps/curl-source.log)"
  exit 1
}
tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -1)

cmake -S "$tree" -B "$deps/curl-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix.new" -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DPICKY_COMPILER=OFF -DCURL_ENABLE_EXPORT_TARGET=ON \
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_COOKIES=ON \
  -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_NETRC=ON \
  -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_PROGRESS_METER=ON \
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs "${ssl_opts[@]}" \
  >"$deps/curl-configure.log" 2>&1 || {
  say "configuring curl failed (see $deps/curl-configure.log)"
  exit 1
}
# Installed beside the current build and swapped in only once complete, so a
# failed rebuild leaves the working one in place.
rm -rf "$prefix.new"
cmake --build "$deps/curl-build" --target install >"$deps/curl-build.log" 2>&1 || {
  say "building curl failed (see $deps/curl-build.log)"
  exit 1
}
echo "$version" >"$prefix.new/.source-version"
echo "$ssl_used" >"$prefix.new/.openssl"
rm -rf "$prefix"
mv "$prefix.new" "$prefix"
rm -rf "$src" "$deps/curl-build"
say "installed curl $version (OpenSSL: $ssl_used) in $prefix"
