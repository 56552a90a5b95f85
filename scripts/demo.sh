#!/usr/bin/env bash
# Runs the demo: the demo DMS with the sample receipts of testing/demo-data/
# and the viewer in front of it, prints the URLs to open and shows both logs
# until Ctrl-C, which stops both (no process left behind, both ports free).
#
#   make demo                        builds first, then runs this
#   BUILD=build-x scripts/demo.sh    runs the programs of another build dir
#
# The viewer reads demo/viewer.ini (never ./config.ini); the credentials come
# from demo/demo-dms.env. The addresses are those of demo/viewer.ini: the DMS
# listens on its `host`, the viewer on its `listen`. This script does not
# read the file itself: the viewer starts first (it reaches the DMS only when
# a request needs it) and its start line tells the settings it took.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly build=${BUILD:-build}
readonly viewer=$build/tarvik-viewer
readonly dms=$build/tarvik-demo-dms
readonly ini=demo/viewer.ini
readonly credentials=demo/demo-dms.env
readonly data=testing/demo-data
# Short sessions, so that the viewer's re-login after HTTP 401 shows up in
# the logs within a couple of minutes.
readonly sessionSeconds=120
readonly startSeconds=15
readonly viewerStarted="Tarvik Beleg-Viewer hört auf"

say() { printf 'demo: %s\n' "$*" >&2; }

for program in "$viewer" "$dms"; do
  if [[ ! -x $program ]]; then
    say "$program is missing; run \`make demo\` (it builds first) or \`make build\`"
    exit 1
  fi
done

# The demo is reproducible: settings from the caller's environment would win
# over demo/viewer.ini, so all of them are dropped; the credentials file
# sets the three it needs.
unset "${!TARVIK_@}"
set -a
# shellcheck source=/dev/null
. "$credentials"
set +a

logs=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-demo.XXXXXX")
dmsPid="" viewerPid=""

# Stops both programs and waits until they are gone, so that their ports are
# free when this script ends; runs once: on Ctrl-C, HUP, TERM or any exit.
# shellcheck disable=SC2317  # reached through the traps
stopAll() {
  trap - HUP INT TERM EXIT
  local pids=() pid tries=50
  for pid in $viewerPid $dmsPid; do
    kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
  done
  # Whatever still runs after five seconds is killed.
  while ((${#pids[@]} > 0 && tries-- > 0)); do
    for pid in "${!pids[@]}"; do
      kill -0 "${pids[$pid]}" 2>/dev/null || unset 'pids[pid]'
    done
    ((${#pids[@]} > 0)) && sleep 0.1
  done
  ((${#pids[@]} > 0)) && kill -KILL "${pids[@]}" 2>/dev/null
  wait 2>/dev/null # the programs and their log prefixers
  rm -rf "$logs"
  say "stopped the viewer and the demo DMS"
}
trap 'stopAll; exit 129' HUP
trap 'stopAll; exit 130' INT
trap 'stopAll; exit 143' TERM
trap stopAll EXIT

# start NAME LOGFILE COMMAND...: runs COMMAND in the background with every
# output line shown prefixed by NAME and kept in LOGFILE; sets $started to
# its process id. COMMAND runs in a session of its own, so that Ctrl-C
# reaches only this script, which then stops both programs itself: a program
# that ended on Ctrl-C by itself would look to `wait` like one that ended
# unasked. The prefixer reads a FIFO, so that it is a child of this script
# too and ends, after the last line, when COMMAND ends.
start() {
  local name=$1 log=$2
  shift 2
  mkfifo "$log.pipe"
  sed -u "s/^/[$name] /" <"$log.pipe" | tee "$log" &
  setsid "$@" >"$log.pipe" 2>&1 &
  started=$!
}

# awaitLine PID LOGFILE TEXT WHAT: waits until TEXT appears in LOGFILE;
# fails when the process ends first or after $startSeconds.
awaitLine() {
  local pid=$1 log=$2 text=$3 what=$4 tries=$((startSeconds * 10))
  until grep -qF -- "$text" "$log" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || ((--tries == 0)); then
      say "$what did not start (see its lines above); is its port already in use?"
      exit 1
    fi
    sleep 0.1
  done
}

# awaitHttp PID URL WHAT: waits until URL answers; the viewer logs its start
# line before it opens its listener, so the line alone is not enough.
awaitHttp() {
  local pid=$1 url=$2 what=$3 tries=$((startSeconds * 10))
  until curl --noproxy '*' -fsS -o /dev/null --max-time 2 "$url" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || ((--tries == 0)); then
      say "$what did not start (see its lines above); is its port already in use?"
      exit 1
    fi
    sleep 0.1
  done
}

start viewer "$logs/viewer.log" "$viewer" -config "$ini"
viewerPid=$started
awaitLine "$viewerPid" "$logs/viewer.log" "$viewerStarted" "the viewer"

# The start line: "… hört auf LISTEN  (Tarvik PROTO://HOST, Archiv ARCHIVE,
# User …)", with the defaults filled in where the file sets nothing.
startLine=$(grep -m1 -F "$viewerStarted" "$logs/viewer.log")
settingsPattern='hört auf ([^ ]*)  \(Tarvik [^:]*://([^,]*), Archiv ([^,]*), User '
if [[ ! $startLine =~ $settingsPattern ]]; then
  say "cannot read the listen address, DMS host and archive from the viewer's start line"
  exit 1
fi
readonly listen=${BASH_REMATCH[1]} dmsAddress=${BASH_REMATCH[2]} archive=${BASH_REMATCH[3]}
readonly port=${listen##*:} listenHost=${listen%:*}
case $listenHost in
  "" | 0.0.0.0 | "[::]" | 127.0.0.1 | localhost) probeHost=127.0.0.1 shownHost=localhost ;;
  *) probeHost=$listenHost shownHost=$listenHost ;;
esac
readonly probeBase=http://$probeHost:$port base=http://$shownHost:$port

start dms "$logs/dms.log" "$dms" --data "$data" --listen "$dmsAddress" \
  --user "$TARVIK_USER" --pass "$TARVIK_PASS" --apikey "$TARVIK_APIKEY" \
  --archive "$archive" --session-seconds "$sessionSeconds" --log
dmsPid=$started
awaitLine "$dmsPid" "$logs/dms.log" "demo DMS listening on" "the demo DMS"
awaitHttp "$viewerPid" "$probeBase/" "the viewer"

cat <<EOF

Tarvik Beleg-Viewer demo
  viewer     $base/  (settings: $ini)
  demo DMS   http://$dmsAddress/api/  archive $archive, user $TARVIK_USER,
             sessions expire after $sessionSeconds s (the viewer then logs in again)

Open in a browser:
  one hit, three pages       $base/?Erp+BelegNr=RE001
  three hits, one tab each   $base/?Lieferant=M%C3%BCller+GmbH
  internal key, any case     $base/?erp_belegnr=re004
  two scanned till receipts  $base/?Belegart=Kassenbon
  two criteria               $base/?Belegart=Rechnung&Pr%C3%BCfstatus=offen
  no hit                     $base/?Erp+BelegNr=RE999
  unknown attribute          $base/?Farbe=blau
  no criteria                $base/
  one page image             $base/thumb?doc=1001&page=2

Both logs follow. Press Ctrl-C to stop the viewer and the demo DMS.

EOF

# Until Ctrl-C, or until one of the two ends by itself.
status=0
wait -n "$dmsPid" "$viewerPid" || status=$?
say "a program ended by itself (exit status $status); stopping the other"
exit 1
