#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build directory of their own and runs them.
#
#   scripts/fuzz.sh --ci          every target 24 s, one after the other (the CI run)
#   scripts/fuzz.sh --minutes N   every target N minutes, all at once
#   scripts/fuzz.sh ... TARGET..  only these targets (json_reader feature_fields division http_request
#                                 chunked_body)
#
# Inputs the fuzzer finds worth keeping go to <build>/fuzz-corpus/<target>; the
# seeds in tests/fuzz/corpus and the kept crashing inputs in
# tests/fuzz/regressions are read but never written. A crash leaves its input
# in <build>/fuzz-artifacts/<target>/ and makes the script fail.
# ZUVKY_FUZZ_BUILD_DIR overrides the build directory (default build-fuzz).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZUVKY_FUZZ_BUILD_DIR:-$repo/build-fuzz}"

ci_seconds=24  # five targets in two minutes
seconds=$ci_seconds
parallel=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) seconds=$ci_seconds; parallel=0 ;;
    --minutes) seconds=$(( $2 * 60 )); parallel=1; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[ ${#targets[@]} -gt 0 ] || targets=(json_reader feature_fields division http_request chunked_body)

# -fsanitize=function is left out: clang 14 cannot emit it for coroutines
# ("Cannot represent a difference across sections").
sanitizers="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined"
flags="$sanitizers -fsanitize=fuzzer-no-link -fno-omit-frame-pointer"
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZUVKY_FUZZ=ON -DZUVKY_BUILD_BENCH=OFF "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz"); done
cmake --build "$build" -j "$(nproc)" --target "${build_targets[@]}"

# Bodies up to 64 KiB let the JSON reader see pieces larger than its parser's buffer.
declare -A max_len=([json_reader]=65536 [feature_fields]=4096 [division]=4096 [http_request]=16384 [chunked_body]=4096)
declare -A dict=([json_reader]=json.dict [http_request]=http.dict)

# No fake stacks for use after return: frames that an exception unwinds are
# not given back at once, and with an exception on most inputs (every refused
# body, every malformed JSON) the fake stack fills and each call searches it:
# the JSON target ran ten times slower for it.
export ASAN_OPTIONS="abort_on_error=1:detect_stack_use_after_return=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"

run_target() {
  local t="$1" log="$2"
  local work="$build/fuzz-corpus/$t" artifacts="$build/fuzz-artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  local args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len="${max_len[$t]}"
              -print_final_stats=1 -artifact_prefix="$artifacts")
  [ -n "${dict[$t]:-}" ] && args+=(-dict="$repo/tests/fuzz/${dict[$t]}")
  local corpora=("$work" "$repo/tests/fuzz/corpus/$t")
  [ -d "$repo/tests/fuzz/regressions/$t" ] && corpora+=("$repo/tests/fuzz/regressions/$t")
  "$build/tests/fuzz/${t}_fuzz" "${args[@]}" "${corpora[@]}" >"$log" 2>&1
}

mkdir -p "$build/fuzz-logs"
failed=()
if [ "$parallel" -eq 1 ]; then
  declare -A pids
  for t in "${targets[@]}"; do
    run_target "$t" "$build/fuzz-logs/$t.log" & pids[$t]=$!
  done
  for t in "${targets[@]}"; do wait "${pids[$t]}" || failed+=("$t"); done
else
  for t in "${targets[@]}"; do
    echo "fuzzing $t for $seconds s"
    run_target "$t" "$build/fuzz-logs/$t.log" || failed+=("$t")
  done
fi

for t in "${targets[@]}"; do
  stats=$(grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$build/fuzz-logs/$t.log" | tr '\n' ' ')
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' "$build/fuzz-logs/$t.log" | tail -1)
  echo "$t: $cov $stats"
done
if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "---- $t failed; its log ends:" >&2
    tail -n 60 "$build/fuzz-logs/$t.log" >&2
    echo "inputs: $(ls "$build/fuzz-artifacts/$t/" 2>/dev/null | tr '\n' ' ')" >&2
    echo "keep a crashing input as tests/fuzz/regressions/$t/<name> once it is understood" >&2
  done
  exit 1
fi
