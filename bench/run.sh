#!/usr/bin/env bash
# Load benchmarks of the viewer beside the pass-through an operator would
# otherwise pick: nginx as reverse proxy. Both stand in front of the same DMS
# stand-in (a third nginx with fixed answers and page image files), on
# loopback, in one run; what counts are the ratios viewer : nginx.
#
#   bench/run.sh [--build DIR] [--duration S] [--out FILE]   the full run (make bench)
#   bench/run.sh --smoke [--build DIR]                       a few seconds (make test)
#
# Needs nginx, wrk and python3 (scripts/install-deps.sh --bench) and a built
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

for tool in nginx wrk python3; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/install-deps.sh --bench"
done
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

# nginx_conf TEMPLATE NAME PORT : writes $RUN/NAME.conf from the template.
nginx_conf() {
  sed -e "s|@PREFIX@|$RUN|g" -e "s|@USER@|$NGINX_USER|g" -e "s|@NAME@|$2|g" -e "s|@DATA@|$RUN/data|g" \
    -e "s|@NOFILE@|$NOFILE|g" -e "s|@PORT@|$3|g" -e "s|@UPSTREAM_PORT@|${UPSTREAM_PORT:-}|g" \
    "$BENCH/$1" >"$RUN/$2.conf"
}

# launch_nginx NAME URL : starts nginx with $RUN/NAME.conf (see launch).
launch_nginx() {
  launch "$1" "$2" nginx -p "$RUN" -c "$RUN/$1.conf" -e "$RUN/$1-error.log"
}

