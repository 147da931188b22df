#!/usr/bin/env bash
# Installs what the build needs on Debian 12. Idempotent: apt runs only when a package
# is missing, npm only when the lock file changed. clang 16 (the first whose C++23
# support reads GCC 12's standard library headers) builds the sanitized test tree; with
# --fuzz it also installs clang-tidy for scripts/check-dangling.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz=0
[ "${1:-}" = "--fuzz" ] && fuzz=1

packages=(build-essential cmake ninja-build ccache pkg-config git
  nlohmann-json3-dev libyaml-cpp-dev libre2-dev libpcre2-dev libcurl4-openssl-dev
  libboost1.81-dev libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev libssl-dev uuid-dev
  libcli11-dev libfmt-dev libmd4c-dev libutf8proc-dev libgtest-dev libgmock-dev libbenchmark-dev
  clangd zlib1g-dev chromium tmux poppler-utils tesseract-ocr tesseract-ocr-eng ffmpeg espeak-ng
  golang-go golang-github-hashicorp-yamux-dev golang-github-gorilla-websocket-dev
  clang-16 libclang-rt-16-dev bubblewrap)
# npm only fetches the pinned sources; an npm that came with another Node build will do
# (Debian's npm package conflicts with such builds).
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
[ "$fuzz" -eq 1 ] && packages+=(clang-tidy-16)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "setup: installing ${missing[*]}" >&2
  $sudo_cmd apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

npm_dir="$root/third_party/npm"
if [ -f "$npm_dir/package-lock.json" ]; then
  stamp="$npm_dir/node_modules/.qv-lock-sha"
  want=$(sha256sum "$npm_dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "setup: npm ci in third_party/npm" >&2
    (cd "$npm_dir" && npm ci --no-audit --no-fund >&2)
    echo "$want" > "$stamp"
  fi
fi
