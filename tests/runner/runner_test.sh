#!/usr/bin/env bash
# The test runner's verdicts (scripts/lib/ctest_run.sh, as scripts/test.sh uses it) on
# small ctest trees whose tests are runner_fixture ending in the ways a sanitized
# program can:
#   - a leak-check crash at exit after every test passed, beside a test that ends in an
#     AddressSanitizer report: the run fails and names the report; the crash alone runs
#     again, is listed, and the run passes once the second run does;
#   - a crash at exit that comes back in the second run fails the run;
#   - everything else fails at once, with its reason, and nothing runs again.
# QV_RUNNER_FIXTURE names the fixture program, QV_CTEST the ctest to use.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fixture=${QV_RUNNER_FIXTURE:?the runner fixture program}
if [ -n "${QV_CTEST:-}" ]; then PATH="$(dirname "$QV_CTEST"):$PATH"; fi
. "$root/scripts/lib/ctest_run.sh"
tmp=$(mktemp -d)
trap '[ -n "${QV_KEEP:-}" ] || rm -rf "$tmp"' EXIT

fail() {
  echo "runner_test: FAILED: $*" >&2
  [ -f "${log:-}" ] && { echo "--- the run's output" >&2; cat "$log" >&2; }
  exit 1
}

# One run of the runner over a tree of tests, each given as name:mode. The run's output
# lands in $log, its status in $status, its reruns in qv_ctest_reruns.
run() {  # case name:mode...
  local dir="$tmp/$1" t
  shift
  mkdir -p "$dir"
  for t in "$@"; do
    printf 'add_test(%s "%s" "%s" "%s/crashed-once" "--gtest_brief=1")\n' "${t%%:*}" "$fixture" "${t#*:}" "$dir" >>"$dir/CTestTestfile.cmake"
  done
  log="$dir/log"
  qv_ctest_reruns=()
  status=0
  qv_ctest "$dir" --output-on-failure -j 2 >"$log" 2>&1 || status=$?
}
has() { grep -qF -- "$1" "$log"; }

# A crash at exit beside an AddressSanitizer report.
run both crash:tracer-crash-once uaf:asan-report
[ "$status" -ne 0 ] || fail "a run with an AddressSanitizer report passed"
has "test: uaf failed: a sanitizer report: ==4242==ERROR: AddressSanitizer: heap-use-after-free" ||
  fail "the report is not named"
has "test: crash runs again: every test passed, then the leak check crashed at exit" ||
  fail "the crash at exit was not run again"
has "test: uaf runs again" && fail "the test with the report ran again"

# The crash at exit alone: run again, listed, and then passed.
run alone crash:tracer-crash-once ok:pass
[ "$status" -eq 0 ] || fail "a crash at exit after every test passed failed the run although its second run passed"
[ "${qv_ctest_reruns[*]}" = "crash: every test passed, then the leak check crashed at exit" ] ||
  fail "the reruns listed are: ${qv_ctest_reruns[*]}"
has "test: ok runs again" && fail "a test that passed ran again"

# A crash at exit every time fails.
run twice crash:tracer-crash
[ "$status" -ne 0 ] || fail "a crash at exit in both runs passed"
has "test: failed again: crash" || fail "the second crash is not named"

# Every other failure: at once, with its reason.
cases=(
  "failed-then-tracer|test: t failed: a test failed: [  FAILED  ] RunnerFixture.EndsAsTold"
  "abort|test: t failed: ended by "
)
for c in "${cases[@]}"; do
  mode=${c%%|*} want=${c#*|}
  run "$mode" "t:$mode"
  [ "$status" -ne 0 ] || fail "$mode: the run passed"
  has "$want" || fail "$mode: no \"$want\""
  [ ${#qv_ctest_reruns[@]} -eq 0 ] || fail "$mode: ran again"
done
# A test that is no GoogleTest program shows no summary of passed tests.
dir="$tmp/shell"
mkdir -p "$dir"
echo 'add_test(sh "/bin/sh" "-c" "echo LeakSanitizer has encountered a fatal error; exit 1")' >"$dir/CTestTestfile.cmake"
log="$dir/log" status=0
qv_ctest "$dir" >"$log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a failed shell test passed"
has "test: sh failed: exited with an error before the summary of its tests" || fail "the shell test's reason is missing"

echo "runner_test: reruns only a crash at exit after every test passed, and lists it" >&2
