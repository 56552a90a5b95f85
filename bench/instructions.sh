#!/usr/bin/env bash
# Instructions the viewer executes per request, counted by callgrind: a
# figure that, unlike CPU time, does not move with the load of a shared
# machine, for comparing two builds of the viewer on the same requests.
#
#   bench/instructions.sh VIEWER [DMS]
#
# VIEWER is a tarvik-viewer binary, DMS a tarvik-demo-dms binary (default:
# build/tarvik-demo-dms). The demo DMS serves testing/demo-data; the viewer
# in front of it gets a warm-up, then N /thumb requests and M viewer pages
# (the receipt RE001), each series on one keep-alive connection, with
# callgrind instrumenting only the series. Prints Ir per request. Needs
# valgrind and curl; N, M and the loopback ports (DMS_PORT, VIEWER_PORT)
# may be set in the environment, and HTTPS=1 has the demo DMS answer over
# https (the viewer with -proto=https -insecure).
set -euo pipefail
cd "$(dirname "$0")/.."

viewer=${1:?usage: bench/instructions.sh VIEWER [DMS]}
dms=${2:-build/tarvik-demo-dms}
N=${N:-2000}
M=${M:-300}
dmsPort=${DMS_PORT:-18380}
viewerPort=${VIEWER_PORT:-18381}
dmsTls=()
viewerTls=()
if [[ ${HTTPS:-0} == 1 ]]; then
  dmsTls=(--https)
  viewerTls=(-proto=https -insecure)
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

set -a
. demo/demo-dms.env
set +a
"$dms" --data testing/demo-data --listen "127.0.0.1:$dmsPort" --user "$TARVIK_USER" \
  --pass "$TARVIK_PASS" --apikey "$TARVIK_APIKEY" --archive 1 "${dmsTls[@]}" >"$out/dms.log" 2>&1 &
dmsPid=$!
TARVIK_HOST=127.0.0.1:$dmsPort valgrind --tool=callgrind --instr-atstart=no \
  --callgrind-out-file="$out/cg.%p" "$viewer" -config "" -listen "127.0.0.1:$viewerPort" \
  "${viewerTls[@]}" >"$out/viewer.log" 2>&1 &
viewerPid=$!
stop() {
  kill "$viewerPid" "$dmsPid" 2>/dev/null || true
  wait "$viewerPid" "$dmsPid" 2>/dev/null || true
}
trap 'stop; rm -rf "$out"' EXIT

base=http://127.0.0.1:$viewerPort
for _ in $(seq 150); do
  curl -s -o /dev/null "$base/" && break
  sleep 0.2
done

# repeat COUNT URL: a curl config that asks URL COUNT times, on one connection.
repeat() { for _ in $(seq "$1"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$2"; done; }
thumb=$base/thumb?doc=1001
page=$base/?Erp+BelegNr=RE001
repeat 50 "$thumb" >"$out/warm.cfg"
repeat 20 "$page" >>"$out/warm.cfg"
repeat "$N" "$thumb" >"$out/thumb.cfg"
repeat "$M" "$page" >"$out/page.cfg"
curl -s -K "$out/warm.cfg"

for series in thumb page; do
  callgrind_control -z "$viewerPid" >/dev/null 2>&1
  callgrind_control -i on "$viewerPid" >/dev/null 2>&1
  curl -s -K "$out/$series.cfg"
  callgrind_control -i off "$viewerPid" >/dev/null 2>&1
  callgrind_control --dump="$series" "$viewerPid" >/dev/null 2>&1
done

for series in thumb page; do
  dump=$(grep -l "^desc: Trigger: dump $series" "$out"/cg.* | head -n 1)
  ir=$(awk '/^totals:/ { print $2; exit }' "$dump")
  count=$N
  [[ $series == page ]] && count=$M
  echo "$series: $ir Ir for $count requests, $((ir / count)) Ir per request"
done
