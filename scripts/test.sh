#!/usr/bin/env bash
# Sets up, builds and runs the tests in the two configurations CI checks, one after the
# other:
#   release   the build users get, as scripts/run.sh makes it (GCC, Release, the lean
#             link): the tests that run the program itself, in the tree run.sh uses
#             (build/release);
#   sanitize  clang 16, Debug with AddressSanitizer and UndefinedBehaviorSanitizer, the
#             packages linked as shared libraries: every test (build/test). Its warnings
#             are errors, among them clang's about views and references that outlive what
#             they point at, so it also keeps the tree compiling with clang.
# (scripts/check-dangling.sh adds clang-tidy's lifetime checks; it is not part of CI.)
#
#   scripts/test.sh                                          # both, as CI runs them
#   QV_TEST_CONFIGS=sanitize scripts/test.sh -R cmd_test     # one; the rest goes to ctest
#
# QV_JOBS sets the build's and ctest's parallel jobs (default: the number of CPUs).
# QV_ALLOW_SKIP=1 lets a scenario whose outside tool is missing (the UI's live mode
# without the npm Bot API emulator) be skipped instead of failed, for a partial
# developer tree; the skipped scenarios are listed at the end. CI never sets it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
jobs=${QV_JOBS:-$(nproc)}
configs=${QV_TEST_CONFIGS:-release sanitize}

# intercept_tls_get_addr=0: the leak check's scan of threads' dynamic thread-local
# blocks, which it learns of through __tls_get_addr, can read a block a thread is
# freeing as it ends, and the check then crashes at the program's exit ("Tracer caught
# signal 11"; about one run in five of a threaded test program under load). Without it
# the static thread-local area, stacks and registers are still scanned.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# clang's sanitizer runtime names functions and lines through llvm-symbolizer.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null 2>&1; then export ASAN_SYMBOLIZER_PATH=$(command -v "$s"); break; fi
  done
fi

. "$root/scripts/lib/ctest_run.sh"
# Scenarios a developer's partial tree left out with QV_ALLOW_SKIP=1 note themselves
# here, one line each; CI sets no QV_ALLOW_SKIP, and a missing tool fails them.
export QV_SKIP_LOG
QV_SKIP_LOG=$(mktemp)
trap 'rm -f "$QV_SKIP_LOG"' EXIT

failed=()
reruns=()
for config in $configs; do
  case $config in
    release)
      build="$root/build/release"  # scripts/run.sh builds the program here too
      flags=(-DCMAKE_BUILD_TYPE=Release -DQV_SHARED_PACKAGES=OFF -DQV_TESTS=program -DQV_UNITY_BUILD=OFF) ;;
    sanitize)
      build="$root/build/test"
      # clang compiles these files in about half GCC's time, and its sanitized tests run
      # faster too.
      # Line tables are all the sanitizers' reports need.
      # A package's files compile together (QV_UNITY_BUILD): a cold build in less time.
      flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_SHARED_PACKAGES=ON -DQV_TESTS=all -DQV_UNITY_BUILD=ON
             -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
             -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only)
      # A tree configured with another compiler is configured afresh.
      if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' "$build/CMakeCache.txt"; then
        rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
      fi ;;
    *) echo "test: unknown configuration '$config' (release, sanitize)" >&2; exit 2 ;;
  esac
  echo "test: $config build in $build" >&2
  cmake -S "$root" -B "$build" -G Ninja "${flags[@]}" -DQV_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  echo "test: $config tests" >&2
  # A test that hangs fails after five minutes instead of stalling the run. Twice as
  # many tests as CPUs: many of them spend their time waiting on the programs they run.
  # A program whose leak check crashed at exit after all its tests passed runs once more
  # (scripts/lib/ctest_run.sh); every other failure stands.
  reruns_before=${#qv_ctest_reruns[@]}
  qv_ctest "$build" --output-on-failure --timeout 300 -j "$((2 * jobs))" "$@" || failed+=("$config")
  for note in "${qv_ctest_reruns[@]:$reruns_before}"; do reruns+=("$config: $note"); done
done
# What ran twice and what was left out is said last, where the run's verdict is read.
for note in "${reruns[@]}"; do echo "test: ran again after the leak check crashed: $note" >&2; done
if [ -s "$QV_SKIP_LOG" ]; then
  while IFS= read -r note; do echo "test: skipped (QV_ALLOW_SKIP=1): $note" >&2; done <"$QV_SKIP_LOG"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "test: failures in ${failed[*]}" >&2
  exit 1
fi
