#!/usr/bin/env bash
# The Debian package as an operator meets it, without systemd running
# (`make test-deb`, which builds the package and the substitute DMS first):
#
#  1. lintian finds nothing on the package beyond its documented overrides;
#     the package's version is the one of CMakeLists.txt, its dependencies
#     name every shared library the program needs (dh_shlibdeps), and the
#     settings file is its conffile.
#  2. dpkg installs it into a throw-away root (dpkg --root, maintainer
#     scripts run outside a chroot with DPKG_ROOT set, as Debian's tools
#     support for installing into an image). Checked there: files, modes and
#     owners, the account that systemd-sysusers made, the settings file's
#     owner and mode that systemd-tmpfiles set, the unit enabled
#     (deb-systemd-helper's symlink), the unit accepted by
#     `systemd-analyze verify` against that root, a man page for every
#     program that renders without warnings and names every flag of the
#     usage listing.
#  3. The installed program, run as the installed account with the installed
#     settings file (changed as an operator would) in front of the substitute
#     DMS, shows a receipt; another account cannot read the settings file.
#  4. Reinstalled, and upgraded to a higher version (the same package
#     repacked with only its version raised), the changed settings file is
#     kept with its owner and mode, the account is reused, and the viewer
#     still serves with it.
#  5. Removed, the settings stay; purged, they and the unit's enablement go.
#     The machine itself is left as it was (its accounts, its units).
#
# Not covered, since no systemd runs here: that systemd starts the service
# on installation, restarts it on upgrade and stops it on removal (those
# steps of the maintainer scripts come unchanged from debhelper; they are
# skipped where no systemd runs, and a policy-rc.d in the throw-away root
# keeps them from acting on a machine where it does), and the unit's
# sandbox around the process.
# Dependencies are not installed into the throw-away root (--force-depends):
# the program runs with this machine's libraries.
#
# Needs root (dpkg sets owners; the viewer runs as the service account);
# skips with a message otherwise, or when a tool is missing
# (scripts/install-deps.sh --deb-test installs them).
#
#   tests/package/deb_install_test.sh --deb-dir build-deb --build build
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1

