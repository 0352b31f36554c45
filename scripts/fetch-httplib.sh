#!/usr/bin/env bash
# Puts Debian's cpp-httplib header (the libcpp-httplib-dev library, Debian's
# security patches applied) in build/deps/httplib/include for the opt-in
# /metrics endpoint. Debian's binary package ships the library split into a
# shared object that brings its own libstdc++, OpenSSL, zlib and brotli into
# the process; the single header from the same source compiles into the
# service with none of them, and its code is only touched when METRICS_ADDR
# is set. The source comes from the deb-src index scripts/build-curl.sh keeps
# (signed index, checked files).
#   scripts/fetch-httplib.sh    fetch when missing or out of date
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${CG_DEPS_DIR:-$root/build/deps}
prefix=$deps/httplib
aptdir=${CG_APT_DIR:-$deps/apt}
stamp=$prefix/.source-version

say() { echo "fetch-httplib: $*" >&2; }

if ! compgen -G "$aptdir/parts/*" >/dev/null || [[ ! -d $aptdir/lists ]]; then
  say "no Debian source index in $aptdir (scripts/build-curl.sh prepares it)"
  exit 1
fi
apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$aptdir/parts"
  -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$deps/httplib-cache"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)")
version=$(apt-cache "${apt_opts[@]}" showsrc cpp-httplib 2>/dev/null |
  awk '/^Version:/ { print $2 }' | sort -V | tail -1)
if [[ -z $version ]]; then
  say "the Debian source index has no cpp-httplib package"
  exit 1
fi
if [[ -f $stamp && $(<"$stamp") == "$version" && -f $prefix/include/httplib.h ]]; then
  exit 0
fi

say "fetching Debian's cpp-httplib $version"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$deps/httplib-cache/archives/partial"
(cd "$work" && apt-get "${apt_opts[@]}" -qq --download-only source "cpp-httplib=$version" >"$work/source.log" 2>&1) || {
  say "could not fetch the cpp-httplib source"
  cat "$work/source.log" >&2
  exit 1
}
(cd "$work" && for t in *.orig.tar.* *.debian.tar.*; do tar xf "$t"; done)
src=$(dirname "$(find "$work" -mindepth 2 -maxdepth 2 -name httplib.h | head -1)")
if [[ -f $work/debian/patches/series ]]; then
  while read -r p; do
    [[ -z $p || $p == \#* ]] && continue
    patch -s -p1 -d "$src" <"$work/debian/patches/$p"
  done <"$work/debian/patches/series"
fi
mkdir -p "$prefix/include"
install -m 0644 "$src/httplib.h" "$prefix/include/httplib.h"
install -m 0644 "$src/LICENSE" "$prefix/include/httplib.LICENSE"
echo "$version" >"$stamp"
say "installed $prefix/include/httplib.h"
