#!/usr/bin/env bash
# The full-screen UI of the real binary in tmux as a user reads it, at 80x24, 100x30 and
# 160x48; one run of the program per size against the loopback model service:
#   - a prompt whose run asks to write a file, runs a failing command and answers in two
#     lines: the approval question drawn as Markdown; after "Yes" the consent panel,
#     and the file written only after the consent; then "Ready" with the run drawn
#     finished (no spinner, one task tree, no empty reply), the answer's two lines and
#     the failed command's exit code in view;
#   - "?": the help drawn as Markdown, from its top;
#   - a key pasted with its line break into the masked entry: one star per character
#     saved.
# The header spans the window, its hints whole. At 100x30 the development lab's last
# timeline row sits right above the status bar. At 80x24 and 100x30, after a run with
# more tool calls than the scrollback has rows for, its answer and then a command's
# output are in view from their tops, the timeline a scroll away, its rows cut by cells
# before their whole durations and naming their targets once; a Telegram chat's turns
# (live mode, against the Bot API emulator) show each text once and end drawn as ended,
# a cancelled one too, whose chat ends with the cancel. Stable frames are compared with
# golden screens in tests/cmd/golden (QV_UPDATE_GOLDEN=1 rewrites them; review the diff).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
QV_BIN=${QV_BIN:-$root/build/test/src/cmd/quorvane}
QV_MOCK=${QV_MOCK:-$root/build/test/tests/support/qv_mock_provider}
command -v tmux >/dev/null || { echo "tui_screens_e2e: tmux is not installed" >&2; exit 1; }
command -v perl >/dev/null || { echo "tui_screens_e2e: perl is not installed" >&2; exit 1; }

