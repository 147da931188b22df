#!/usr/bin/env bash
# Sets up, builds and runs the tests in the three configurations CI checks, one after the
# other:
#   release   the build users get, as scripts/run.sh makes it (Release, the lean link):
#             the tests that run the program itself, in the tree run.sh uses (build/release);
#   sanitize  Debug with AddressSanitizer and UndefinedBehaviorSanitizer, the packages
#             linked as shared libraries: every test (build/test);
#   clang     no tests: src/ and fuzz/ compile with clang 16, with its warnings about
#             views and references that outlive what they point at as errors
#             (scripts/check-dangling.sh --ci; build/clang).
#
#   scripts/test.sh                                          # all three, as CI runs them
#   QV_TEST_CONFIGS=sanitize scripts/test.sh -R cmd_test     # one; the rest goes to ctest
#
# QV_JOBS sets the build's and ctest's parallel jobs (default: the number of CPUs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
jobs=${QV_JOBS:-$(nproc)}
configs=${QV_TEST_CONFIGS:-release sanitize clang}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
for config in $configs; do
  case $config in
    release)
      build="$root/build/release"  # scripts/run.sh builds the program here too
      flags=(-DCMAKE_BUILD_TYPE=Release -DQV_SHARED_PACKAGES=OFF -DQV_TESTS=program) ;;
    sanitize)
      build="$root/build/test"
      flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_SHARED_PACKAGES=ON -DQV_TESTS=all) ;;
    clang)
      echo "test: clang check" >&2
      QV_JOBS=$jobs "$root/scripts/check-dangling.sh" --ci || failed+=("$config")
      continue ;;
    *) echo "test: unknown configuration '$config' (release, sanitize, clang)" >&2; exit 2 ;;
  esac
  echo "test: $config build in $build" >&2
  cmake -S "$root" -B "$build" -G Ninja "${flags[@]}" -DQV_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  echo "test: $config tests" >&2
  # A test that hangs fails after five minutes instead of stalling the run.
  if ! (cd "$build" && ctest --output-on-failure --timeout 300 -j "$jobs" "$@"); then
    failed+=("$config")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "test: failures in ${failed[*]}" >&2
  exit 1
fi