# The viewer's command line for listening on port $1, in VIEWER_CMD.
viewer_cmd() {
  VIEWER_CMD=("$VIEWER" "-listen=127.0.0.1:$1" "-host=127.0.0.1:$UPSTREAM_PORT" -apikey=bench-key -config=)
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

# Counts of the requests logged after line $1, as key=value pairs; new
# connections are those numbered above $2.
log_counts() {
  settle
  tail -n "+$(($1 + 1))" "$UPSTREAM_LOG" | awk -v seen="$2" '
    $3 ~ /^\/api\/thumbnail\// {thumb++}
    $3 ~ /^\/api\/connect\// {login++}
    $3 == "/api/searchDocuments" {search++}
    $3 == "/api/classifyAttributes" {attrs++}
    $4 != 200 {bad++}
    $1 > seen && !($1 in conns) {conns[$1]; opened++}
    END {printf "up_thumb=%d up_login=%d up_search=%d up_attrs=%d up_bad=%d up_conns=%d\n",
         thumb, login, search, attrs, bad, opened}'
}

# ---- load runs ----------------------------------------------------------

# load KIND LABEL URL CONNS PIDS... : one wrk run against URL with CONNS
# connections (after a warm-up), with the CPU time the given processes spent
# and the DMS stand-in's requests during it; appends one record.
load() {
  local kind=$1 label=$2 url=$3 conns=$4
  shift 4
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
  counts=$(log_counts "$lines" "$seen")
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

# Both proxies must hand the image through byte for byte, and the viewer page
# must carry the 300 KB image inline; else the figures measure something else.
check_answers() {
  local port name size
  for name in viewer proxy; do
    port=$VIEWER_PORT
    [[ $name == proxy ]] && port=$PROXY_PORT
    for size in 20k 300k; do
      local doc=1
      [[ $size == 300k ]] && doc=2
      curl -sf -o "$RUN/check.png" "http://127.0.0.1:$port$(thumb_path "$size")" ||
        die "$name: /thumb for $size failed"
      cmp -s "$RUN/check.png" "$RUN/data/doc-$doc.png" || die "$name: /thumb for $size is not the image"
    done
  done
  curl -sf -o "$RUN/check.html" "http://127.0.0.1:$VIEWER_PORT$PAGE_PATH" || die "viewer page failed"
  tool inline "$RUN/check.html" "$RUN/data/doc-2.png" ||
    die "the viewer page does not carry the 300 KB image inline"
}

measure_start() {
  local i port ms
  for ((i = 0; i < START_RUNS; i++)); do
    port=$(tool ports 1)
    viewer_cmd "$port"
    ms=$(launch start-viewer "http://127.0.0.1:$port$(thumb_path 20k)" "${VIEWER_CMD[@]}")
    echo "start proxy=viewer ms=$ms" | tee -a "$RECORDS" | sed 's/^/  /'
    stop_pidfile "$RUN/start-viewer.pid"
    port=$(tool ports 1)
    nginx_conf nginx-proxy.conf.in start-proxy "$port"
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

# ---- the run ----------------------------------------------------------------

echo "== setting up in $RUN"
tool images "$RUN/data"
mapfile -t PORTS < <(tool ports 3)
UPSTREAM_PORT=${PORTS[0]} PROXY_PORT=${PORTS[1]} VIEWER_PORT=${PORTS[2]}
nginx_conf nginx-upstream.conf.in upstream "$UPSTREAM_PORT"
nginx_conf nginx-proxy.conf.in proxy "$PROXY_PORT"
: >"$UPSTREAM_LOG"
launch_nginx upstream "http://127.0.0.1:$UPSTREAM_PORT/api/thumbnail/1/page/1/height/1" >/dev/null

echo "== start-up: exec to first served /thumb"
measure_start

viewer_cmd "$VIEWER_PORT"
VIEWER_START=$(launch viewer "http://127.0.0.1:$VIEWER_PORT$(thumb_path 20k)" "${VIEWER_CMD[@]}")
PROXY_START=$(launch_nginx proxy "http://127.0.0.1:$PROXY_PORT$(thumb_path 20k)")
echo "start proxy=viewer ms=$VIEWER_START" | tee -a "$RECORDS" | sed 's/^/  /'
echo "start proxy=nginx ms=$PROXY_START" | tee -a "$RECORDS" | sed 's/^/  /'
VIEWER_PID=$(<"$RUN/viewer.pid")
PROXY_PID=$(<"$RUN/proxy.pid")
grep -q "Tarvik Beleg-Viewer hört auf" "$RUN/viewer.log" || die "the viewer logged no start line"
mapfile -t PROXY_PIDS < <(process_tree "$PROXY_PID")

echo "== idle keep-alive connections"
idle viewer "$VIEWER_PORT" "$VIEWER_PID"
idle nginx "$PROXY_PORT" "${PROXY_PIDS[@]}"

check_answers

for size in "${SIZES[@]}"; do
  for conns in "${THUMB_CONNS[@]}"; do
    echo "== /thumb $size, $conns connections"
    load "thumb size=$size" viewer "http://127.0.0.1:$VIEWER_PORT$(thumb_path "$size")" "$conns" "$VIEWER_PID"
    mapfile -t PROXY_PIDS < <(process_tree "$PROXY_PID")
    load "thumb size=$size" nginx "http://127.0.0.1:$PROXY_PORT$(thumb_path "$size")" "$conns" "${PROXY_PIDS[@]}"
  done
done

# The same /thumb runs at equal parallelism: the viewer runs one event loop
# per CPU it may use, nginx here one worker. A second viewer limited to one
# CPU (taskset: the first one this harness may use) runs one loop; nginx is
# measured again right after it.
if command -v taskset >/dev/null; then
  ONE_LOOP_PORT=$(tool ports 1)
  ONE_CPU=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  viewer_cmd "$ONE_LOOP_PORT"
  launch viewer-one-loop "http://127.0.0.1:$ONE_LOOP_PORT$(thumb_path 20k)" \
    taskset -c "$ONE_CPU" "${VIEWER_CMD[@]}" >/dev/null
  for size in "${SIZES[@]}"; do
    echo "== /thumb $size, $ONE_LOOP_CONNS connections, the viewer on one CPU"
    load "thumb-one-loop size=$size" viewer "http://127.0.0.1:$ONE_LOOP_PORT$(thumb_path "$size")" \
      "$ONE_LOOP_CONNS" "$(<"$RUN/viewer-one-loop.pid")"
    mapfile -t PROXY_PIDS < <(process_tree "$PROXY_PID")
    load "thumb-one-loop size=$size" nginx "http://127.0.0.1:$PROXY_PORT$(thumb_path "$size")" \
      "$ONE_LOOP_CONNS" "${PROXY_PIDS[@]}"
  done
  stop_pidfile "$RUN/viewer-one-loop.pid"
fi

for conns in "${PAGE_CONNS[@]}"; do
  echo "== viewer page with the 300 KB image, $conns connections"
  load page viewer "http://127.0.0.1:$VIEWER_PORT$PAGE_PATH" "$conns" "$VIEWER_PID"
done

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

# The version the programs were built with (cmd/viewer/version.h), as the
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
grep -q '^| 20 KB | ' "$OUT" && grep -q '^## Targets' "$OUT" || die "no result table in $OUT"
echo "== written to $OUT"
