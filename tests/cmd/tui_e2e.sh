#!/usr/bin/env bash
# The full-screen UI of the real binary in tmux, against the loopback model service,
# with a throw-away HOME and workspace per scenario:
#   1. a prompt and its streamed answer, the window resized while it streams, ctrl+d;
#   2. an edit approved, then written only once its consent is given; one denied;
#   3. a reply full of terminal sequences (title, clipboard, clear, reports) leaves the
#      pane's title and tmux's buffers alone; SIGTERM ends the UI;
#   4. a bracketed paste (tmux paste-buffer -p) is one message that submits nothing;
#   5. commands in the timeline (auto-approved): `seq 1 12` collapsed, then whole after
#      ctrl+r; `exit 3` failed; output holding title and colour sequences shown as text;
#      a long CJK command kept on one row; `seq 1 40` cut at the settings' line limit;
#   6. slash commands with the real agent in a git workspace: a key pasted into the
#      masked entry is saved and never shown, logged or recalled; checkpoints saved,
#      listed and restored; the local diff; the approval mode written;
#   7. the development lab replays its fixture live and quits on ctrl+c; /demo replays
#      another one;
#   8. live mode with a Telegram token and the npm Bot API emulator: /halvo status is
#      active, a chat's text runs a turn that the UI shows, the answer ends the chat;
#   9. the UI's own approval switches over a file with approvals off (a safe command
#      runs unasked, the file is left as it was), and after /permissions mode full, then
#      ask, and a restart, an edit is asked again.
# After every ending the terminal's modes (stty -a) are as before. QV_BIN and QV_MOCK
# name prebuilt binaries (the test build's by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
QV_BIN=${QV_BIN:-$root/build/test/src/cmd/quorvane}
QV_MOCK=${QV_MOCK:-$root/build/test/tests/support/qv_mock_provider}
command -v tmux >/dev/null || { echo "tui_e2e: tmux is not installed" >&2; exit 1; }

tui_name=tui_e2e
. "$root/tests/cmd/tui_tmux.sh"

# ---- 1. prompt, streamed answer, resize while it streams, ctrl+d
{
  echo '[['
  for i in $(seq 1 12); do chunk "\"part-$i \""; echo ','; done
  echo '{"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]},"[DONE]"]]'
} >"$tmp/stream.json"
start stream 150 '{"provider": {"provider": "openai", "model": "mock-model"}}'
tm send-keys -t "$pane" "tell me a story" Enter
wait_screen "part-2"
tm resize-window -t "$pane" -x 70 -y 24
tm resize-window -t "$pane" -x 60 -y 20
tm resize-window -t "$pane" -x 82 -y 26
wait_screen "part-12"
wait_screen "Ready"
# Every row fits the new width and the input box is drawn whole at the bottom.
screen=$(settled_screen)
while IFS= read -r line; do
  [ "$(printf '%s' "$line" | wc -m)" -le 82 ] || fail "a row is wider than the window: $line"
done <<<"$screen"
printf '%s\n' "$screen" | tail -n 3 | head -n 1 | grep -q '^╭─*╮$' || fail "the input box's top is not the last rows' frame"
[ "$(printf '%s\n' "$screen" | tail -n 3 | head -n 1 | wc -m)" -eq 83 ] || fail "the input box is not the window's width"
grep -q "part-1 part-2" <<<"$screen" || fail "the answer is not whole"
tm send-keys -t "$pane" C-d
check_ending 0
grep -q "tell me a story" "$current/requests.jsonl" || fail "the prompt did not reach the model"
[ "$(stat -c %a "$current/ws/quorvane.log")" = 600 ] || fail "quorvane.log is not 0600"
echo "tui_e2e: 1 streamed answer, resized while streaming, ctrl+d" >&2