tui_name=tui_screens_e2e
. "$root/tests/cmd/tui_tmux.sh"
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
check_golden() {  # name screen
  local file="$golden/$1.txt" text
  text=$(printf '%s\n' "$2" | normalise)
  if [ "${QV_UPDATE_GOLDEN:-}" = 1 ]; then
    mkdir -p "$golden"
    printf '%s\n' "$text" >"$file"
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
spinning() { grep -q '[⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏]' <<<"$1"; }

tm set -g default-size 100x30

# The run: a file to write (asked), a failing command (the settings approve commands),
# then a two-line answer.
cat >"$tmp/run.json" <<'EOF'
[
  [{"id":"r1","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_w","type":"function","function":{"name":"write_file","arguments":"{\"path\":\"notes.md\",\"content\":\"kept\\n\"}"}}]}}]},
   {"id":"r1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}, "[DONE]"],
  [{"id":"r2","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_x","type":"function","function":{"name":"execute_command","arguments":"{\"command\":\"exit 3\"}"}}]}}]},
   {"id":"r2","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}, "[DONE]"],
  [{"id":"r3","choices":[{"index":0,"delta":{"content":"Line one of the answer\nLine two of the answer"}}]},
   {"id":"r3","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}, "[DONE]"]
]
EOF

for size in 80x24 100x30 160x48; do
  w=${size%x*}
  h=${size#*x}
  cp "$tmp/run.json" "$tmp/screens$w.json"
  start "screens$w" 0 '{"provider": {"provider": "openai", "model": "mock-model"}, "auto_approval": {"enabled": true, "execute_all_commands": true}}'
  tm resize-window -t "$pane" -x "$w" -y "$h"
  sleep 0.3

  tm send-keys -t "$pane" "write the notes" Enter
  wait_screen "Yes, and don't ask again"
  screen=$(settled_screen)
  grep -q '• write_file' <<<"$screen" || fail "the approval question does not name the tool"
  grep -qF '**' <<<"$screen" && fail "the approval question shows Markdown marks"
  tm send-keys -t "$pane" Enter
  wait_screen "⚠ INTERCEPTION: SENSITIVE ACTION"
  wait_screen "Write to file: notes.md"
  wait_screen "[Y] Confirm  [N] Deny  [A] Always Allow"
  screen=$(settled_screen)
  grep -q 'Write to file: notes.md' <<<"$screen" || fail "the consent panel does not describe the write"
  [ ! -e "$current/ws/notes.md" ] || fail "the file was written before the consent"
  check_golden "consent_${size}" "$screen"
  tm send-keys -t "$pane" y
  wait_screen "Line two of the answer"
  wait_screen "Ready"
  [ "$(cat "$current/ws/notes.md")" = kept ] || fail "the consented file was not written"

  screen=$(settled_screen)
  check_frame "$screen" "$w"
  spinning "$screen" && fail "a spinner is still drawn after the run"
  grep -q 'Working\.\.\.' <<<"$screen" && fail "a working line is still drawn after the run"
  grep -qE '^● +Quorvane: *$' <<<"$screen" && fail "an empty reply is drawn"
  grep -qE 'Quorvane: Line one of the answer *$' <<<"$screen" || fail "the answer's first line is not its own row"
  grep -qE '^ +Line two of the answer *$' <<<"$screen" || fail "the answer's second line is not its own row"
  grep -q 'x Failed exit 3' <<<"$screen" || fail "the failed command is not marked"
  grep -q 'exit=3' <<<"$screen" || fail "the failed command's exit code is not in view"
  # One tree for the run: no task row comes twice.
  dup=$(printf '%s\n' "$screen" | grep -E '^[├└]─ ' | sort | uniq -d)
  [ -z "$dup" ] || fail "the run is drawn as more than one tree: $dup"
  check_golden "run_${size}" "$screen"

  tm send-keys -t "$pane" "?"
  wait_screen "│ Shortcuts"
  screen=$(settled_screen)
  grep -q '│ Global' <<<"$screen" || fail "the help does not open at its top"
  grep -qF '**' <<<"$screen" && fail "the help shows Markdown marks"
  check_golden "help_${size}" "$screen"
  tm send-keys -t "$pane" "?"

  tm send-keys -t "$pane" "/apikey set openai" Enter
  wait_screen "Input is masked."
  tm set-buffer -b qvkey "sk-secret-123
"
  tm paste-buffer -p -d -b qvkey -t "$pane"
  wait_screen "*************"
  stars=$(settled_screen | grep -o '\*\+' | awk '{ print length }' | sort -n | tail -n 1)
  [ "$stars" = 13 ] || fail "the masked entry shows $stars stars for 13 characters"
  tm send-keys -t "$pane" Enter
  wait_screen 'API key saved for openai.'
  grep -qF '"openai": "sk-secret-123"' "$current/home/.quorvane/settings.json" || fail "the key was not saved as pasted"
  tm send-keys -t "$pane" C-d
  check_ending 0
  echo "tui_screens_e2e: $size a run from prompt to Ready, the help, a pasted key" >&2
done

# The development lab at 100x30: the timeline's last row right above the status bar.
echo '[]' >"$tmp/lab.json"
QV_ARGS="dev terminal-lab --speed 20" start lab 0 '{}'
# The fixture ends with its answer, which stays in view; the timeline is a scroll away.
wait_screen "All terminal timeline events fixture complete."
scroll_to "Fixture complete. Press Ctrl+C to exit."
wait_screen "Checkpoint Saved terminal fixture checkpoint abc123timeline"
screen=$(settled_screen)
check_frame "$screen" 100
# 30 rows: the input's frame closes on the window's last row, the status bar above it,
# and the fixture's last timeline row right above that.
[ "$(printf '%s\n' "$screen" | wc -l)" -eq 30 ] || fail "the lab's screen is not 30 rows"
printf '%s\n' "$screen" | sed -n 30p | grep -q '^╰─*╯$' || fail "the input's frame does not close on the last row"
printf '%s\n' "$screen" | sed -n 27p | grep -q '^ Ready' || fail "the status bar is not the fourth row from the bottom"
printf '%s\n' "$screen" | sed -n 26p | grep -q 'Fixture complete. Press Ctrl+C to exit.' ||
  fail "the lab's last timeline row is not right above the status bar"
tm send-keys -t "$pane" C-c
check_ending 0
echo "tui_screens_e2e: the lab's last row at 100x30" >&2

# ---- The newest answer and a command's output in view, and tool rows as they are read:
# at 80x24 and 100x30 a run makes more tool calls than the scrollback has rows for, then
# answers. The answer is in view with the timeline under it (a scroll away, as before);
# "/help" and "/sessions" are read from their tops. Each row names its target once, an
# edit has one verb, and a row too wide is cut by cells with an ellipsis before its
# duration, which stays whole.
newest_call() {  # id tool arguments-json: one model turn that calls the tool
  local args
  args=$(printf '%s' "$3" | sed 's/\\/\\\\/g; s/"/\\"/g')
  printf '[{"id":"%s","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"%s","type":"function","function":{"name":"%s","arguments":"%s"}}]}}]},{"id":"%s","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]},"[DONE]"]' \
    "$1" "$1" "$2" "$args" "$1"
}
long_words=$(printf 'word%s ' $(seq 1 30))
{
  echo '['
  newest_call n1 execute_command '{"command":"ls x/y"}'; echo ','
  newest_call n2 execute_command '{"command":"wc -l notes/hello.md"}'; echo ','
  newest_call n3 write_file '{"path":"notes/summary.md","content":"two lines\n"}'; echo ','
  newest_call n4 execute_command "{\"command\":\"echo $long_words\"}"; echo ','
  echo '[{"id":"a","choices":[{"index":0,"delta":{"content":"The folder holds one file, and the notes have two lines."}}]},'
  echo ' {"id":"a","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]},"[DONE]"]'
  echo ']'
} >"$tmp/newest.json"

for size in 80x24 100x30; do
  w=${size%x*}
  h=${size#*x}
  cp "$tmp/newest.json" "$tmp/newest$w.json"
  QV_WS_SETUP='mkdir -p notes x/y && printf "hello\nworld\n" >notes/hello.md && touch x/y/only' \
    start "newest$w" 0 '{"provider": {"provider": "openai", "model": "mock-model"}, "auto_approval": {"enabled": true, "execute_all_commands": true, "edit_files": true}}'
  tm resize-window -t "$pane" -x "$w" -y "$h"
  sleep 0.3
  tm send-keys -t "$pane" "look at the notes" Enter
  wait_screen "The folder holds one file"
  wait_screen "Ready"
  screen=$(settled_screen)
  check_frame "$screen" "$w"
  grep -q 'Quorvane: The folder holds one file' <<<"$screen" || fail "the answer is not in view from its first row"
  grep -q '✓ execute_command ls x/y [0-9.]*m\?s$' <<<"$screen" || fail "the ls row does not name its folder once"
  grep -q '✓ execute_command wc -l notes/hello.md [0-9.]*m\?s$' <<<"$screen" ||
    fail "the wc row does not name its file once"
  [ "$(cat "$current/ws/notes/summary.md")" = "two lines" ] || fail "the edit was not written"
  check_golden "newest_answer_${size}" "$screen"

  # The timeline is where it was: under the answer, a scroll away.
  scroll_to "│ word1 word2 word3"
  screen=$(settled_screen)
  check_frame "$screen" "$w"
  grep -q 'x/y x/y\|notes/hello.md notes/hello.md' <<<"$screen" && fail "a row names its target twice"
  grep -q '✓ Edited notes/summary.md [0-9.]*m\?s • 1 files$' <<<"$screen" || fail "the edit row is not one verb and its file"
  grep -q 'Edited Changed' <<<"$screen" && fail "the edit row has two verbs"
  grep -q '✓ execute_command echo word1 .*… [0-9.]*m\?s$' <<<"$screen" ||
    fail "the long row is not cut with an ellipsis before its whole duration"
  grep -q '✓ Ran echo word1 .*…$' <<<"$screen" || fail "the long command's row is not cut with an ellipsis"
  check_golden "newest_timeline_${size}" "$screen"

  tm send-keys -t "$pane" "/help" Enter
  wait_screen "Available Commands"
  screen=$(settled_screen)
  check_frame "$screen" "$w"
  grep -q '^   Available Commands *$' <<<"$screen" || fail "the help is not in view from its top"
  check_golden "newest_help_${size}" "$screen"

  tm send-keys -t "$pane" "/sessions" Enter
  wait_screen "Sessions"
  screen=$(settled_screen)
  grep -q '^   Sessions *$' <<<"$screen" || fail "the session list is not in view from its top"
  grep -q '^   • .* - messages=' <<<"$screen" || fail "the session list's rows are not in view"
  tm send-keys -t "$pane" C-d
  check_ending 0
  echo "tui_screens_e2e: $size the newest answer and command output in view, rows cut by cells and named once" >&2
done

# ---- A Telegram chat's turns in the UI (live mode, the npm Bot API emulator), at 80x24
# and 100x30: the chat's text is one user row; the turn ends drawn as ended (no working
# line, no spinner) beside "Ready". A turn the chat cancels with /cancel ends the chat
# with the cancel, not with an error and its buttons, and the UI draws it ended too.
if start_telegram; then
  {
    echo '['
    echo '[{"id":"a","choices":[{"index":0,"delta":{"content":"Answered the chat."}}]},'
    echo ' {"id":"a","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]},"[DONE]"],'
    newest_call l1 execute_command '{"command":"sleep 30"}'
    echo ']'
  } >"$tmp/live.json"
  for size in 80x24 100x30; do
    w=${size%x*}
    h=${size#*x}
    token="5555:tui-live-$w"
    cp "$tmp/live.json" "$tmp/live$w.json"
    QV_ENV="QUORVANE_TELEGRAM_API_URL=$tg_url" \
      start "live$w" 0 "{\"provider\": {\"provider\": \"openai\", \"model\": \"mock-model\"},
        \"auto_approval\": {\"enabled\": true, \"execute_all_commands\": true},
        \"live_mode\": {\"enabled\": true, \"telegram_token\": \"$token\", \"telegram_chat_id\": 42,
                        \"allowed_user_ids\": [42], \"allow_remote_session_start\": true}}"
    tm resize-window -t "$pane" -x "$w" -y "$h"
    sleep 0.3

    chat_say "$token" "hello from the chat"
    wait_screen "Answered the chat."
    wait_bot_text "$token" "Answered the chat."
    wait_screen "Ready"
    screen=$(settled_screen)
    check_frame "$screen" "$w"
    [ "$(grep -c '^>  hello from the chat' <<<"$screen")" = 1 ] || fail "the chat's text is not one user row"
    grep -q 'Working\.\.\.' <<<"$screen" && fail "a working line is still drawn after the turn"
    spinning "$screen" && fail "a spinner is still drawn after the turn"
    grep -q '^ Ready' <<<"$screen" || fail "the status bar does not say Ready"
    check_golden "live_turn_${size}" "$screen"

    chat_say "$token" "run the long job"
    wait_screen "Running sleep 30"
    chat_say "$token" "/cancel"
    wait_bot_text "$token" "🛑"
    wait_screen "Ready"
    screen=$(settled_screen)
    texts=$(bot_texts "$token")
    grep -qi 'context canceled\|Ошибка' <<<"$texts" && fail "the chat reads the cancel as an error: $texts"
    case "$(tail -n 1 <<<"$texts")" in 🛑*) ;; *) fail "the chat's last message is not the cancel: $texts" ;; esac
    check_frame "$screen" "$w"
    [ "$(grep -c '^>  run the long job' <<<"$screen")" = 1 ] || fail "the second text is not one user row"
    grep -q 'Working\.\.\.' <<<"$screen" && fail "a working line is still drawn after the cancel"
    spinning "$screen" && fail "a spinner is still drawn after the cancel"
    check_golden "live_cancel_${size}" "$screen"
    tm send-keys -t "$pane" C-d
    check_ending 0
    echo "tui_screens_e2e: $size a chat's turns: one user row each, ended drawn as ended, a cancel read as a cancel" >&2
  done
else
  echo "tui_screens_e2e: the chat's turns skipped: node or telegram-test-api missing" >&2
fi
