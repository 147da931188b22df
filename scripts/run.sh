#!/usr/bin/env bash
# Sets up, builds (Release, the lean link: the build users get) and runs quorvane with the
# given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_SHARED_PACKAGES=OFF -DQV_UNITY_BUILD=OFF -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" >&2
if [ -x "$build/src/cmd/quorvane" ]; then
  exec "$build/src/cmd/quorvane" "$@"
fi
echo "quorvane: the libraries are built; the command line is not part of this build yet." >&2
