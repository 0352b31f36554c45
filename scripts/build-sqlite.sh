#!/usr/bin/env bash
# Builds the lean SQLite the service links statically: the SQL engine with
# Debian's patches and Debian's own behaviour settings (secure delete, URI
# file names, schema retries), without what the bindings database never uses.
# Debian's libsqlite3.a brings full-text search (FTS3/4/5), R*Tree, sessions,
# JSON, the math functions (and with them libm) and extension loading; the
# service's start-up touches their registration code, and with libm that
# kept some 600 kB more of pages resident for the life of the process.
#
# The source is Debian's sqlite3 source package from the deb-src index that
# scripts/build-curl.sh keeps (signed index, checked files); its amalgamation
# is made with tclsh and compiled with section GC in mind. It goes to
# build/deps/sqlite; CMake's lean link uses it when it is there and Debian's
# libsqlite3.a otherwise.
#   scripts/build-sqlite.sh            build when missing or out of date
#   scripts/build-sqlite.sh --force    rebuild now
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${CG_DEPS_DIR:-$root/build/deps}
prefix=$deps/sqlite
aptdir=${CG_APT_DIR:-$deps/apt}
stamp=$prefix/.source-version
force=${1:-}

say() { echo "build-sqlite: $*" >&2; }

# shellcheck source=scripts/deb-source.sh
. "$root/scripts/deb-source.sh"
deb_source_init sqlite || exit 1
if ! command -v tclsh >/dev/null 2>&1; then
  say "tclsh is missing (Debian's tcl package): it makes SQLite's amalgamation"
  exit 1
fi
deb_source_outdated sqlite3 "$stamp" "$prefix/lib/libsqlite3.a" || exit 0

say "building the lean SQLite from Debian's sqlite3 $version"
deb_source_workdir
tree=$(deb_source_fetch sqlite3 "$version" "$work/src") || exit 1
(cd "$work/build" && "$tree/configure" --disable-shared --disable-tcl >"$work/configure.log" 2>&1 &&
  make sqlite3.c >"$work/make.log" 2>&1) || {
  say "making the SQLite amalgamation failed"
  tail -20 "$work/configure.log" "$work/make.log" >&2
  exit 1
}

# Debian's settings that change what the database does are kept: secure
# delete, URI file names, the schema retries, LIKE not matching blobs, no
# lookaside, serialized threading. Left out: FTS3/4/5, R*Tree, sessions and
# the pre-update hook, dbstat, the statement table, column metadata, JSON,
# the math functions, extension loading, shared cache and the deprecated
# interfaces. Memory statistics are off (the service reads none).
flags=(-O2 -fno-strict-aliasing -fPIC -ffunction-sections -fdata-sections
  -D_HAVE_SQLITE_CONFIG_H -DSQLITE_OS_UNIX=1 -DSQLITE_THREADSAFE=1
  -DSQLITE_SECURE_DELETE -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25
  -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_OMIT_LOOKASIDE=1
  -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_OMIT_JSON -DSQLITE_OMIT_DEPRECATED
  -DSQLITE_OMIT_SHARED_CACHE -DSQLITE_DEFAULT_MEMSTATUS=0)
(cd "$work/build" && "${CC:-cc}" "${flags[@]}" -I. -c sqlite3.c -o sqlite3.o 2>"$work/cc.log" &&
  ar rcs libsqlite3.a sqlite3.o) || {
  say "compiling SQLite failed"
  cat "$work/cc.log" >&2
  exit 1
}
# Installed beside the current build and swapped in only once complete, so a
# failed rebuild leaves the working one in place.
rm -rf "$prefix.new"
mkdir -p "$prefix.new/lib" "$prefix.new/include"
install -m 0644 "$work/build/libsqlite3.a" "$prefix.new/lib/libsqlite3.a"
install -m 0644 "$work/build/sqlite3.h" "$prefix.new/include/sqlite3.h"
echo "$version" >"$prefix.new/.source-version"
rm -rf "$prefix"
mv "$prefix.new" "$prefix"
say "installed SQLite $version in $prefix"