# ---- 2. an edit approved, one denied
cat >"$tmp/edits.json" <<'EOF'
[
  [{"id":"r1","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"write_file","arguments":"{\"path\":\"yes.txt\",\"content\":\"approved\\n\"}"}}]}}]},
   {"id":"r1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}, "[DONE]"],
  [{"id":"r2","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_2","type":"function","function":{"name":"write_file","arguments":"{\"path\":\"no.txt\",\"content\":\"denied\\n\"}"}}]}}]},
   {"id":"r2","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}, "[DONE]"],
  [{"id":"r3","choices":[{"index":0,"delta":{"content":"Done: one file written, one refused."}}]},
   {"id":"r3","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}, "[DONE]"]
]
EOF
start edits 0 '{"provider": {"provider": "openai", "model": "mock-model"}}'
tm send-keys -t "$pane" "write two files" Enter
wait_screen 'Write to file `yes.txt`'
tm send-keys -t "$pane" Enter
# The approval lets the call through; the write itself waits for the consent.
wait_screen 'Write to file: yes.txt'
[ ! -e "$current/ws/yes.txt" ] || fail "the file was written before the consent"
tm send-keys -t "$pane" y
wait_screen 'Write to file `no.txt`'
tm send-keys -t "$pane" Escape
wait_screen "Done: one file written, one refused."
[ -f "$current/ws/yes.txt" ] || fail "the approved edit was not written"
[ ! -e "$current/ws/no.txt" ] || fail "the denied edit was written"
tm send-keys -t "$pane" C-d
check_ending 0
echo "tui_e2e: 2 one edit approved and consented, one denied" >&2

# ---- 3. a reply full of terminal sequences; SIGTERM
evil='"title\u001b]0;pwned\u0007 clip\u001b]52;c;cHduZWQ=\u0007 clear\u001b[2J\u001b[3J report\u001b[6n\u001b[c\u001b]10;?\u0007 end-of-reply"'
{ echo '[['; chunk "$evil"; echo ',{"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]},"[DONE]"]]'; } \
  >"$tmp/evil.json"
start evil 0 '{"provider": {"provider": "openai", "model": "mock-model"}}'
title_before=$(tm display -p -t "$pane" '#{pane_title}')
tm send-keys -t "$pane" "show me" Enter
wait_screen "end-of-reply"
wait_screen "Ready"
screen=$(settled_screen)
grep -qF 'title␛]0;pwned␇' <<<"$screen" || fail "the title sequence is not shown as text"
grep -qF 'clip␛]52;c;cHduZWQ=␇' <<<"$screen" || fail "the clipboard sequence is not shown as text"
title=$(tm display -p -t "$pane" '#{pane_title}')
case "$title" in *pwned*) fail "the reply set the pane title: $title" ;; esac
[ "$title" = "Quorvane ◇ Ready" ] || fail "the pane title is $title (before the run: $title_before)"
[ -z "$(tm list-buffers 2>/dev/null)" ] || fail "the reply reached tmux's buffers: $(tm list-buffers)"
ui=$(pgrep -P "$(tm display -p -t "$pane" '#{pane_pid}')" -x quorvane) || fail "no UI process"
kill -TERM "$ui"
check_ending 0
echo "tui_e2e: 3 terminal sequences shown, not obeyed; SIGTERM" >&2

# ---- 4. a bracketed paste
{ echo '[['; chunk '"pasted text received"'; echo ',{"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]},"[DONE]"]]'; } \
  >"$tmp/paste.json"
start paste 0 '{"provider": {"provider": "openai", "model": "mock-model"}}' no-log
tm set-buffer -b qvpaste "first pasted line
second pasted line
/exit"
tm paste-buffer -p -d -b qvpaste -t "$pane"
wait_screen "second pasted line"
# A mark typed after the paste lands behind its last line: the input still holds it all.
tm send-keys -t "$pane" -l "ZQ"
wait_screen "/exitZQ"
tm send-keys -t "$pane" BSpace BSpace
[ ! -s "$current/requests.jsonl" ] || fail "the paste submitted a prompt"
[ ! -e "$current/exit" ] || fail "the paste ran /exit"
tm send-keys -t "$pane" Enter
wait_screen "pasted text received"
# The request body is JSON kept as a JSON string in the log: its "\n" reads "\\n" there.
grep -qF 'first pasted line\\nsecond pasted line\\n/exit' "$current/requests.jsonl" ||
  fail "the pasted text did not reach the model whole"
tm send-keys -t "$pane" C-d
check_ending 0
echo "tui_e2e: 4 a paste is one message (and no log file to write: the UI runs all the same)" >&2

# ---- 5. commands in the timeline
call() {  # id command: one model turn that runs the command
  local args
  args=$(printf '{"command":"%s"}' "$2" | sed 's/\\/\\\\/g; s/"/\\"/g')
  printf '[{"id":"%s","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"%s","type":"function","function":{"name":"execute_command","arguments":"%s"}}]}}]},{"id":"%s","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]},"[DONE]"]' \
    "$1" "$1" "$args" "$1"
}
answer() {  # text
  printf '[{"id":"a","choices":[{"index":0,"delta":{"content":"%s"}}]},{"id":"a","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]},"[DONE]"]' "$1"
}
cjk=$(printf '漢%.0s' $(seq 1 55))
{
  echo '['
  call c1 "seq 1 12"; echo ','; answer "counted"; echo ','
  call c2 "exit 3"; echo ','; answer "exited"; echo ','
  call c3 "cat evil.txt"; echo ','; answer "shown"; echo ','
  call c4 "echo $cjk"; echo ','; answer "echoed"; echo ','
  call c5 "seq 1 40"; echo ','; answer "Counted to forty."
  echo ']'
} >"$tmp/commands.json"
start commands 0 '{"provider": {"provider": "openai", "model": "mock-model"}, "auto_approval": {"enabled": true, "execute_all_commands": true},
  "terminal": {"output_line_limit": 20}}'
