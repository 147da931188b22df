# Runs a build tree's tests with ctest and decides what a failure means (sourced by
# scripts/test.sh; tests/runner checks it).
#
#   . scripts/lib/ctest_run.sh
#   qv_ctest build/test --output-on-failure --timeout 300 -j 8 -R cmd_test
#   for note in "${qv_ctest_reruns[@]}"; do echo "$note"; done
#
# LeakSanitizer's check at a test program's exit can crash while it scans a thread that
# is ending ("Tracer caught signal"), after every test of the program passed. Such a
# program, and only such a one, runs once more and its second run counts; each one is
# named, with the reason, on standard error and in qv_ctest_reruns. Any other failure
# fails the call: a test that crashes, times out or ends inside a test leaves no summary
# of passed tests behind (ctest_verdicts.py decides, test by test, from each one's own
# output).
qv_ctest_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
qv_ctest_reruns=()

# The names as one anchored ctest regular expression.
qv_ctest_regex() {  # name...
  local n out=""
  for n in "$@"; do
    out+="${out:+|}$(printf '%s' "$n" | sed 's/[][\.*^$+?(){}|/]/\\&/g')"
  done
  printf '^(%s)$' "$out"
}

# Returns 0 when every test passed, at the latest in its second run.
qv_ctest() {  # build_dir ctest_args...
  local build=$1
  shift
  local out="$build/ctest-output.txt" junit="$build/ctest-junit.xml" status verdicts
  rm -f "$junit"
  # The caller's shell options come back on return.
  local -
  set +e -o pipefail
  # Failed tests' output is cut in its middle, so that both its start and the summary
  # at its end are kept.
  (cd "$build" && ctest --output-junit "$junit" --test-output-size-failed 1048576 \
    --test-output-truncation middle "$@") 2>&1 | tee "$out"
  status=$?
  [ "$status" -eq 0 ] && return 0

  if ! verdicts=$(python3 "$qv_ctest_lib/ctest_verdicts.py" "$out" "$junit"); then
    echo "test: the failed tests could not be sorted out; none runs again" >&2
    return 1
  fi
  if [ -z "$verdicts" ]; then
    echo "test: ctest failed (status $status) without a failed test to name" >&2
    return 1
  fi
  local verdict name why again=() failed=0
  while IFS=$'\t' read -r verdict name why; do
    if [ "$verdict" = rerun ]; then
      again+=("$name")
      qv_ctest_reruns+=("$name: $why")
      echo "test: $name runs again: $why" >&2
    else
      failed=1
      echo "test: $name failed: $why" >&2
    fi
  done <<<"$verdicts"
  if [ ${#again[@]} -gt 0 ]; then
    if ! (cd "$build" && ctest "$@" -R "$(qv_ctest_regex "${again[@]}")") 2>&1; then
      echo "test: failed again: ${again[*]}" >&2
      failed=1
    fi
  fi
  return "$failed"
}
