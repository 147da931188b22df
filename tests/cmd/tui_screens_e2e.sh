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
# timeline row sits right above the status bar. Stable frames are compared with golden
# screens in tests/cmd/golden (QV_UPDATE_GOLDEN=1 rewrites them; review the diff).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
QV_BIN=${QV_BIN:-$root/build/test/src/cmd/quorvane}
QV_MOCK=${QV_MOCK:-$root/build/test/tests/support/qv_mock_provider}
command -v tmux >/dev/null || { echo "tui_screens_e2e: tmux is not installed" >&2; exit 1; }
command -v perl >/dev/null || { echo "tui_screens_e2e: perl is not installed" >&2; exit 1; }

tui_name=tui_screens_e2e
. "$root/tests/cmd/tui_tmux.sh"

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
# The fixture's closing notice says how to leave: it comes into view by itself, under
# the fixture's answer.
wait_screen "Fixture complete. Press Ctrl+C to exit."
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

# A cancelled answer, with Ctrl-C at 80x24 and Esc at 100x30: the answer's first words,
# then the notice on a line of its own as the run's last line (none of the text that was
# still on its way, no error, no advice); the next prompt runs and answers.
cat >"$tmp/cancel.json" <<'EOF2'
[
  [{"id":"r1","choices":[{"index":0,"delta":{"content":"This"}}]},
   {"id":"r1","choices":[{"index":0,"delta":{"content":" is what came too late."}}]},
   {"id":"r1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}, "[DONE]"],
  [{"id":"r2","choices":[{"index":0,"delta":{"content":"Second answer"}}]},
   {"id":"r2","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}, "[DONE]"]
]
EOF2
for size in 80x24 100x30; do
  w=${size%x*}
  h=${size#*x}
  if [ "$w" = 80 ]; then key=C-c notice="Task cancelled by user."; else key=Escape notice="⛔ Task cancelled by user."; fi
  cp "$tmp/cancel.json" "$tmp/cancel$w.json"
  # The model pauses three seconds between the pieces of an answer.
  start "cancel$w" 3000 '{"provider": {"provider": "openai", "model": "mock-model"}}'
  tm resize-window -t "$pane" -x "$w" -y "$h"
  sleep 0.3
  tm send-keys -t "$pane" "tell me a story" Enter
  wait_screen "Quorvane: This"
  tm send-keys -t "$pane" "$key"
  wait_screen "$notice"
  wait_screen "Ready"
  tm send-keys -t "$pane" "and then" Enter
  wait_screen "Second answer"
  wait_screen "Ready"
  screen=$(settled_screen)
  check_frame "$screen" "$w"
  spinning "$screen" && fail "a spinner is still drawn after the runs"
  grep -q 'Working\.\.\.' <<<"$screen" && fail "a working line is still drawn after the runs"
  for late in "too late" "context canceled" "error" "failed:" "If this persists"; do
    grep -qiF "$late" <<<"$screen" && fail "the screen shows \"$late\" after the cancel"
  done
  # The notice is the cancelled run's last line, right after its answer's first words.
  after=$(printf '%s\n' "$screen" | grep -A2 -F 'Quorvane: This' | grep -v '^ *$' | sed -n 2p)
  [ "$(printf '%s' "$after" | sed 's/^ *//; s/ *$//')" = "$notice" ] ||
    fail "the cancel notice does not follow the answer's first words: $after"
  check_golden "cancel_${size}" "$screen"
  tm send-keys -t "$pane" C-d
  check_ending 0
  echo "tui_screens_e2e: $size a cancelled answer ends with its notice" >&2
done
finish_golden