debDir="build-deb"
build="build"
while (($# > 0)); do
  case $1 in
    --deb-dir) debDir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "deb_install_test: unknown argument $1" >&2; exit 2 ;;
  esac
done

readonly started=$SECONDS
say() { printf 'deb-install: %s\n' "$*"; }
skip() {
  say "SKIPPED: $*"
  exit 0
}

if [[ $(id -u) -ne 0 ]]; then
  skip "needs root (dpkg sets file owners; the viewer runs as the service account)"
fi
for tool in dpkg dpkg-deb lintian systemd-sysusers systemd-tmpfiles systemd-analyze \
  deb-systemd-helper systemd-socket-activate setpriv curl man objdump ldd base64; do
  if ! command -v "$tool" >/dev/null; then
    skip "$tool is missing; run scripts/install-deps.sh --deb-test"
  fi
done

arch=$(dpkg --print-architecture)
mapfile -t debs < <(compgen -G "$debDir/tarvik-viewer_*_$arch.deb")
if ((${#debs[@]} != 1)); then
  say "expected one tarvik-viewer_*_$arch.deb in $debDir (run make deb), found ${#debs[@]}"
  exit 1
fi
readonly deb=${debs[0]} dms=$build/tarvik-demo-dms
if [[ ! -x $dms ]]; then
  say "$dms is missing (run make build)"
  exit 1
fi

passed=0 failed=0
pass() {
  printf 'ok     %s\n' "$1"
  passed=$((passed + 1))
}
fail() {
  printf 'FAILED %s\n' "$1"
  shift
  (($# > 0)) && printf '       %s\n' "$@"
  failed=$((failed + 1))
}
# expect WHAT COMMAND...: passes when COMMAND succeeds.
expect() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# Below /tmp, whatever TMPDIR says: the service account must be able to walk
# to the installed files.
work=$(mktemp -d /tmp/tarvik-deb-test.XXXXXX)
root=$work/root
viewerPid="" dmsPid=""
# shellcheck disable=SC2317  # reached through the trap
cleanUp() {
  for pid in $viewerPid $dmsPid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanUp EXIT
chmod 755 "$work"

# ---------------------------------------------------------------- the package
lintianOut=$work/lintian.txt
if lintian --fail-on error,warning,info "$deb" >"$lintianOut" 2>&1 &&
  ! grep -v '^running with root privileges' "$lintianOut" | grep -q .; then
  pass "lintian: no tags beyond debian/tarvik-viewer.lintian-overrides"
else
  fail "lintian: tags on the package" "$(cat "$lintianOut")"
fi

cmakeVersion=$(tr '\n' ' ' <CMakeLists.txt | grep -oE 'project\([^)]*\)' | head -n 1 |
  grep -oE 'VERSION[[:space:]]+[0-9.]+' | awk '{ print $2 }')
debVersion=$(dpkg-deb -f "$deb" Version)
case $debVersion in
  "$cmakeVersion" | "$cmakeVersion+git"*) pass "package version $debVersion is the project's $cmakeVersion" ;;
  *) fail "package version $debVersion does not start with the project's version '$cmakeVersion'" ;;
esac

# Each library the program needs belongs to a package that Depends names.
dependsNames=$(dpkg-deb -f "$deb" Depends | sed 's/[,|]/\n/g' | sed 's/(.*//; s/[[:space:]]//g')
unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
# packageOf PATH: the package that ships PATH, whether dpkg knows it below
# /lib or below /usr/lib (merged /usr).
packageOf() {
  local path candidate
  for path in "$1" "$(readlink -f "$1")"; do
    for candidate in "$path" "${path#/usr}" "/usr$path"; do
      dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1 | grep . && return
    done
  done
}
missingLibs=()
needed=$(objdump -p "$unpacked/usr/bin/tarvik-viewer" | awk '$1 == "NEEDED" { print $2 }')
while read -r lib arrow path _; do
  if [[ $arrow != "=>" ]] || ! grep -qxF "$lib" <<<"$needed"; then
    continue
  fi
  owner=$(packageOf "$path")
  grep -qxF "${owner:-none}" <<<"$dependsNames" || missingLibs+=("$lib (${owner:-no package})")
done < <(ldd "$unpacked/usr/bin/tarvik-viewer")
if [[ -n $needed && ${#missingLibs[@]} -eq 0 ]]; then
  pass "Depends names the package of each of the $(wc -l <<<"$needed") libraries the program needs"
else
  fail "Depends lacks the packages of: ${missingLibs[*]:-(no libraries read)}" \
    "Depends: $(dpkg-deb -f "$deb" Depends)"
fi

conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles 2>/dev/null)
expect "the settings file is the package's only conffile" \
  test "$conffiles" = /etc/tarvik-viewer/config.ini

# ------------------------------------------------------------- installation
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/usr/sbin"
touch "$root/var/lib/dpkg/status"
# On a machine where systemd runs, the maintainer scripts would start,
# restart and stop the unit of that name on the machine itself: the root's
# policy-rc.d forbids it, as in any image being built (deb-systemd-invoke
# asks the one below DPKG_ROOT).
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
dpkgLog=$work/dpkg.out
# The machine's own state, which installing into the root must not touch.
hostState() {
  md5sum /etc/passwd /etc/group
  compgen -G '/etc/systemd/system/*/tarvik-viewer*'
  compgen -G '/var/lib/systemd/deb-systemd-helper-enabled/*tarvik-viewer*'
  compgen -G '/var/lib/systemd/deb-systemd-helper-enabled/*/tarvik-viewer*'
}
hostBefore=$(hostState)

inRoot() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log="$work/dpkg.log" "$@" \
    >>"$dpkgLog" 2>&1
}
installed() { # the status line of the package in the root
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' tarvik-viewer 2>/dev/null
}

if inRoot -i "$deb"; then
  pass "dpkg installs the package into a throw-away root"
else
  fail "dpkg could not install the package" "$(tail -n 20 "$dpkgLog")"
  say "$passed passed, $failed failed"
  exit 1
fi
expect "the package is installed and configured" \
  test "$(installed)" = "install ok installed $debVersion"

# idOf FILE NAME: the numeric id of NAME in the root's passwd or group file.
idOf() { awk -F: -v name="$2" '$1 == name { print $3 }' "$root/etc/$1"; }
nameOf() { awk -F: -v id="$2" '$3 == id { print $1 }' "$root/etc/$1"; }
account=$(grep '^tarvik-viewer:' "$root/etc/passwd" 2>/dev/null)
uid=$(idOf passwd tarvik-viewer)
gid=$(idOf group tarvik-viewer)
IFS=: read -r _ _ _ accountGid _ accountHome accountShell <<<"$account"
if [[ -n $uid && $uid -lt 1000 && $accountGid == "$gid" && $accountShell == */nologin ]]; then
  pass "systemd-sysusers made the system account tarvik-viewer ($uid:$gid, $accountHome, $accountShell)"
else
  fail "no system account tarvik-viewer with its own group and no login shell" \
    "passwd: ${account:-none}" "group id: ${gid:-none}"
fi

# path  mode  owner  group, as names in the root's account files
while read -r path mode owner group; do
  file=$root$path
  if [[ ! -f $file ]]; then
    fail "$path is installed"
    continue
  fi
  read -r gotMode gotUid gotGid < <(stat -c '%a %u %g' "$file")
  gotOwner=$(nameOf passwd "$gotUid")
  gotGroup=$(nameOf group "$gotGid")
  [[ $gotUid == 0 ]] && gotOwner=root
  [[ $gotGid == 0 ]] && gotGroup=root
  expect "$path: $mode $owner:$group" \
    test "$gotMode $gotOwner:$gotGroup" = "$mode $owner:$group"
done <<'FILES'
/usr/bin/tarvik-viewer 755 root root
/usr/bin/tarvik-viewer-check 755 root root
/etc/tarvik-viewer/config.ini 640 root tarvik-viewer
/lib/systemd/system/tarvik-viewer.service 644 root root
/lib/systemd/system/tarvik-viewer.socket 644 root root
/usr/lib/sysusers.d/tarvik-viewer.conf 644 root root
/usr/lib/tmpfiles.d/tarvik-viewer.conf 644 root root
/usr/share/man/man8/tarvik-viewer.8.gz 644 root root
/usr/share/man/man8/tarvik-viewer-check.8.gz 644 root root
/usr/share/doc/tarvik-viewer/README.md.gz 644 root root
/usr/share/doc/tarvik-viewer/operating.md.gz 644 root root
/usr/share/doc/tarvik-viewer/examples/config.ini.example 644 root root
/usr/share/doc/tarvik-viewer/copyright 644 root root
FILES

expect "the installed settings file is the example" \
  cmp -s "$root/etc/tarvik-viewer/config.ini" config.ini.example

unit=$root/lib/systemd/system/tarvik-viewer.service
expect "the unit runs the installed program with the installed settings file" \
  grep -qx 'ExecStart=/usr/bin/tarvik-viewer -config /etc/tarvik-viewer/config.ini' "$unit"
unitUser=$(sed -n 's/^User=//p' "$unit")
expect "the unit's User= ($unitUser) is the account the package made" \
  test -n "$unitUser" -a "$(idOf passwd "$unitUser")" = "$uid"
expect "the unit is enabled for multi-user.target" \
  test "$(readlink "$root/etc/systemd/system/multi-user.target.wants/tarvik-viewer.service")" \
  = /lib/systemd/system/tarvik-viewer.service
expect "the socket unit is enabled for sockets.target" \
  test "$(readlink "$root/etc/systemd/system/sockets.target.wants/tarvik-viewer.socket")" \
  = /lib/systemd/system/tarvik-viewer.socket
expect "the socket unit listens on the port of the default listen setting" \
  grep -qx 'ListenStream=8181' "$root/lib/systemd/system/tarvik-viewer.socket"

# systemd-analyze verify in the root, which gets systemd's own units as a
# system with the package's systemd dependency has them; the unit's
# Documentation= must lead to the installed man page. Any message fails.
mkdir -p "$root/usr/lib/systemd/system"
cp -a /lib/systemd/system/. "$root/usr/lib/systemd/system/"
verifyOut=$(MANPATH=$root/usr/share/man systemd-analyze --root="$root" verify \
  tarvik-viewer.service tarvik-viewer.socket 2>&1)
verifyStatus=$?
if ((verifyStatus == 0)) && [[ -z $verifyOut ]]; then
  pass "systemd-analyze verify accepts the service and the socket unit"
else
  fail "systemd-analyze verify (status $verifyStatus)" "$verifyOut"
fi

# Every installed program has a man page that renders without warnings and
# names every flag of the program's usage listing.
for program in "$root"/usr/bin/*; do
  name=${program##*/}
  page=$root/usr/share/man/man8/$name.8.gz
  if [[ ! -f $page ]]; then
    fail "$name has no man page in section 8"
    continue
  fi
  warnings=$(man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  expect "man page of $name renders without warnings" test -z "$warnings"
  flags=$("$program" -h 2>&1 | sed -n 's/^  -\([a-z]*\).*/\1/p')
  missing=()
  for flag in $flags; do
    zcat "$page" | grep -qF -- "\\-$flag" || missing+=("-$flag")
  done
  if [[ -n $flags && ${#missing[@]} -eq 0 ]]; then
    pass "man page of $name names all $(wc -w <<<"$flags") flags of its usage listing"
  else
    fail "man page of $name lacks flags of its usage listing: ${missing[*]:-(no flags read)}"
  fi
done

# ------------------------------------------------------- the installed viewer
set -a
# shellcheck source=/dev/null
. demo/demo-dms.env
set +a
dmsOut=$work/dms.out
"$dms" --data testing/demo-data --listen 127.0.0.1:0 --user "$TARVIK_USER" \
  --pass "$TARVIK_PASS" --apikey "$TARVIK_APIKEY" --archive 1 >"$dmsOut" 2>&1 &
dmsPid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$dmsOut" && break
  sleep 0.1
done
dmsAddress=$(sed -n 's|^demo DMS listening on http://||p' "$dmsOut")
if [[ -z $dmsAddress ]]; then
  fail "the substitute DMS did not start" "$(cat "$dmsOut")"
  say "$passed passed, $failed failed"
  exit 1
fi

conf=$root/etc/tarvik-viewer/config.ini
# setKeys KEY=VALUE...: changes those lines of the settings file in place,
# as an editor would (same file, same owner and mode).
setKeys() {
  local edited=$work/config.edit assignment
  cp "$conf" "$edited"
  for assignment in "$@"; do
    sed -i "s|^${assignment%%=*}=.*|$assignment|" "$edited"
  done
  cat "$edited" >"$conf"
}

# serveAndShow WHAT: starts the installed program as the service account
# with the installed settings file, on a free loopback port given in the
# environment (as a unit's Environment= would), asks for the receipt RE001
# and checks that the page holds its first page image.
serveAndShow() {
  local what=$1 port log=$work/viewer.log page=$work/page.html
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    env -i PATH=/usr/bin:/bin TARVIK_LISTEN="127.0.0.1:$port" setpriv --reuid="$uid" --regid="$gid" --clear-groups \
      --no-new-privs -- "$root/usr/bin/tarvik-viewer" -config "$conf" >"$log" 2>&1 &
    viewerPid=$!
    for _ in $(seq 100); do
      curl --noproxy '*' -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$port/" 2>/dev/null && break
      kill -0 "$viewerPid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$viewerPid" 2>/dev/null; then break; fi
    wait "$viewerPid" 2>/dev/null
    viewerPid=""
    grep -q 'in use' "$log" || break # only a taken port is worth another try
  done
  if [[ -z $viewerPid ]]; then
    fail "$what: the installed viewer did not start" "$(cat "$log")"
    return
  fi
  local status
  status=$(curl --noproxy '*' -sS -o "$page" -w '%{http_code}' --max-time 30 \
    "http://127.0.0.1:$port/?Erp+BelegNr=RE001")
  sed -n 's|.*<img id="pg" class="center-fit" src="data:image/png;base64, *\([^"]*\)".*|\1|p' \
    "$page" | base64 -d >"$work/page1.png" 2>/dev/null
  if [[ $status == 200 ]] && cmp -s "$work/page1.png" testing/demo-data/re001-1.png; then
    pass "$what: the installed viewer, as tarvik-viewer, shows the first page of RE001"
  else
    fail "$what: no page image of RE001 (status $status)" "$(head -c 600 "$page")" "$(cat "$log")"
  fi
  kill "$viewerPid" 2>/dev/null
  wait "$viewerPid" 2>/dev/null
  viewerPid=""
}

setKeys "host=$dmsAddress" "user=$TARVIK_USER" "pass=$TARVIK_PASS" "apikey=$TARVIK_APIKEY" \
  "listen=127.0.0.1:8181"
serveAndShow "after installation"

# The installed program on a listening socket handed over as the socket unit
# does (systemd-socket-activate holds it, no systemd runs here): the viewer
# takes it and serves the page.
socketActivated() {
  local port=$((20000 + RANDOM % 40000)) log=$work/activated.log page=$work/activated.html status
  # systemd-socket-activate hands the program only the variables named by -E.
  env -i PATH=/usr/bin:/bin systemd-socket-activate -l "127.0.0.1:$port" \
    -E TARVIK_LISTEN="127.0.0.1:$port" -- setpriv --reuid="$uid" --regid="$gid" \
    --clear-groups --no-new-privs -- "$root/usr/bin/tarvik-viewer" -config "$conf" >"$log" 2>&1 &
  local activator=$!
  status=$(curl --noproxy '*' -sS -o "$page" -w '%{http_code}' --max-time 30 --retry 20 \
    --retry-connrefused --retry-delay 0 "http://127.0.0.1:$port/?Erp+BelegNr=RE001")
  if [[ $status == 200 ]] && grep -q 'Socket von systemd übernommen' "$log"; then
    pass "socket activation: the installed viewer takes the socket and shows RE001"
  else
    fail "socket activation (status $status)" "$(cat "$log")"
  fi
  kill "$activator" 2>/dev/null
  wait "$activator" 2>/dev/null
}
socketActivated

# The installed check program, as the service account with the installed
# settings file: every step passes, and it names the project's version
# (and the revision the package was built from, where git knew it).
checkOut=$(env -i PATH=/usr/bin:/bin setpriv --reuid="$uid" --regid="$gid" --clear-groups \
  --no-new-privs -- "$root/usr/bin/tarvik-viewer-check" -config "$conf" \
  -query 'Erp+BelegNr=RE001' 2>&1)
checkStatus=$?
if ((checkStatus == 0)) && [[ $(grep -c '^✓ ' <<<"$checkOut") == 4 ]]; then
  pass "the installed tarvik-viewer-check passes its four steps"
else
  fail "tarvik-viewer-check (status $checkStatus)" "$checkOut"
fi
checkVersion=$("$root/usr/bin/tarvik-viewer-check" --version)
expect "tarvik-viewer-check --version names version $cmakeVersion ($checkVersion)" \
  grep -qE "^tarvik-viewer-check ${cmakeVersion//./\\.}( \([^)]+\))?\$" <<<"$checkVersion"
othersCannotRead() {
  ! setpriv --reuid=65534 --regid=65534 --clear-groups -- cat "$conf" >/dev/null 2>&1
}
expect "another account cannot read the settings file" othersCannotRead
changed=$(md5sum <"$conf")

# kept WHAT: the changed settings file survived with its owner and mode.
kept() {
  local what=$1 leftovers
  expect "$what: the changed settings file is kept" test "$(md5sum <"$conf")" = "$changed"
  expect "$what: it is still 640 root:tarvik-viewer" \
    test "$(stat -c '%a %u %g' "$conf")" = "640 0 $gid"
  leftovers=$(compgen -G "$conf.dpkg-*")
  expect "$what: dpkg left no copies beside it" test -z "$leftovers"
  expect "$what: the account is reused" \
    test "$(grep -c '^tarvik-viewer:' "$root/etc/passwd"):$(idOf passwd tarvik-viewer)" = "1:$uid"
}

if inRoot -i "$deb"; then pass "dpkg reinstalls the package"; else fail "reinstallation" "$(tail -n 20 "$dpkgLog")"; fi
kept "reinstalled"

# The same package one version higher: an upgrade through the maintainer
# scripts' upgrade paths.
upgrade=$work/upgrade
dpkg-deb -R "$deb" "$upgrade"
sed -i "s/^Version: .*/Version: $debVersion+upgrade/" "$upgrade/DEBIAN/control"
dpkg-deb --root-owner-group -b "$upgrade" "$work/upgrade.deb" >/dev/null
if inRoot -i "$work/upgrade.deb"; then pass "dpkg upgrades to $debVersion+upgrade"; else fail "upgrade" "$(tail -n 20 "$dpkgLog")"; fi
expect "the higher version is installed" \
  test "$(installed)" = "install ok installed $debVersion+upgrade"
kept "upgraded"
serveAndShow "after the upgrade"

# ---------------------------------------------------------- removal and purge
inRoot -r tarvik-viewer || fail "removal" "$(tail -n 20 "$dpkgLog")"
expect "removed: the program is gone" test ! -e "$root/usr/bin/tarvik-viewer"
expect "removed: the changed settings stay" test "$(md5sum <"$conf" 2>/dev/null)" = "$changed"
inRoot -P tarvik-viewer || fail "purge" "$(tail -n 20 "$dpkgLog")"
expect "purged: the settings are gone" test ! -e "$conf"
expect "purged: the unit is no longer enabled" \
  test ! -e "$root/etc/systemd/system/multi-user.target.wants/tarvik-viewer.service" -a \
  ! -L "$root/etc/systemd/system/multi-user.target.wants/tarvik-viewer.service"
expect "purged: dpkg knows the package no more" test -z "$(installed)"

expect "this machine's accounts and units are untouched" test "$(hostState)" = "$hostBefore"

say "$deb in $((SECONDS - started)) s"
say "$passed passed, $failed failed"
((failed == 0))