tm resize-window -t "$pane" -x 100 -y 64
printf 'title\033]0;pwned\007 colour\033[31mred\033[0m end-of-output\n' >"$current/ws/evil.txt"

tm send-keys -t "$pane" "count to twelve" Enter
wait_screen "counted"
wait_screen "Ready"
screen=$(settled_screen)
grep -q '✓ Ran seq 1 12' <<<"$screen" || fail "the command's heading is missing"
grep -q '+7 lines hidden, ctrl+r to expand' <<<"$screen" || fail "the output is not collapsed"
for n in 1 2 3 11 12; do grep -q "│ $n *$" <<<"$screen" || fail "line $n is not shown collapsed"; done
grep -q '│ 6 *$' <<<"$screen" && fail "a hidden line is shown"
tm send-keys -t "$pane" C-r
wait_screen "│ 6"
screen=$(settled_screen)
for n in $(seq 1 12); do grep -q "│ $n *$" <<<"$screen" || fail "line $n is not shown expanded"; done
grep -q 'lines hidden' <<<"$screen" && fail "the expanded output still has its hint"

tm send-keys -t "$pane" "fail please" Enter
wait_screen "exited"
wait_screen "Ready"
screen=$(settled_screen)
grep -q 'x Failed exit 3' <<<"$screen" || fail "the failed command is not marked"
grep -q '^  exit status 3' <<<"$screen" || fail "the command's error is not shown"

tm send-keys -t "$pane" "show the file" Enter
wait_screen "shown"
wait_screen "Ready"
wait_screen "end-of-output"
screen=$(settled_screen)
grep -qF 'title␛]0;pwned␇ colour␛[31mred␛[0m end-of-output' <<<"$screen" ||
  fail "the output's sequences are not shown as text"
[ "$(tm display -p -t "$pane" '#{pane_title}')" = "Quorvane ◇ Ready" ] || fail "the output changed the pane title"

tm send-keys -t "$pane" "echo it" Enter
wait_screen "echoed"
wait_screen "Ready"
screen=$(settled_screen)
row=$(printf '%s\n' "$screen" | grep -n 'Ran echo 漢' | cut -d: -f1)
[ -n "$row" ] || fail "the CJK command is not shown"
printf '%s\n' "$screen" | sed -n "$((row + 1))p" | grep -q '^  cwd=' || fail "the CJK command wrapped into the next row"

# The output is kept as long as the settings' line limit (20 here): the model's next
# request carries it.
asked=$(wc -l <"$current/requests.jsonl")
tm send-keys -t "$pane" "count to forty" Enter
for _ in $(seq 1 600); do
  [ "$(wc -l <"$current/requests.jsonl")" -ge $((asked + 2)) ] && break
  sleep 0.1
done
grep -qF '(21 lines omitted; see command log for full output)' "$current/requests.jsonl" ||
  fail "the output is not cut at the settings' line limit"
tm send-keys -t "$pane" C-d
check_ending 0
echo "tui_e2e: 5 commands in the timeline: collapsed and expanded output, a failure, sequences, CJK, the line limit" >&2

