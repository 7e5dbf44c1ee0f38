#!/usr/bin/env bash
# Builds the libFuzzer targets in build/fuzz (clang, ASan+UBSan) and runs each for SECONDS on
# a copy of its seed corpus, PARALLEL at a time. Fails when any target finds a crash, a leak, a
# timeout or runs out of memory; the input that did it is kept in build/fuzz/run/<target>/.
#   fuzz/run.sh [SECONDS=60] [PARALLEL=1] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-60}
PARALLEL=${2:-1}
shift $(($# > 2 ? 2 : $#))
TARGETS=("$@")
if ((${#TARGETS[@]} == 0)); then
  TARGETS=(relay_frame discovery_item discovery_response knx_codec token_claims local_api
           bridge_request)
fi
BUILD=build/fuzz
RUN=$BUILD/run

if [[ ! -f $BUILD/build.ninja ]]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B $BUILD -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOVRA_FUZZ=ON -DTOVRA_BUILD_FRONTEND=OFF >/dev/null
fi
cmake --build $BUILD -j "${JOBS:-2}" --target "${TARGETS[@]/#/fuzz_}"

# HTTP requests need room for the header limit (8 KiB) and the local API's body limit.
max_len() {
  case $1 in
    local_api | bridge_request) echo 16384 ;;
    discovery_item | relay_frame) echo 4096 ;;
    *) echo 1024 ;;
  esac
}

run_one() {
  local target=$1 dir=$RUN/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  cp fuzz/corpus/"$target"/* "$dir/corpus/"
  local args=(-max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048
              -max_len="$(max_len "$target")" -print_final_stats=1 -artifact_prefix="$dir/")
  [[ -f fuzz/$target.dict ]] && args+=(-dict="fuzz/$target.dict")
  local rc=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "$BUILD/fuzz/$target" "${args[@]}" "$dir/corpus" >"$dir.log" 2>&1 || rc=$?
  echo "$rc" >"$dir.rc"
}

pending=("${TARGETS[@]}")
while ((${#pending[@]} > 0)); do
  batch=("${pending[@]:0:PARALLEL}")
  pending=("${pending[@]:PARALLEL}")
  for target in "${batch[@]}"; do run_one "$target" & done
  wait
done

failed=0
printf '%-20s %14s %10s %8s\n' target executions per-second result
for target in "${TARGETS[@]}"; do
  rc=$(cat "$RUN/$target.rc")
  execs=$(grep 'stat::number_of_executed_units:' "$RUN/$target.log" | tail -1 |
          awk '{print $2}')
  rate=$(grep 'stat::average_exec_per_sec:' "$RUN/$target.log" | tail -1 |
         awk '{print $2}')
  result=ok
  if [[ $rc != 0 ]]; then
    result=FAILED
    failed=1
  fi
  printf '%-20s %14s %10s %8s\n' "$target" "${execs:-?}" "${rate:-?}" "$result"
done
if ((failed)); then
  for target in "${TARGETS[@]}"; do
    [[ $(cat "$RUN/$target.rc") == 0 ]] && continue
    echo "--- $target ($RUN/$target.log):"
    grep -m1 -A30 -E 'ERROR: |runtime error|SUMMARY' "$RUN/$target.log" || tail -30 "$RUN/$target.log"
    ls "$RUN/$target"/crash-* "$RUN/$target"/leak-* "$RUN/$target"/timeout-* \
      "$RUN/$target"/oom-* 2>/dev/null || true
  done
  exit 1
fi
