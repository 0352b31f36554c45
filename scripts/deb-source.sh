# Sourced by the scripts that build a lean dependency from Debian's source
# package (scripts/build-sqlite.sh, scripts/build-openssl.sh). They use the
# deb-src index that scripts/build-curl.sh keeps in build/deps/apt (signed
# index, checked files); apt-get source unpacks with dpkg-source, which
# applies Debian's patches.
#   deb_source_init NAME      checks the index; sets apt_opts (cache NAME-cache)
#   deb_source_version PKG    prints the newest version of PKG in the index
#   deb_source_outdated PKG STAMP BUILT
#                             sets version to PKG's newest; fails when the
#                             build BUILT of STAMP's version is that one (and
#                             force is not --force)
#   deb_source_workdir        makes the temporary directory work (removed at exit)
#   deb_source_fetch PKG VERSION DIR
#                             unpacks PKG=VERSION under DIR; prints the tree

deb_source_init() {
  local name=$1
  if ! compgen -G "$aptdir/parts/*" >/dev/null || [[ ! -d $aptdir/lists ]]; then
    say "no Debian source index in $aptdir (scripts/build-curl.sh prepares it)"
    return 1
  fi
  mkdir -p "$deps/$name-cache/archives/partial"
  apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$aptdir/parts"
    -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$deps/$name-cache"
    -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)")
}

deb_source_version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null |
    awk '/^Version:/ { print $2 }' | sort -V | tail -1
}

deb_source_outdated() {
  local pkg=$1 stamp=$2 built=$3
  version=$(deb_source_version "$pkg")
  if [[ -z $version ]]; then
    say "the Debian source index has no $pkg package"
    exit 1
  fi
  [[ ${force:-} == --force || ! -f $stamp || ! -f $built || $(<"$stamp") != "$version" ]]
}

deb_source_workdir() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/src" "$work/build"
}

deb_source_fetch() {
  local pkg=$1 version=$2 dir=$3
  (cd "$dir" && apt-get "${apt_opts[@]}" -qq source "$pkg=$version" >"$dir/source.log" 2>&1) || {
    say "could not fetch the $pkg source"
    cat "$dir/source.log" >&2
    return 1
  }
  find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -1
}
