#!/usr/bin/env bash
# The sanitizer and fuzzing runs, each in a build directory of its own.
#   scripts/sanitize.sh asan         every C++ test and the fuzz corpus replays
#                                    under AddressSanitizer + UBSan (build-asan)
#   scripts/sanitize.sh fuzz-replay  only the corpus replays, in build-asan
#   scripts/sanitize.sh tsan         the concurrency tests under ThreadSanitizer
#                                    (build-tsan, only the programs they need)
#   scripts/sanitize.sh fuzz         every libFuzzer target for FUZZ_SECONDS
#                                    (default 60) with clang (build-fuzz)
# JOBS limits parallel compilation (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
jobs=${JOBS:-$(nproc)}
root=$(pwd)

# Every report ends the process that made it, so that a test fails on it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt}

# Sanitizer builds compile at -O1 with line tables only: their compile time
# counts against CI, and -O1 with line tables is what the sanitizers'
# reports need.
configure() {  # dir, cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1" "$@" >/dev/null
}

# The test programs that the concurrency label runs, and what they start.
concurrency_targets=(
  tarvik-viewer tarvik-demo-dms
  client_transport_test transport_test search_test view_handler_test server_test
  substitute_dms_test fault_load_test ops_test dms_stats_test answer_bounds_test viewer_budget_test
  connection_limits_test runtime_test session_test restart_test
)

# The fuzz targets as fuzz/CMakeLists.txt defines them, from the build
# directory it was configured into.
fuzz_targets_of() {  # dir
  mapfile -t fuzz_targets <"$1/fuzz/targets.txt"
}

case "$mode" in
  asan)
    configure build-asan -DSANITIZE=address,undefined -DTARVIK_FUZZ_REPLAY=ON
    cmake --build build-asan -j "$jobs"
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
    ;;
  fuzz-replay)
    configure build-asan -DSANITIZE=address,undefined -DTARVIK_FUZZ_REPLAY=ON
    fuzz_targets_of build-asan
    cmake --build build-asan -j "$jobs" --target "${fuzz_targets[@]/#/replay_}"
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -L fuzz-replay
    ;;
  tsan)
    configure build-tsan -DSANITIZE=thread -DTARVIK_FUZZ_REPLAY=OFF
    cmake --build build-tsan -j "$jobs" --target "${concurrency_targets[@]}"
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L concurrency
    ;;
  fuzz)
    seconds=${FUZZ_SECONDS:-60}
    cxx=$(command -v clang++-16 || command -v clang++ || true)
    if [[ -z $cxx ]]; then
      echo "sanitize.sh: clang is missing; run scripts/install-deps.sh --fuzz" >&2
      exit 1
    fi
    CXX=$cxx configure build-fuzz -DTARVIK_FUZZ=ON -DTARVIK_TESTS=OFF -DSANITIZE=address,undefined
    fuzz_targets_of build-fuzz
    cmake --build build-fuzz -j "$jobs" --target "${fuzz_targets[@]/#/fuzz_}"
    # New inputs go to a scratch corpus; the committed seeds stay as they are.
    # Findings are written to build-fuzz/findings/<target>/.
    failed=0
    for name in "${fuzz_targets[@]}"; do
      scratch=build-fuzz/corpus/$name
      findings=build-fuzz/findings/$name
      mkdir -p "$scratch" "$findings"
      log=build-fuzz/fuzz-$name.log
      echo "fuzz: $name for ${seconds}s"
      if ! build-fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -max_len=65600 -timeout=30 \
          -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/" \
          "$scratch" "fuzz/corpus/$name" >"$log" 2>&1; then
        failed=1
      fi
      runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
      found=$(find "$findings" -type f | wc -l)
      echo "fuzz: $name: $runs executions, $found findings (log: $log)"
    done
    exit $failed
    ;;
  *)
    echo "usage: scripts/sanitize.sh asan|fuzz-replay|tsan|fuzz" >&2
    exit 2
    ;;
esac
