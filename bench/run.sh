#!/usr/bin/env bash
# Load benchmarks of the viewer beside the pass-through an operator would
# otherwise pick: nginx as reverse proxy. Both stand in front of the same DMS
# stand-in (a third nginx with fixed answers and page image files), on
# loopback, in one run; what counts are the ratios viewer : nginx. The
# /thumb runs and the viewer page run a second time with the DMS on https:
# the stand-in answers on a TLS port too, with a certificate made for the
# run, and a second viewer and a second nginx server talk to that port.
#
#   bench/run.sh [--build DIR] [--duration S] [--out FILE]   the full run (make bench)
#   bench/run.sh --smoke [--build DIR]                       a few seconds (make test)
#
# Needs nginx with its ssl module, wrk, openssl and python3
# (scripts/install-deps.sh --bench) and a built
# DIR/tarvik-viewer; runs DIR/bench/tarvik-microbench when it is there.
# Everything it writes lives under DIR/bench/, except the result table of a
# full run, which goes to bench/RESULTS.md. Exits non-zero when a run fails
# (errors, an answer that is not the image, a /thumb that was not one DMS
# exchange); a missed target is a result, not a failure.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH="$ROOT/bench"
BUILD="$ROOT/build"
DURATION=10
WARMUP=2
SMOKE=0
OUT=""
COMMAND_LINE="bench/run.sh $*"

while (($#)); do
  case "$1" in
    --build) BUILD=$(cd "$2" && pwd); shift 2 ;;
    --duration) DURATION=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --smoke) SMOKE=1; shift ;;
    -h | --help) sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

if ((SMOKE)); then
  DURATION=1
  WARMUP=0
  SIZES=(20k)
  THUMB_CONNS=(16)
  ONE_LOOP_CONNS=16
  PAGE_CONNS=(16)
  IDLE_STEPS=(50)
  START_RUNS=0
  LATENCY_SECONDS=1
  MICRO_MIN_TIME=0.01
else
  SIZES=(20k 300k)
  THUMB_CONNS=(1 16 64 256)
  ONE_LOOP_CONNS=64
  PAGE_CONNS=(16 64)
  IDLE_STEPS=(1000 10000)
  START_RUNS=4
  LATENCY_SECONDS=3
  MICRO_MIN_TIME=0.5
fi

WORK="$BUILD/bench"
VIEWER="$BUILD/tarvik-viewer"
MICRO="$BUILD/bench/tarvik-microbench"
if [[ -z "$OUT" ]]; then
  if ((SMOKE)); then OUT="$WORK/RESULTS-smoke.md"; else OUT="$BENCH/RESULTS.md"; fi
fi

die() {
  echo "run.sh: $*" >&2
  exit 1
}

for tool in nginx wrk python3 openssl curl; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/install-deps.sh --bench"
done
nginx -V 2>&1 | grep -q -- --with-http_ssl_module || die "this nginx has no ssl module; the runs with the DMS on https need it"
[[ -x "$VIEWER" ]] || die "$VIEWER is missing; build the target tarvik-viewer first"

# The idle-connection scenario needs 10,000 descriptors in the viewer and as
# many in the client that holds them.
ulimit -n "$(ulimit -Hn)"
NOFILE=$(ulimit -n)
TICKS_PER_SECOND=$(getconf CLK_TCK)

rm -rf "$WORK/run"
mkdir -p "$WORK/run/tmp" "$WORK/run/data"
RUN="$WORK/run"
RECORDS="$RUN/records.txt"
: >"$RECORDS"
tool() { python3 "$BENCH/benchtool.py" "$@"; }

# ---- processes ------------------------------------------------------------

