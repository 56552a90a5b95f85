#!/usr/bin/env bash
# Builds the Debian package into build-deb/ (`make deb`):
#   build-deb/tarvik-viewer_<version>_<arch>.deb   the package
#   build-deb/tarvik-viewer-dbgsym_<version>_<arch>.deb   its debug symbols
#
# The version is the one of project() in CMakeLists.txt. Built from a git
# checkout whose HEAD is not tagged v<version>, it is followed by
# +git<commit time, UTC>.<commit>, so that every commit makes a newer package
# than the one before and apt upgrades to it; a tagged release is the bare
# version. debian/changelog is written here, into a copy of the source tree
# (build-deb/src), since dpkg-buildpackage leaves its results in the parent
# directory of the tree it builds. The tests are not built (nocheck).
#
# JOBS limits parallel compilation (default: all cores); DEB_OUT names
# another output directory.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly out=${DEB_OUT:-build-deb}
readonly jobs=${JOBS:-$(nproc)}
readonly stage=$out/src

say() { printf 'build-deb: %s\n' "$*" >&2; }

# The first project() call, however it is spread over lines.
version=$(tr '\n' ' ' <CMakeLists.txt | grep -oE 'project\([^)]*\)' | head -n 1 |
  grep -oE 'VERSION[[:space:]]+[0-9]+(\.[0-9]+)*' | awk '{ print $2 }' || true)
if [[ -z $version ]]; then
  say "no VERSION in the project() call of CMakeLists.txt"
  exit 1
fi

inGit=false
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  inGit=true
fi

debVersion=$version
changeDate=$(date -R)
origin="the source tree"
revision=""
if $inGit; then
  commit=$(git rev-parse --short HEAD)
  revision=$(git describe --always --dirty)
  changeDate=$(git log -1 --format=%cD HEAD)
  origin="commit $commit"
  if ! git tag --points-at HEAD | grep -qxF "v$version"; then
    stamp=$(TZ=UTC git log -1 --date=format-local:%Y%m%d.%H%M%S --format=%cd HEAD)
    debVersion=$version+git$stamp.$commit
  fi
fi
readonly version debVersion changeDate origin revision

# A fresh copy of the sources: what git tracks plus new files it does not
# ignore (with their changes), or without git everything but build folders.
mkdir -p "$out"
rm -rf "$stage"
rm -f "$out"/tarvik-viewer*.deb "$out"/tarvik-viewer*.ddeb "$out"/tarvik-viewer_*.changes \
  "$out"/tarvik-viewer_*.buildinfo
mkdir -p "$stage"
if $inGit; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      [[ -e $file || -L $file ]] && printf '%s\0' "$file"
    done |
    tar --null --files-from=- -cf - | tar -xf - -C "$stage"
else
  tar --exclude='./build*' --exclude=./.git --exclude=node_modules -cf - . |
    tar -xf - -C "$stage"
fi

maintainer=$(sed -n 's/^Maintainer:[[:space:]]*//p' debian/control)
cat >"$stage/debian/changelog" <<CHANGELOG
tarvik-viewer ($debVersion) bookworm; urgency=medium

  * Built from $origin (version $version in CMakeLists.txt).

 -- $maintainer  $changeDate
CHANGELOG

say "building tarvik-viewer $debVersion in $stage"
(
  cd "$stage"
  # The programs' revision (--version, the build-info metric); the copy has
  # no git history of its own.
  TARVIK_REVISION=$revision DEB_BUILD_OPTIONS="nocheck parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage --build=binary --no-sign
)
deb=$out/tarvik-viewer_${debVersion}_$(dpkg --print-architecture).deb
if [[ ! -f $deb ]]; then
  say "dpkg-buildpackage made no $deb"
  exit 1
fi
say "built $deb; install it with: apt install ./$deb"
