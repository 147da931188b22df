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

# The npm Telegram Bot API emulator on 127.0.0.1 for live mode's scenarios. start_telegram
# starts it once (false when node or the emulator is missing) and sets tg_url, where a
# UI's bot finds it (QUORVANE_TELEGRAM_API_URL). tg posts JSON to one of its routes;
# chat_say sends a text to a bot as user 42 in chat 42; bot_texts prints what a bot
# wrote in chat 42 so far, oldest first, one per line.
# npm_modules is where scripts/setup.sh installs it (QV_NPM_MODULES names another place).
npm_modules=${QV_NPM_MODULES:-$root/third_party/npm/node_modules}
start_telegram() {
  local port
  command -v node >/dev/null && [ -d "$npm_modules/telegram-test-api" ] || return 1
  [ -n "${tg_url:-}" ] && return 0
  mkfifo "$tmp/tg.in"
  node "$root/tests/support/telegram_test_api/serve.js" "$npm_modules" <"$tmp/tg.in" >"$tmp/tg.out" 2>"$tmp/tg.err" &
  pids+=($!)
  exec 7>"$tmp/tg.in"  # the emulator runs while this stays open
  for _ in $(seq 1 300); do grep -q '^port ' "$tmp/tg.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^port //p' "$tmp/tg.out")
  [ -n "$port" ] || fail "the Telegram emulator did not start: $(cat "$tmp/tg.err")"
  tg_url="http://127.0.0.1:$port"
}
tg() {  # route json
  curl -sf -X POST -H 'Content-Type: application/json' -d "$2" "$tg_url/$1"
}
chat_say() {  # token text
  tg sendMessage "{\"botToken\": \"$1\", \"date\": $(date +%s), \"text\": \"$2\",
    \"from\": {\"id\": 42, \"first_name\": \"T\", \"username\": \"tester\", \"is_bot\": false},
    \"chat\": {\"id\": 42, \"first_name\": \"T\", \"type\": \"private\"}}" >/dev/null || fail "the emulator took no text"
}
bot_texts() {  # token
  tg getUpdatesHistory "{\"token\": \"$1\"}" | python3 -c '
import json, sys
for item in json.load(sys.stdin).get("result", []):
    m = item.get("message", {})
    if str(m.get("chat_id")) == "42":
        print(m.get("text", "").replace("\n", " "))'
}
# Waits until the bot's last text in chat 42 starts with the text, up to 30 seconds.
wait_bot_text() {  # token text
  for _ in $(seq 1 300); do
    case "$(bot_texts "$1" | tail -n 1)" in "$2"*) return 0 ;; esac
    sleep 0.1
  done
  fail "the chat's last message is not \"$2\": $(bot_texts "$1")"
}

# Scrolls the scrollback down (the shell focus and page keys, as a user reaches the
# timeline) until the pane shows the text, and gives the focus back to the input.
scroll_to() {  # text
  tm send-keys -t "$pane" Tab
  for _ in $(seq 1 100); do
    grep -qF -- "$1" <<<"$(tm capture-pane -p -t "$pane")" && break
    tm send-keys -t "$pane" NPage
    sleep 0.2
  done
  tm send-keys -t "$pane" Tab
  wait_screen "$1"
}

# ---- Golden screens (tests/cmd/golden; QV_UPDATE_GOLDEN=1 rewrites them: review the diff).
golden="$root/tests/cmd/golden"

# The screen with what differs between runs masked: the temporary folder's random part
# (as wide as it is), the version (and the header's gap, which follows its width), the
# shell, durations, process ids, command log files, the figures of the context notices,
# the spinner's frame of the moment, and where a row cut before its duration ends its
# text (the duration's width moves it). Trailing blanks go.
normalise() {
  local base
  base=$(basename "$tmp")
  perl -CSD -pe '
    BEGIN { $b = shift @ARGV }
    s/\Q$b\E/"qv-tui." . ("X" x (length($b) - 7))/ge;
    s/(Quorvane )\d+\.\d+\.\d+\S*/$1<v>/g;
    s/^(\x{2502} Quorvane <v> \x{2022} Model: \S+) +/$1  /;
    s/\bshell=\S+/shell=<sh>/g;
    s/\b\d+(?:\.\d+)?(?:ms|s)\b/<t>/g;
    s/\bpid=\d+/pid=<n>/g;
    s/\blog=\S+/log=<log>/g;
    s/\d+(?:\.\d+)?% \(\d+\/\d+ tokens\)/<ctx>/g;
    s/[\x{2800}-\x{28FF}]/~/g;
    s/^([\x{2713}x\x{2022}] \S+) .*\x{2026}( <t>(?: \x{2022} \d+ files)?) *$/$1 <cut>\x{2026}$2/;
    s/ +$//;
  ' "$base"
}
# QV_UPDATE_GOLDEN=1 (that value only) rewrites a screen that is missing or differs,
# and finish_golden then fails the run once every scenario ran: a rewrite is never a pass.
updated=()
check_golden() {  # name screen
  local file="$golden/$1.txt" text
  text=$(printf '%s\n' "$2" | normalise)
  [ -f "$file" ] && diff -q "$file" <(printf '%s\n' "$text") >/dev/null && return
  if [ "${QV_UPDATE_GOLDEN:-}" = 1 ]; then
    mkdir -p "$golden"
    printf '%s\n' "$text" >"$file"
    updated+=("$file")
    echo "$tui_name: golden updated: $file" >&2
    return
  fi
  [ -f "$file" ] || fail "no golden screen $file (QV_UPDATE_GOLDEN=1 writes it)"
  diff -u "$file" <(printf '%s\n' "$text") >&2 || fail "the screen differs from $file"
}
# Rows are the window's width at most; the header's box spans it, its hints whole.
check_frame() {  # screen width
  local row
  while IFS= read -r row; do
    [ "$(printf '%s' "$row" | wc -m)" -le "$2" ] || fail "a row is wider than the window: $row"
  done <<<"$1"
  row=$(printf '%s\n' "$1" | sed -n 2p)
  [ "$(printf '%s' "$row" | wc -m)" -eq "$2" ] || fail "the header is not the window's width: $row"
  printf '%s\n' "$1" | sed -n 3p | grep -q '/help │$' || fail "the header's hints are cut"
}
# A scenario whose outside tool is missing fails with the reason, unless the developer
# asks for the skip (QV_ALLOW_SKIP=1), which scripts/test.sh then lists with the verdict.
missing_tool() {  # scenario why
  if [ "${QV_ALLOW_SKIP:-}" != 1 ]; then
    screen="" pane=""
    fail "$1 cannot run: $2 (QV_ALLOW_SKIP=1 skips it)"
  fi
  echo "$tui_name: $1 skipped (QV_ALLOW_SKIP=1): $2" >&2
  if [ -n "${QV_SKIP_LOG:-}" ]; then echo "$tui_name $1: $2" >>"$QV_SKIP_LOG"; fi
}
finish_golden() {
  if [ ${#updated[@]} -gt 0 ]; then
    screen="" pane=""
    fail "golden updated: ${updated[*]} (review the diff, then run again)"
  fi
}
spinning() { grep -q '[⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏]' <<<"$1"; }