# Every process the harness starts has a pid file in $RUN; launch() starts
# its commands as process group leaders, so that nginx's workers go with
# their master.
cleanup() {
  local f
  for f in "$RUN"/*.pid; do
    [[ -s "$f" ]] && stop_process "$(<"$f")"
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Whether process $1 or, when it leads one, any process of its group is alive.
alive() {
  [[ -d "/proc/$1" ]] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null && return 0
  pgrep -g "$1" >/dev/null 2>&1
}

# Waits (at most 5 s) until process $1 and its group have ended.
wait_gone() {
  local i
  for ((i = 0; i < 500; i++)); do
    alive "$1" || return 0
    sleep 0.01
  done
  return 1
}

# Stops process $1 with its group: TERM, then KILL after 5 s.
stop_process() {
  kill -TERM -- "-$1" 2>/dev/null || kill -TERM "$1" 2>/dev/null || true
  wait_gone "$1" && return 0
  kill -KILL -- "-$1" 2>/dev/null || kill -KILL "$1" 2>/dev/null || true
  wait_gone "$1" || true
}

stop_pidfile() {
  stop_process "$(<"$1")"
  : >"$1"
}

# launch NAME URL CMD... : starts CMD, waits for its first 200 on URL and
# prints the milliseconds from exec to that answer.
launch() {
  local name=$1 url=$2
  shift 2
  local pidfile="$RUN/$name.pid"
  tool launch --pidfile "$pidfile" --log "$RUN/$name.log" --url "$url" -- "$@" |
    sed -n 's/^start_ms=//p'
  [[ -s "$pidfile" ]] && [[ -d "/proc/$(<"$pidfile")" ]] || die "$name did not start; see $RUN/$name.log"
}

# nginx started as root runs its workers as "nobody", who may not enter the
# folder of the checkout (a home folder with mode 700, /root): there the
# workers run as the invoking user instead. Started by anyone else, nginx
# cannot change users and its workers are the invoking user already.
NGINX_USER=""
if (($(id -u) == 0)); then
  NGINX_USER="user $(id -un) $(id -gn);"
fi

# nginx_conf TEMPLATE NAME PORT TLS_PORT : writes $RUN/NAME.conf from the
# template; PORT is the port of the plain server, TLS_PORT that of the one
# for the DMS on https.
nginx_conf() {
  sed -e "s|@PREFIX@|$RUN|g" -e "s|@USER@|$NGINX_USER|g" -e "s|@NAME@|$2|g" -e "s|@DATA@|$RUN/data|g" \
    -e "s|@NOFILE@|$NOFILE|g" -e "s|@PORT@|$3|g" -e "s|@UPSTREAM_PORT@|${UPSTREAM_PORT:-}|g" \
    -e "s|@TLS_PORT@|$4|g" -e "s|@UPSTREAM_TLS_PORT@|${UPSTREAM_TLS_PORT:-}|g" \
    "$BENCH/$1" >"$RUN/$2.conf"
}

# A self-signed certificate for the DMS stand-in's TLS port, made for each
# run, so that no key lives in the checkout. Neither proxy checks it
# (nginx: proxy_ssl_verify off, the viewer: -insecure).
make_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$RUN/dms-key.pem" -out "$RUN/dms-cert.pem" >"$RUN/openssl.log" 2>&1 ||
    die "openssl made no certificate for the DMS stand-in; see $RUN/openssl.log"
}

# launch_nginx NAME URL : starts nginx with $RUN/NAME.conf (see launch).
launch_nginx() {
  launch "$1" "$2" nginx -p "$RUN" -c "$RUN/$1.conf" -e "$RUN/$1-error.log"
}

# viewer_cmd PORT [DMS] : the viewer's command line for listening on PORT,
# in VIEWER_CMD; with DMS https towards the DMS stand-in's TLS port, without
# the certificate check, as nginx's proxy_ssl_verify off.
viewer_cmd() {
  local towards=("-host=127.0.0.1:$UPSTREAM_PORT")
  if [[ ${2:-http} == https ]]; then
    towards=(-proto=https -insecure "-host=127.0.0.1:$UPSTREAM_TLS_PORT")
  fi
  VIEWER_CMD=("$VIEWER" "-listen=127.0.0.1:$1" "${towards[@]}" -apikey=bench-key -config=)
}

# The process and its children (nginx: master and workers).
process_tree() {
  echo "$1"
  local children
  read -ra children <"/proc/$1/task/$1/children" || true
  ((${#children[@]} == 0)) || printf '%s\n' "${children[@]}"
}

# utime + stime in clock ticks, summed over the given processes (all their
# threads, also those that have ended).
cpu_ticks() {
  local pid stat total=0 fields
  for pid in "$@"; do
    read -r stat <"/proc/$pid/stat"
    read -ra fields <<<"${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

# Resident set size in KiB, summed over the given processes.
rss_kb() {
  local pid total=0 kb
  for pid in "$@"; do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    total=$((total + kb))
  done
  echo "$total"
}

# ---- the DMS stand-in's request log ----------------------------------------

UPSTREAM_LOG="$RUN/upstream-access.log"

log_lines() { wc -l <"$UPSTREAM_LOG"; }

# The highest connection number in the log so far.
log_max_connection() { awk '$1 > m {m = $1} END {print m + 0}' "$UPSTREAM_LOG"; }

# Waits (at most 15 s) until the DMS stand-in has logged nothing for 0.3 s:
# requests still in flight when wrk stopped (the viewer finishes them even
# though the client has gone) must not spill into the next run.
settle() {
  local before after i
  after=$(log_lines)
  for ((i = 0; i < 50; i++)); do
    before=$after
    sleep 0.3
    after=$(log_lines)
    ((after != before)) || return 0
  done
}

# log_counts LINE SEEN DMS : counts of the requests logged after line LINE,
# as key=value pairs; new connections are those numbered above SEEN. With
# DMS https also the new connections that made a full TLS handshake (the
# first request of a connection tells whether it resumed a session) and the
# requests that came without TLS, which must be none.
log_counts() {
  local tls=0
  [[ $3 == http ]] || tls=1
  settle
  tail -n "+$(($1 + 1))" "$UPSTREAM_LOG" | awk -v seen="$2" -v tls="$tls" '
    $3 ~ /^\/api\/thumbnail\// {thumb++}
    $3 ~ /^\/api\/connect\// {login++}
    $3 == "/api/searchDocuments" {search++}
    $3 == "/api/classifyAttributes" {attrs++}
    $4 != 200 {bad++}
    $1 > seen && !($1 in conns) {conns[$1]; opened++; if ($5 == ".") full++}
    $5 != "r" && $5 != "." {plain++}
    END {printf "up_thumb=%d up_login=%d up_search=%d up_attrs=%d up_bad=%d up_conns=%d",
         thumb, login, search, attrs, bad, opened
         if (tls) printf " up_full=%d up_plain=%d", full, plain
         printf "\n"}'
}

# ---- load runs ----------------------------------------------------------

# load KIND DMS LABEL URL CONNS PIDS... : one wrk run against URL with CONNS
# connections (after a warm-up), with the CPU time the given processes spent
# and the DMS stand-in's requests during it; appends one record. DMS (http or
# https) is the DMS stand-in's protocol behind URL; the records of https runs
# carry dms=https.
load() {
  local kind=$1 dms=$2 label=$3 url=$4 conns=$5
  shift 5
  [[ $dms == http ]] || kind="$kind dms=$dms"
  local threads=$((conns < 2 ? 1 : 2))
  if ((WARMUP > 0)); then
    wrk -t"$threads" -c"$conns" -d"${WARMUP}s" --timeout 10s "$url" >/dev/null
  fi
  settle
  local lines seen cpu_before cpu_after result counts
  lines=$(log_lines)
  seen=$(log_max_connection)
  cpu_before=$(cpu_ticks "$@")
  local counting=""
  if ((PERF_COUNTS)); then
    perf stat -x, -e "$PERF_EVENTS" -p "$(IFS=,; echo "$*")" -o "$RUN/perf-stat.txt" \
      -- sleep "$DURATION" 2>/dev/null &
    counting=$!
  fi
  result=$(wrk -t"$threads" -c"$conns" -d"${DURATION}s" --timeout 10s \
    -s "$BENCH/wrk-report.lua" "$url" | sed -n 's/^WRK //p')
  cpu_after=$(cpu_ticks "$@")
  [[ -n "$result" ]] || die "wrk gave no result for $label $url"
  local switches=""
  if [[ -n "$counting" ]]; then
    wait "$counting" || true
    switches=$(perf_counts "$RUN/perf-stat.txt")
  fi
  counts=$(log_counts "$lines" "$seen" "$dms")
  echo "$kind proxy=$label conns=$conns cpu_ticks=$((cpu_after - cpu_before)) $result $counts $switches" |
    tee -a "$RECORDS" | sed 's/^/  /'
}

# Context switches and system calls of the processes under load, counted by
# perf over all their threads, where perf can (Debian's linux-perf; the
# system call tracepoint needs root or a permissive perf_event_paranoid).
PERF_EVENTS="context-switches,raw_syscalls:sys_enter"
PERF_COUNTS=0
if command -v perf >/dev/null && perf stat -x, -e "$PERF_EVENTS" -o /dev/null -- true 2>/dev/null; then
  PERF_COUNTS=1
fi

# perf_counts FILE : "switches=N syscalls=N" from perf stat's CSV output.
perf_counts() {
  awk -F, '$3 == "context-switches" {cs = $1} $3 == "raw_syscalls:sys_enter" {sc = $1}
    END {if (cs != "" && sc != "") printf "switches=%d syscalls=%d\n", cs, sc}' "$1"
}

# ---- scenarios ------------------------------------------------------------

thumb_path() {
  case "$1" in
    20k) echo "/thumb?doc=1&page=1&height=1080" ;;
    300k) echo "/thumb?doc=2&page=1&height=1080" ;;
  esac
}
PAGE_PATH="/?Erp+BelegNr=RE300"

# check_answers DMS : both proxies in front of the DMS stand-in on DMS (http
# or https) must hand the image through byte for byte, and the viewer page
# must carry the 300 KB image inline; else the figures measure something else.
check_answers() {
  local dms=$1 port name size
  local on=""
  [[ $dms == http ]] || on=" (DMS on $dms)"
  for name in viewer proxy; do
    port=${VIEWER_PORT[$dms]}
    [[ $name == proxy ]] && port=${PROXY_PORT[$dms]}
    for size in 20k 300k; do
      local doc=1
      [[ $size == 300k ]] && doc=2
      curl -sf -o "$RUN/check.png" "http://127.0.0.1:$port$(thumb_path "$size")" ||
        die "$name$on: /thumb for $size failed"
      cmp -s "$RUN/check.png" "$RUN/data/doc-$doc.png" || die "$name$on: /thumb for $size is not the image"
    done
  done
  curl -sf -o "$RUN/check.html" "http://127.0.0.1:${VIEWER_PORT[$dms]}$PAGE_PATH" || die "viewer page$on failed"
  tool inline "$RUN/check.html" "$RUN/data/doc-2.png" ||
    die "the viewer page$on does not carry the 300 KB image inline"
}

measure_start() {
  local i port ports ms
  for ((i = 0; i < START_RUNS; i++)); do
    port=$(tool ports 1)
    viewer_cmd "$port"
    ms=$(launch start-viewer "http://127.0.0.1:$port$(thumb_path 20k)" "${VIEWER_CMD[@]}")
    echo "start proxy=viewer ms=$ms" | tee -a "$RECORDS" | sed 's/^/  /'
    stop_pidfile "$RUN/start-viewer.pid"
    mapfile -t ports < <(tool ports 2)
    port=${ports[0]}
    nginx_conf nginx-proxy.conf.in start-proxy "$port" "${ports[1]}"
    ms=$(launch_nginx start-proxy "http://127.0.0.1:$port$(thumb_path 20k)")
    echo "start proxy=nginx ms=$ms" | tee -a "$RECORDS" | sed 's/^/  /'
    stop_pidfile "$RUN/start-proxy.pid"
  done
}

# One request after another on one connection: the latency a new client sees.
latency_probe() {
  wrk -t1 -c1 -d"${LATENCY_SECONDS}s" --timeout 10s -s "$BENCH/wrk-report.lua" \
    "http://127.0.0.1:$1$(thumb_path 20k)" | sed -n 's/^WRK //p'
}

# idle LABEL PORT PIDS... : RSS and latency at start, then with each step of
# idle keep-alive connections open.
idle() {
  local label=$1 port=$2
  shift 2
  local open=0 step helper=0 ready
  echo "idle proxy=$label open=0 rss_kb=$(rss_kb "$@") $(latency_probe "$port")" |
    tee -a "$RECORDS" | sed 's/^/  /'
  local helpers=()
  for step in "${IDLE_STEPS[@]}"; do
    helper=$((helper + 1))
    ready="$RUN/idle-$label-$helper.ready"
    python3 "$BENCH/benchtool.py" idle --port "$port" --count $((step - open)) \
      --path "$(thumb_path 20k)" --ready "$ready" &
    echo $! >"$RUN/idle-$label-$helper.pid"
    helpers+=("$RUN/idle-$label-$helper.pid")
    local waited=0
    while [[ ! -s "$ready" ]]; do
      kill -0 "$(<"$RUN/idle-$label-$helper.pid")" 2>/dev/null || die "opening idle connections to $label failed"
      sleep 0.1
      waited=$((waited + 1))
      ((waited < 1200)) || die "opening idle connections to $label took over 2 minutes"
    done
    open=$step
    sleep 2 # let the server settle: idle connections release memory after a second
    echo "idle proxy=$label open=$open rss_kb=$(rss_kb "$@") $(latency_probe "$port")" |
      tee -a "$RECORDS" | sed 's/^/  /'
  done
  local f
  for f in "${helpers[@]}"; do stop_pidfile "$f"; done
}

# thumb_runs DMS : /thumb of every size with every connection count, the
# viewer and nginx in turn, both in front of the DMS stand-in on DMS (http or
# https).
thumb_runs() {
  local dms=$1 size conns
  local on=""
  [[ $dms == http ]] || on=", DMS on $dms"
  for size in "${SIZES[@]}"; do
    for conns in "${THUMB_CONNS[@]}"; do
      echo "== /thumb $size, $conns connections$on"
      load "thumb size=$size" "$dms" viewer "http://127.0.0.1:${VIEWER_PORT[$dms]}$(thumb_path "$size")" \
        "$conns" "${VIEWER_PID[$dms]}"
      mapfile -t PROXY_PIDS < <(process_tree "$PROXY_PID")
      load "thumb size=$size" "$dms" nginx "http://127.0.0.1:${PROXY_PORT[$dms]}$(thumb_path "$size")" \
        "$conns" "${PROXY_PIDS[@]}"
    done
  done
}

# page_runs DMS : the viewer page with every connection count, the viewer in
# front of the DMS stand-in on DMS (http or https).
page_runs() {
  local dms=$1 conns
  local on=""
  [[ $dms == http ]] || on=", DMS on $dms"
  for conns in "${PAGE_CONNS[@]}"; do
    echo "== viewer page with the 300 KB image, $conns connections$on"
    load page "$dms" viewer "http://127.0.0.1:${VIEWER_PORT[$dms]}$PAGE_PATH" "$conns" "${VIEWER_PID[$dms]}"
  done
}

# ---- the run ----------------------------------------------------------------

echo "== setting up in $RUN"
tool images "$RUN/data"
make_certificate
mapfile -t PORTS < <(tool ports 6)
UPSTREAM_PORT=${PORTS[0]} UPSTREAM_TLS_PORT=${PORTS[1]}
# The ports the load goes to, and the viewer processes, by the DMS's
# protocol behind them; one nginx serves both of its ports.
declare -A PROXY_PORT=([http]=${PORTS[2]} [https]=${PORTS[3]})
declare -A VIEWER_PORT=([http]=${PORTS[4]} [https]=${PORTS[5]})
declare -A VIEWER_PID=()
nginx_conf nginx-upstream.conf.in upstream "$UPSTREAM_PORT" "$UPSTREAM_TLS_PORT"
nginx_conf nginx-proxy.conf.in proxy "${PROXY_PORT[http]}" "${PROXY_PORT[https]}"
: >"$UPSTREAM_LOG"
launch_nginx upstream "http://127.0.0.1:$UPSTREAM_PORT/api/thumbnail/1/page/1/height/1" >/dev/null

echo "== start-up: exec to first served /thumb"
measure_start

viewer_cmd "${VIEWER_PORT[http]}"
VIEWER_START=$(launch viewer "http://127.0.0.1:${VIEWER_PORT[http]}$(thumb_path 20k)" "${VIEWER_CMD[@]}")
PROXY_START=$(launch_nginx proxy "http://127.0.0.1:${PROXY_PORT[http]}$(thumb_path 20k)")
echo "start proxy=viewer ms=$VIEWER_START" | tee -a "$RECORDS" | sed 's/^/  /'
echo "start proxy=nginx ms=$PROXY_START" | tee -a "$RECORDS" | sed 's/^/  /'
# The viewer for the DMS on https; its start is not measured.
viewer_cmd "${VIEWER_PORT[https]}" https
launch viewer-https "http://127.0.0.1:${VIEWER_PORT[https]}$(thumb_path 20k)" "${VIEWER_CMD[@]}" >/dev/null
VIEWER_PID[http]=$(<"$RUN/viewer.pid")
VIEWER_PID[https]=$(<"$RUN/viewer-https.pid")
PROXY_PID=$(<"$RUN/proxy.pid")
for log in viewer viewer-https; do
  grep -q "Tarvik Beleg-Viewer hört auf" "$RUN/$log.log" || die "the viewer logged no start line in $RUN/$log.log"
done
mapfile -t PROXY_PIDS < <(process_tree "$PROXY_PID")

echo "== idle keep-alive connections"
idle viewer "${VIEWER_PORT[http]}" "${VIEWER_PID[http]}"
idle nginx "${PROXY_PORT[http]}" "${PROXY_PIDS[@]}"

check_answers http
check_answers https

thumb_runs http

# The same /thumb runs at equal parallelism: the viewer runs one event loop
# per CPU it may use, nginx here one worker. A second viewer limited to one
# CPU (taskset: the first one this harness may use) runs one loop; nginx is
# measured again right after it.
# one_loop_runs DMS : those runs with the DMS stand-in on DMS (http or https).
one_loop_runs() {
  local dms=$1 size
  local on=""
  [[ $dms == http ]] || on=", DMS on $dms"
  command -v taskset >/dev/null || return 0
  local port
  port=$(tool ports 1)
  local cpu
  cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  viewer_cmd "$port" "$dms"
  launch viewer-one-loop "http://127.0.0.1:$port$(thumb_path 20k)" \
    taskset -c "$cpu" "${VIEWER_CMD[@]}" >/dev/null
  for size in "${SIZES[@]}"; do
    echo "== /thumb $size, $ONE_LOOP_CONNS connections, the viewer on one CPU$on"
    load "thumb-one-loop size=$size" "$dms" viewer "http://127.0.0.1:$port$(thumb_path "$size")" \
      "$ONE_LOOP_CONNS" "$(<"$RUN/viewer-one-loop.pid")"
    mapfile -t PROXY_PIDS < <(process_tree "$PROXY_PID")
    load "thumb-one-loop size=$size" "$dms" nginx \
      "http://127.0.0.1:${PROXY_PORT[$dms]}$(thumb_path "$size")" "$ONE_LOOP_CONNS" "${PROXY_PIDS[@]}"
  done
  stop_pidfile "$RUN/viewer-one-loop.pid"
}

one_loop_runs http
page_runs http

# The DMS on https: the same /thumb runs and viewer page once more.
thumb_runs https
((SMOKE)) || one_loop_runs https
page_runs https

MICRO_JSON=""
if [[ -x "$MICRO" ]]; then
  echo "== micro-benchmarks"
  MICRO_JSON="$RUN/micro.json"
  "$MICRO" --benchmark_min_time="$MICRO_MIN_TIME" --benchmark_out="$MICRO_JSON" \
    --benchmark_out_format=json >/dev/null
elif ((!SMOKE)); then
  die "$MICRO is missing; configure with -DTARVIK_BENCH=ON and build tarvik-microbench"
fi

# ---- the table ----------------------------------------------------------------

# The version the programs were built with (cmd/viewer/program/version.h), as the
# check program built beside the viewer tells it: "0.9.0 (af08f82)".
viewer_version() {
  local text
  text=$("$BUILD/tarvik-viewer-check" --version 2>/dev/null) || text=""
  echo "${text#tarvik-viewer-check }" | grep . || echo unknown
}

# An empty build type in the cache means the project's default.
build_type=$(awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
cat >"$RUN/meta.txt" <<EOF
command=${BENCH_COMMAND:-$COMMAND_LINE}
date=$(date '+%Y-%m-%d %H:%M:%S %Z')
nproc=$(nproc)
cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
kernel=$(uname -r)
viewer=$(viewer_version) (${build_type:-RelWithDebInfo})
compiler=$(g++ --version | head -1)
nginx=$(nginx -v 2>&1 | sed 's/^nginx version: //')
openssl=$(openssl version | awk '{print $2}')
wrk=$(wrk -v 2>&1 | head -1 | awk '{print $2}')
curl=$(curl --version | head -1 | awk '{print $2}')
perf=$PERF_COUNTS
duration=$DURATION
warmup=$WARMUP
ticks=$TICKS_PER_SECOND
nofile=$NOFILE
smoke=$SMOKE
EOF

python3 "$BENCH/report.py" --records "$RECORDS" --meta "$RUN/meta.txt" \
  ${MICRO_JSON:+--micro "$MICRO_JSON"} --out "$OUT"
grep -q '^| 20 KB | ' "$OUT" && grep -q '^## Targets' "$OUT" && grep -q '^## /thumb with the DMS on https' "$OUT" ||
  die "no result table in $OUT"
echo "== written to $OUT"
