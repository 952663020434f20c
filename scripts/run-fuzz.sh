#!/usr/bin/env bash
# Runs every fuzz target of a VELTO_FUZZ build for SECONDS each, on its seed corpus in
# tests/fuzz/corpus/<name> plus what earlier runs found (kept in BUILD_DIR/corpus/<name>), and
# prints each target's figures. A crash or a broken property fails the run; the input that did it
# is kept in BUILD_DIR/findings/ (add it to the seed corpus once the fault is mended).
set -uo pipefail
build_dir=${1:?usage: run-fuzz.sh BUILD_DIR SECONDS}
seconds=${2:?usage: run-fuzz.sh BUILD_DIR SECONDS}
root="$(cd "$(dirname "$0")/.." && pwd)"
seeds="$root/tests/fuzz/corpus"
mkdir -p "$build_dir/findings"

failed=()
printf '%-20s %12s %8s %8s %8s %s\n' target runs cov ft corpus result > "$build_dir/fuzz-figures.txt"
for fuzzer in "$build_dir"/tests/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer"); name=${name#fuzz_}
  corpus="$build_dir/corpus/$name"
  mkdir -p "$corpus"
  log="$build_dir/fuzz-$name.log"
  echo "fuzzing $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$build_dir/findings/$name-" "$corpus" "$seeds/$name" > "$log" 2>&1
  status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(echo "$last" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*')
  ft=$(echo "$last" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*')
  corp=$(echo "$last" | grep -o 'corp: [0-9]*' | grep -o '[0-9]*')
  result=ok
  if [ "$status" -ne 0 ]; then result="FAILED (see $log)"; failed+=("$name"); fi
  printf '%-20s %12s %8s %8s %8s %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result" \
    >> "$build_dir/fuzz-figures.txt"
done
cat "$build_dir/fuzz-figures.txt"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
