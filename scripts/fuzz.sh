#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang and libFuzzer (plus AddressSanitizer and
# UndefinedBehaviorSanitizer) into build/fuzz and runs each for the given number of
# seconds (default 300), one after another. QV_JOBS sets the build's parallel jobs (6).
#
#   scripts/fuzz.sh [seconds] [target...]     # targets: folder names under fuzz/corpus
#
# New inputs go to build/fuzz/corpus/<target>; the seeds in fuzz/corpus stay as they are.
# A crash leaves its input in build/fuzz/artifacts/<target>/: fix the fault, then copy the
# input into fuzz/corpus/<target>/ so the replay test keeps checking it. Ends with one line
# per target (executions, crashes) and fails when any target crashed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
shift || true
"$root/scripts/setup.sh" --fuzz
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DQV_SANITIZE=ON -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${QV_JOBS:-6}" --target qv_fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Stack traces with function names and lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null 2>&1; then export ASAN_SYMBOLIZER_PATH="$(command -v "$s")"; break; fi
  done
fi
summary=()
failed=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  echo "fuzz: $t for ${seconds}s (log: $log)" >&2
  rc=0
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  crashes=$(find "$artifacts" -type f | wc -l)
  summary+=("$t: ${execs:-?} executions, $crashes crash inputs in $artifacts, exit $rc")
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then failed=1; fi
done
printf '%s\n' "${summary[@]}" >&2
exit "$failed"
