# The tmux harness of the full-screen UI's end-to-end scripts (sourced; the script sets
# root, QV_BIN, QV_MOCK and tui_name first): one tmux server for the run, a scenario per
# window with its own loopback model service, HOME and workspace, and waits on what the
# pane shows. Everything it starts ends with the script.
# A folder of a fixed length under /tmp, whatever TMPDIR says: screens that show the
# workspace's path then wrap the same way on every machine.
tmp=$(mktemp -d /tmp/qv-tui.XXXXXX)
sock="qv-tui-$$"
tm() { tmux -L "$sock" -f /dev/null "$@"; }
pids=()
cleanup() {
  tm kill-server 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "$tui_name: FAILED: $*" >&2
  [ -n "${screen:-}" ] && { echo "--- the last screen checked" >&2; printf '%s\n' "$screen" >&2; }
  [ -n "${pane:-}" ] && { echo "--- the pane" >&2; tm capture-pane -p -t "$pane" >&2 || true; }
  for f in "$tmp"/*/quorvane.log "$tmp"/*.mock.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }; done
  exit 1
}

# Screens are searched from a here-string, never through a pipe: the scripts
# run with pipefail, and a grep -q that stops at its match can leave the
# writer of a large screen to die of SIGPIPE, which reads as a miss.

# Waits until the pane shows the text (grep -F), up to 20 seconds.
wait_screen() {  # text
  for _ in $(seq 1 600); do
    grep -qF -- "$1" <<<"$(tm capture-pane -p -t "$pane")" && return 0
    sleep 0.1
  done
  fail "the screen never showed: $1"
}
# The screen once three captures 0.2 s apart agree. A frame may be half drawn: the
# terminal passes a large one on in pieces, and on a loaded machine the program may wait
# a moment between them.
settled_screen() {
  local before now same=0
  before=$(tm capture-pane -p -t "$pane")
  for _ in $(seq 1 50); do
    sleep 0.2
    now=$(tm capture-pane -p -t "$pane")
    if [ "$now" = "$before" ]; then
      same=$((same + 1))
      [ "$same" -ge 2 ] && break
    else
      same=0
    fi
    before=$now
  done
  printf '%s\n' "$now"
}
wait_file() {  # path
  for _ in $(seq 1 600); do [ -s "$1" ] && return 0; sleep 0.1; done
  fail "no $1"
}

# A scenario: its mock service (script in $1.json, events $2 ms apart), HOME and
# workspace, and the UI in a tmux window of 100x30.
start() {  # name gap_ms settings_json [no-log]
  local name=$1 gap=$2 settings=$3
  local dir="$tmp/$name"
  mkdir -p "$dir/home/.quorvane" "$dir/ws"
  [ -n "${QV_WS_SETUP:-}" ] && (cd "$dir/ws" && eval "$QV_WS_SETUP")
  # no-log: a folder where the log file would go, so it cannot be opened.
  [ "${4:-}" = no-log ] && mkdir "$dir/ws/quorvane.log"
  "$QV_MOCK" --script "$tmp/$name.json" --port-file "$dir/port" --log "$dir/requests.jsonl" --gap-ms "$gap" \
    2>"$tmp/$name.mock.log" &
  pids+=($!)
  wait_file "$dir/port"
  cat >"$dir/home/.quorvane/providers.yaml" <<EOF
default_provider: openai
providers:
  openai:
    enabled: true
    key: \${OPENAI_API_KEY}
    base_url: http://127.0.0.1:$(cat "$dir/port")/v1
    models:
      - id: mock-model
        supports_tools: true
EOF
  echo "$settings" >"$dir/home/.quorvane/settings.json"
  cat >"$dir/run.sh" <<EOF
cd "$dir/ws"
stty -a >"$dir/stty.before"
env HOME="$dir/home" OPENAI_API_KEY=sk-tui ASAN_OPTIONS=detect_leaks=0 ZIDIRO_ACCESS_TOKEN= ${QV_ENV:-} "$QV_BIN" ${QV_ARGS:---tui}
echo \$? >"$dir/exit"
stty -a >"$dir/stty.after"
sleep 600
EOF
  tm new-window -d -t qv -n "$name" "bash $dir/run.sh"
  pane="qv:$name"
  current="$dir"
  wait_screen "Ask Quorvane..."
}

# The current scenario's UI once more, after it ended, with the HOME, workspace and
# model service it had.
restart() {
  rm -f "$current/exit" "$current/stty.after"
  tm kill-window -t "$pane"
  tm new-window -d -t qv -n "$(basename "$current")" "bash $current/run.sh"
  wait_screen "Ask Quorvane..."
}

# The UI ended with `code` and left the terminal's modes as it found them.
check_ending() {  # code
  wait_file "$current/stty.after"
  [ "$(cat "$current/exit")" = "$1" ] || fail "exit code $(cat "$current/exit"), want $1"
  # The first line holds the window's size, which scenario 1 changes on purpose.
  diff <(tail -n +2 "$current/stty.before") <(tail -n +2 "$current/stty.after") >&2 ||
    fail "the terminal's modes changed"
}

# One tmux server for all scenarios; OSC 52 would reach its buffers if it got through.
tm new-session -d -s qv -n idle -x 100 -y 30 "sleep 600"
tm set -g set-clipboard on
tm set -g default-size 100x30

chunk() {  # text
  printf '{"id":"r","choices":[{"index":0,"delta":{"content":%s}}]}' "$1"
}