# ---- 6. slash commands with the real agent
echo '[]' >"$tmp/slash.json"
# An account service whose device login stays pending.
cat >"$tmp/account.py" <<'EOF'
import http.server, json, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path.endswith("/auth/device/code"):
            body = {"device_code": "dc", "user_code": "WXYZ-9876", "verification_url": "https://vorn.example/device",
                    "expires_in": 1200, "interval": 2}
        else:
            body = {"status": "pending"}
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.serve_forever()
EOF
python3 "$tmp/account.py" "$tmp/account.port" &
pids+=($!)
wait_file "$tmp/account.port"
QV_ENV="ZIDIRO_API_URL=http://127.0.0.1:$(cat "$tmp/account.port")" QV_WS_SETUP='git init -q && echo one >a.txt && git add a.txt &&
  git -c user.name=t -c user.email=t@t commit -qm base' \
  start slash 0 '{"provider": {"provider": "openai", "model": "mock-model"}}'
secret="sk-pasted-$(date +%s%N)"
# A command in the history before the keys: Up brings it back, a sign that Up was
# handled, unless a key came in between.
tm send-keys -t "$pane" "/version" Enter
wait_screen "Build time:"
tm send-keys -t "$pane" "/apikey set openai" Enter
wait_screen "Input is masked."
tm set-buffer -b qvkey "$secret"
tm paste-buffer -p -d -b qvkey -t "$pane"
wait_screen "****"
grep -qF "$secret" <<<"$(tm capture-pane -p -t "$pane")" && fail "the key shows while it is typed"
tm send-keys -t "$pane" Enter
wait_screen 'API key saved for openai.'
grep -qF "\"openai\": \"$secret\"" "$current/home/.quorvane/settings.json" || fail "settings.json does not hold the key"
# Up brings back the command before the keys, and a mark typed then shows behind it: the
# Up was handled. The screen must not show the text.
recalled() {  # text failure
  tm send-keys -t "$pane" Up
  tm send-keys -t "$pane" -l "ZQ"
  wait_screen "/versionZQ"
  grep -qF "$1" <<<"$(tm capture-pane -p -t "$pane")" && fail "$2"
  tm send-keys -t "$pane" C-u
}
recalled "$secret" "the key came back with the history"
tm send-keys -t "$pane" "/apikey set openai sk-typed-$secret" Enter
wait_screen 'API key saved for openai.'
recalled "sk-typed" "a key typed on the command line came back with the history"

tm send-keys -t "$pane" "/checkpoint first one" Enter
wait_screen "Checkpoint saved:"
hash=$(settled_screen | grep -o '[0-9a-f]\{40\}' | tail -n 1)
[ -n "$hash" ] || fail "no checkpoint hash on the screen"
echo two >"$current/ws/a.txt"
tm send-keys -t "$pane" "/diff" Enter
wait_screen "+two"
tm send-keys -t "$pane" "/checkpoint list" Enter
wait_screen "${hash:0:8} first one — "
tm send-keys -t "$pane" "/restore $hash" Enter
# Asked first, with what it would change; the answer names the checkpoint that undoes it.
wait_screen "Restore checkpoint ${hash:0:8}? This changes 1 file:"
[ "$(cat "$current/ws/a.txt")" = two ] || fail "the restore ran before it was answered"
tm send-keys -t "$pane" y
wait_screen "Restored checkpoint ${hash:0:8} (1 file)."
wait_screen "Safety checkpoint "
[ "$(cat "$current/ws/a.txt")" = one ] || fail "the restore did not bring the file back"
tm send-keys -t "$pane" "/permissions mode full" Enter
wait_screen "Permission mode set to full."
grep -q '"execute_all_commands": true' "$current/home/.quorvane/settings.json" || fail "the approval mode was not written"
# A login that waits for approval ends with the UI.
tm send-keys -t "$pane" "/login" Enter
wait_screen "WXYZ-9876"
tm send-keys -t "$pane" C-d
check_ending 0
grep -qF "$secret" "$current/ws/quorvane.log" && fail "the key reached quorvane.log"
grep -rqF "$secret" "$current/home/.quorvane/sessions" 2>/dev/null && fail "the key reached a session file"
echo "tui_e2e: 6 a pasted key saved and never shown; checkpoints, diff, approval mode; a pending login ends at quit" >&2

