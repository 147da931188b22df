#!/usr/bin/env bash
# End to end on this machine, no network: a loopback model service scripted to call
# write_file and then answer, a throw-away HOME (file edits approved in the settings)
# and workspace, then
#   1. `quorvane daemon start` (on a free port) and `quorvane run "<task>"`,
#   2. the same task over `quorvane --stdio` pipes.
# Each checks that the file was written and the answer came back, and exits non-zero
# otherwise. QV_BIN and QV_MOCK name prebuilt binaries; without them the test build
# (build/test) is built first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${QV_BIN:-}" ] || [ -z "${QV_MOCK:-}" ]; then
  "$root/scripts/setup.sh"
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  build="$root/build/test"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target quorvane qv_mock_provider >&2
  QV_BIN="$build/src/cmd/quorvane"
  QV_MOCK="$build/tests/support/qv_mock_provider"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-demo.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
[ -n "${QV_DEMO_KEEP:-}" ] && trap - EXIT

fail() {
  echo "demo: FAILED: $*" >&2
  for f in "$tmp"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }; done
  exit 1
}

wait_for_file() {  # path, seconds
  for _ in $(seq 1 $(($2 * 10))); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

# The model's two turns: a write_file call, then the answer (chunks of the chat
# completions stream; "[DONE]" ends each).
write_script() {  # file
  cat >"$1" <<'EOF'
[
  [
    {"id":"r1","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"write_file","arguments":"{\"path\":\"hello.txt\",\"content\":\"hello from the agent\\n\"}"}}]}}]},
    {"id":"r1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]},
    "[DONE]"
  ],
  [
    {"id":"r2","choices":[{"index":0,"delta":{"content":"I wrote hello.txt for you."}}]},
    {"id":"r2","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]},
    "[DONE]"
  ]
]
EOF
}

start_mock() {  # name
  write_script "$tmp/$1.json"
  "$QV_MOCK" --script "$tmp/$1.json" --port-file "$tmp/$1.port" --log "$tmp/$1-requests.jsonl" \
    2>"$tmp/$1-mock.log" &
  pids+=($!)
  wait_for_file "$tmp/$1.port" 20 || fail "the mock model service did not start"
}

# A workspace and a HOME whose settings pick the loopback model and approve edits.
setup_home() {  # name
  local home="$tmp/$1-home" ws="$tmp/$1-ws" port
  port=$(cat "$tmp/$1.port")
  mkdir -p "$home/.quorvane" "$ws/config"
  cat >"$ws/config/providers.yaml" <<EOF
default_provider: openai
providers:
  openai:
    enabled: true
    key: \${OPENAI_API_KEY}
    base_url: http://127.0.0.1:$port/v1
    models:
      - id: mock-model
        supports_tools: true
EOF
  cat >"$home/.quorvane/settings.json" <<EOF
{
  "provider": {"provider": "openai", "model": "mock-model"},
  "auto_approval": {"enabled": true, "edit_files": true, "read_files": true}
}
EOF
}

run_env() {  # name, command... (in a subshell: it becomes the command, so signals reach it)
  local name=$1
  shift
  exec env HOME="$tmp/$name-home" OPENAI_API_KEY=sk-demo QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1 \
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" "$@"
}

check_result() {  # name, output file
  local ws="$tmp/$1-ws"
  [ -f "$ws/hello.txt" ] || fail "$1: hello.txt was not written"
  grep -q "hello from the agent" "$ws/hello.txt" || fail "$1: hello.txt holds the wrong text"
  grep -q "I wrote hello.txt for you." "$2" || fail "$1: the answer did not come back"
  grep -q '"authorization":"Bearer sk-demo"' "$tmp/$1-requests.jsonl" || fail "$1: the key did not reach the model"
  echo "demo: $1: hello.txt written, answer streamed" >&2
}

# ---- 1. daemon and `run`
start_mock daemon
setup_home daemon
# The daemon serves a port the system picks (--port 0), so a daemon of yours on the
# default port 5555, or anything else listening, is left alone; `run` is pointed at it.
(cd "$tmp/daemon-ws" && run_env daemon "$QV_BIN" daemon start --port 0) 2>"$tmp/daemon.log" &
daemon_pid=$!
pids+=($daemon_pid)
for _ in $(seq 1 200); do
  grep -q "Listening on" "$tmp/daemon.log" 2>/dev/null && break
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended early"
  sleep 0.1
done
port=$(sed -n 's/.*Listening on :\([0-9]*\).*/\1/p' "$tmp/daemon.log" | head -n 1)
[ -n "$port" ] || fail "the daemon did not start listening"
(cd "$tmp/daemon-ws" && run_env daemon "$QV_BIN" run -s "127.0.0.1:$port" "write hello.txt") \
  >"$tmp/daemon-run.out" 2>"$tmp/daemon-run.log" || fail "quorvane run failed"
check_result daemon "$tmp/daemon-run.out"
echo "demo: what \`quorvane run\` printed:" >&2
sed 's/^/  | /' "$tmp/daemon-run.out" >&2
kill -INT "$daemon_pid"
wait "$daemon_pid" || fail "the daemon did not end cleanly on an interrupt"
[ ! -e "$tmp/daemon-home/.quorvane/core.pid" ] || fail "the daemon left core.pid behind"

# ---- 2. the stdio sidecar
start_mock sidecar
setup_home sidecar
fifo="$tmp/sidecar.in"
mkfifo "$fifo"
(cd "$tmp/sidecar-ws" && run_env sidecar "$QV_BIN" --stdio <"$fifo" >"$tmp/sidecar.out" 2>"$tmp/sidecar.log") &
sidecar_pid=$!
pids+=($sidecar_pid)
exec 3>"$fifo"
wait_for_file "$tmp/sidecar.out" 20 || fail "the sidecar sent nothing"
head -n 1 "$tmp/sidecar.out" | grep -q '"type":"ready"' || fail "the sidecar's first line is not ready"
echo '{"id":1,"type":"create_session","payload":{"session_id":"demo"}}' >&3
# Each line is handled on a task of its own: the chat goes once the session exists.
for _ in $(seq 1 100); do
  grep -q '"id":1,"type":"session_created"' "$tmp/sidecar.out" && break
  sleep 0.1
done
echo '{"id":2,"type":"chat_message","payload":{"content":"write hello.txt","session_id":"demo"}}' >&3
for _ in $(seq 1 300); do
  grep -q '"id":2,"type":"response"' "$tmp/sidecar.out" && break
  sleep 0.1
done
exec 3>&-
wait "$sidecar_pid" || fail "the sidecar did not end cleanly when its input closed"
grep -q '"id":2,"type":"response","payload":{"status":"done"}' "$tmp/sidecar.out" || fail "sidecar: no done answer"
check_result sidecar "$tmp/sidecar.out"
echo "demo: all good" >&2
