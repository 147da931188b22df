#!/usr/bin/env bash
# The full-screen UI of the real binary in tmux at the end of a turn, at 80x24 and
# 100x30, against the loopback model service:
#   - after a run with more tool calls than the scrollback has rows for, its answer and
#     then a command's output ("/help", "/sessions") are in view from their tops, the
#     timeline under them a scroll away; its rows are cut by cells with an ellipsis
#     before their whole durations, name their targets once and have one verb;
#   - a Telegram chat's turns (live mode, against the npm Bot API emulator) show each
#     text once and end drawn as ended, a cancelled one too, whose chat ends with the
#     cancel.
# Stable frames are compared with golden screens in tests/cmd/golden (QV_UPDATE_GOLDEN=1
# rewrites them; review the diff).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
QV_BIN=${QV_BIN:-$root/build/test/src/cmd/quorvane}
QV_MOCK=${QV_MOCK:-$root/build/test/tests/support/qv_mock_provider}
command -v tmux >/dev/null || { echo "tui_turns_e2e: tmux is not installed" >&2; exit 1; }
command -v perl >/dev/null || { echo "tui_turns_e2e: perl is not installed" >&2; exit 1; }

tui_name=tui_turns_e2e
. "$root/tests/cmd/tui_tmux.sh"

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
  echo "tui_turns_e2e: $size the newest answer and command output in view, rows cut by cells and named once" >&2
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
    echo "tui_turns_e2e: $size a chat's turns: one user row each, ended drawn as ended, a cancel read as a cancel" >&2
  done
else
  # scripts/setup.sh installs both.
  missing_tool "a chat's turns" "node or the npm Bot API emulator ($npm_modules/telegram-test-api) is missing; scripts/setup.sh installs it"
fi

# ---- Answers that open with a block, at 100x30: one opens with a Python code fence
# (cut between two pieces) with prose after it, one with a table, one with a heading.
# The reply's header stands on a line of its own, the code keeps its indent, the prose
# after it is prose, the table keeps every header cell, and "/theme" after them is
# drawn as itself.
{
  echo '['
  echo "[$(chunk '"``"'), $(chunk '"`python\ndef area(r):\n    return 3.14 * r * r\n```\nThe function squares r."'), \"[DONE]\"],"
  echo "[$(chunk '"| name | size | kind |\n|---|---|---|\n| a.txt | 3 | file |"'), \"[DONE]\"],"
  echo "[$(chunk '"## Summary\nAll good."'), \"[DONE]\"]"
  echo ']'
} >"$tmp/blocks.json"
start blocks 0 '{"provider": {"provider": "openai", "model": "mock-model"}}'
tm send-keys -t "$pane" "code" Enter
wait_screen "The function squares r."
wait_screen "Ready"
screen=$(settled_screen)
check_frame "$screen" 100
grep -q '^● *Quorvane: *$' <<<"$screen" || fail "the reply's header is not on a line of its own"
grep -q 'Quorvane: *[`|#]' <<<"$screen" && fail "the header is glued to the code"
grep -q '^       def area(r): *$' <<<"$screen" || fail "the code is not drawn as code"
grep -q '^           return 3.14 \* r \* r *$' <<<"$screen" || fail "the code lost its indent"
grep -q '^   The function squares r\. *$' <<<"$screen" || fail "the prose after the code is not prose"
check_golden "reply_code_100x30" "$screen"
tm send-keys -t "$pane" "table" Enter
wait_screen "a.txt"
wait_screen "Ready"
screen=$(settled_screen)
grep -q '^   | name | size | kind | *$' <<<"$screen" || fail "the table lost a header cell"
tm send-keys -t "$pane" "heading" Enter
wait_screen "All good."
wait_screen "Ready"
tm send-keys -t "$pane" "/theme" Enter
wait_screen "Current theme"
screen=$(settled_screen)
check_frame "$screen" 100
grep -q 'Quorvane: *[`|#]' <<<"$screen" && fail "the header is glued to a block"
grep -q '^   ## Summary *$' <<<"$screen" || fail "the heading is not drawn as one"
grep -q '^   Current theme: dark *$' <<<"$screen" || fail "the command after the answers is not drawn as itself"
check_golden "reply_blocks_100x30" "$screen"
tm send-keys -t "$pane" C-d
check_ending 0
echo "tui_turns_e2e: answers that open with a code fence, a table or a heading drawn as those blocks" >&2

# ---- A first start whose model has no key says how to get one; /help takes a command's
# name without its slash.
echo '[]' >"$tmp/nokey.json"
QV_ENV="OPENAI_API_KEY=" start nokey 0 '{"provider": {"provider": "openai", "model": "mock-model"}}'
wait_screen "No key for openai"
screen=$(settled_screen)
grep -q '^   No key for openai: /apikey set openai adds one, or /provider picks another *$' <<<"$screen" ||
  fail "the welcome does not say how to add a key"
tm send-keys -t "$pane" "/help restore" Enter
wait_screen "Usage: /restore"
screen=$(settled_screen)
grep -q 'Unknown command' <<<"$screen" && fail "/help did not find restore"
tm send-keys -t "$pane" C-d
check_ending 0
echo "tui_turns_e2e: a model without a key is told at the start; /help restore" >&2
finish_golden