# ---- 7. the development lab
echo '[]' >"$tmp/lab.json"
QV_ARGS="dev terminal-lab --speed 20" start lab 0 '{}'
# The fixture's closing notice, which says how to leave, comes into view by itself with
# the fixture's last notices above it.
wait_screen "Fixture complete. Press Ctrl+C to exit."
wait_screen "Checkpoint Saved terminal fixture checkpoint abc123timeline"  # the fixture's last notice
tm send-keys -t "$pane" "/demo failed" Enter
wait_screen "Audit rejected unsafe edit"
grep -qF "Fixture complete." <<<"$(tm capture-pane -p -t "$pane")" && fail "/demo did not clear the history"
tm send-keys -t "$pane" C-c
check_ending 0
echo "tui_e2e: 7 the lab replays live, /demo replays again, ctrl+c quits" >&2

# ---- 8. live mode: a Telegram chat drives the UI's agent
# The npm Bot API emulator on 127.0.0.1; the UI's bot polls it. The chat's text runs a
# turn that the UI shows, and the chat's last message is the answer.
if start_telegram; then
  tg_token="5555:tui-live-token"
  python3 - "$tmp/live.json" <<'PY'
import json, sys
def answer(text):
    return [{"id": "a", "choices": [{"index": 0, "delta": {"content": text}}]},
            {"id": "a", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}, "[DONE]"]
long = "Set **max_tokens** in config_file.yaml. Use my_var and other_var.\n" + "".join(
    f"Paragraph {i:03}: words to make a long answer, `code_{i}` & <tags> in **bold**.\n" for i in range(140)) + "The end."
# The terminal's own turn: fifteen parts, 700 ms apart, during which the phone speaks.
slow = [{"id": "a", "choices": [{"index": 0, "delta": {"content": f"Terminal answer part {i}. "}}]}
        for i in range(1, 16)] + [{"id": "a", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}, "[DONE]"]
json.dump([answer("Answered the chat."), answer("Second answer."), answer(long), slow, answer("Phone answer.")],
          open(sys.argv[1], "w"))
PY
  # Events 700 ms apart: a phone turn lasts long enough for the UI's own output.
  QV_ENV="QUORVANE_TELEGRAM_API_URL=$tg_url" \
    start live 700 "{\"provider\": {\"provider\": \"openai\", \"model\": \"mock-model\"},
      \"live_mode\": {\"enabled\": true, \"telegram_token\": \"$tg_token\", \"telegram_chat_id\": 42,
                      \"allowed_user_ids\": [42], \"allow_remote_session_start\": true}}"
  tm send-keys -t "$pane" "/halvo status" Enter
  wait_screen "Enabled: true"
  wait_screen "Transport: telegram"
  chat_say "$tg_token" "hello from the chat"
  wait_screen "hello from the chat"
  wait_screen "Answered the chat."
  wait_bot_text "$tg_token" "Answered the chat."
  [ "$(bot_texts "$tg_token" | tail -n 1)" = "Answered the chat." ] ||
    fail "the chat's last message is not the answer: $(bot_texts "$tg_token")"
  grep -q "hello from the chat" "$current/requests.jsonl" || fail "the chat's text did not reach the model"
  tm send-keys -t "$pane" "/status" Enter
  wait_screen "Live/Halvo: enabled=true via=telegram daemon=false"
  # The UI's own output, written while a phone turn runs, stays beside its answer; the
  # status row is busy from the phone's text on.
  tm send-keys -t "$pane" "/clear" Enter
  for _ in $(seq 1 200); do grep -qF "Answered the chat." <<<"$(tm capture-pane -p -t "$pane")" || break; sleep 0.1; done
  chat_say "$tg_token" "second from the chat"
  wait_screen "second from the chat"
  screen=$(tm capture-pane -p -t "$pane")
  if grep -q " Ready " <<<"$(tail -n 2 <<<"$screen")" && ! grep -qF "Second answer." <<<"$screen"; then
    fail "the status row says Ready during a phone turn: $screen"
  fi
  tm send-keys -t "$pane" "/status" Enter
  wait_screen "Live/Halvo: enabled=true"
  wait_screen "Second answer."
  wait_bot_text "$tg_token" "Second answer."
  screen=$(settled_screen)
  grep -qF "Live/Halvo: enabled=true" <<<"$screen" || fail "the phone turn's end overwrote the UI's output: $screen"
  # An 11,000-character answer with Markdown reaches the (strict) chat whole, in parts.
  chat_say "$tg_token" "a long answer please"
  for _ in $(seq 1 600); do bot_texts "$tg_token" | grep -qF "The end." && break; sleep 0.1; done
  texts=$(bot_texts "$tg_token")
  grep -qF "Set <b>max_tokens</b> in config_file.yaml. Use my_var and other_var." <<<"$texts" ||
    fail "the Markdown did not arrive as valid HTML: $texts"
  for i in 000 069 139; do
    grep -qF "Paragraph $i: words to make a long answer, <code>code_$((10#$i))</code> &amp; &lt;tags&gt; in <b>bold</b>." \
      <<<"$texts" || fail "paragraph $i of the long answer is missing"
  done
  [ "$(bot_texts "$tg_token" | tail -n 1 | grep -c 'The end.$')" = 1 ] || fail "the long answer does not end the chat"
  # The answer goes out first, then its turn's progress message goes.
  for _ in $(seq 1 300); do grep -q "^🤖" <<<"$(bot_texts "$tg_token")" || break; sleep 0.1; done
  grep -q "^🤖" <<<"$(bot_texts "$tg_token")" && fail "a progress message was left in the chat: $(bot_texts "$tg_token")"
  # A phone prompt sent during a terminal turn of the same session waits for its end:
  # the chat hears that it waits, and the model hears it after the terminal's answer.
  tm send-keys -t "$pane" "terminal prompt" Enter
  for _ in $(seq 1 300); do grep -qF "terminal prompt" "$current/requests.jsonl" && break; sleep 0.1; done
  chat_say "$tg_token" "phone during terminal"
  wait_bot_text "$tg_token" "📥"
  wait_bot_text "$tg_token" "Phone answer."
  python3 - "$current/requests.jsonl" <<'PY' || fail "the phone prompt ran during the terminal turn: $(cat "$current/requests.jsonl")"
