#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, one after the
# other, and prints each one's executions per second.
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# Each target starts from its seeds in fuzz/corpus/<target> and from the
# inputs it found in earlier runs, kept in BUILD_DIR/fuzz-work/<target>/corpus
# (the first corpus directory, the only one libFuzzer writes to), so the seeds
# in the repository stay as they are. A crash, a leak, a sanitizer report or a
# failed property ends that target's run; its input is left in
# BUILD_DIR/fuzz-work/<target>/ and the script exits non-zero once every
# target has run. Needs no network.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [TARGET...]" >&2
  exit 2
fi
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(ws_frames protocol base64 args protocol_path)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
summary=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/fuzz_$target"
  seeds="$here/corpus/$target"
  work="$build/fuzz-work/$target"
  if [ ! -x "$binary" ] || [ ! -d "$seeds" ]; then
    echo "error: no target $target (expected $binary and $seeds)" >&2
    failed+=("$target")
    continue
  fi
  mkdir -p "$work/corpus"
  dict=()
  case "$target" in
    protocol | args | protocol_path) dict=(-dict="$here/dict/wire.dict") ;;
  esac
  echo "== fuzz_$target: ${seconds}s"
  log="$work/last-run.log"
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$work/" "${dict[@]}" "$work/corpus" "$seeds" >"$log" 2>&1
  status=$?
  grep -E '^(INFO: seed corpus|#[0-9]+ +DONE)' "$log" || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  if [ $status -ne 0 ]; then
    echo "fuzz_$target FAILED (status $status); the end of its log ($log):"
    tail -n 60 "$log"
    failed+=("$target")
    summary+=("fuzz_$target: FAILED after ${runs:-?} runs")
  else
    summary+=("fuzz_$target: ${runs:-?} runs in ${seconds}s, ${rate:-?} exec/s, corpus $(ls "$work/corpus" | wc -l) found + $(ls "$seeds" | wc -l) seeds")
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