import sys
asked = [line for line in open(sys.argv[1]) if "phone during terminal" in line]
sys.exit(0 if asked and "Terminal answer part 15." in asked[0] else 1)
PY
  tm send-keys -t "$pane" C-d
  check_ending 0
  echo "tui_e2e: 8 live mode: /halvo status, a chat's text runs a turn the UI shows, the answer ends the chat;" \
    "the UI's output stays beside a phone turn; a long Markdown answer arrives whole in valid parts;" \
    "a phone prompt waits for the terminal's turn" >&2
else
  # scripts/setup.sh installs both.
  missing_tool "8 live mode" "node or the npm Bot API emulator ($npm_modules/telegram-test-api) is missing; scripts/setup.sh installs it"
fi

# ---- 9. the UI's own approval switches stay out of settings.json; ask holds for edits across a restart
edit_call='[{"id":"w1","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"w1","type":"function","function":{"name":"write_file","arguments":"{\"path\":\"asked.txt\",\"content\":\"x\\n\"}"}}]}}]},{"id":"w1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]},"[DONE]"]'
{
  echo '['
  call s1 "ls"; echo ','; answer "listed"; echo ','
  echo "$edit_call"; echo ','; answer "edit refused"
  echo ']'
} >"$tmp/modes.json"
start modes 0 '{"provider": {"provider": "openai", "model": "mock-model"}, "auto_approval": {"enabled": false}}'
before=$(cat "$current/home/.quorvane/settings.json")
tm send-keys -t "$pane" "list the files" Enter
wait_screen "listed"
grep -qF '✓ Ran [sandbox] ls' <<<"$(settled_screen)" || fail "the safe command did not run unasked under the UI's defaults"
[ "$(cat "$current/home/.quorvane/settings.json")" = "$before" ] ||
  fail "the UI wrote its approval defaults to settings.json, where the other front ends read them"
tm send-keys -t "$pane" "/permissions mode full" Enter
wait_screen "Permission mode set to full."
tm send-keys -t "$pane" "/permissions mode ask" Enter
wait_screen "Permission mode set to ask."
tm send-keys -t "$pane" C-d
check_ending 0
restart
tm send-keys -t "$pane" "write a file" Enter
wait_screen 'Write to file `asked.txt`'
tm send-keys -t "$pane" Escape
wait_screen "edit refused"
[ ! -e "$current/ws/asked.txt" ] || fail "the edit was written unasked"
tm send-keys -t "$pane" C-d
check_ending 0
echo "tui_e2e: 9 the UI's defaults over a file with approvals off, never written; full, ask and a restart ask for an edit" >&2
