# keptturn (VUSK as the sixth argument): what the lawyer saw of a turn outlives the process that
# ran it. Signed in through the form, a question the fake model answers slowly; a few seconds into
# the answer the tab's serve child is killed with -9: the page ends the turn, the session file
# already holds the question, and the answer's draft beside it what was shown. Started again (the
# stored sign-in restored), the conversation shows the question, the shown part of the answer and
# the mark that it was cut, and the file holds them. Then a second slow answer, the program ended
# with SIGTERM a few seconds in: started again, that part is kept and marked too. Screenshots of
# each step. Sourced by window_test.sh.
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
start_signed_in
sleep 3
# The draft beside the session file holds some of the streamed answer.
drafted() { grep -qF '已收到' "${1%.jsonl}.draft.json" 2>/dev/null; }

# 1. The tab's child killed with -9 while it answers.
ask "Please answer slowly: first"
await "the first question saved before the answer" bash -c "grep -rlqF --include='*.jsonl' 'Please answer slowly: first' '$HOME'"
session=$(session_with "Please answer slowly: first")
await "the answer's draft beside $session" drafted "$session"
sleep 1
shoot streaming
child=$(pgrep -P "$pid" -f 'serve --addr' | head -1)
[[ -n "$child" ]] || fail "no serve child of the program"
kill -9 "$child"
sleep 3
shoot child-killed
runs || fail "the program ended with its tab's child"

# Started again: the conversation is read through a new child, which takes the file and keeps
# the cut answer with its mark.
restart_restoring_sign_in
await "the cut answer kept with its mark" bash -c "[[ \$(grep -cF 'was cut off before it finished' '$session') -ge 1 ]]"
grep -qF '"role":"assistant","content":"已收到' "$session" || grep -qF '已收到' "$session" ||
  fail "the shown part of the answer is not in the session: $(tail -c 600 "$session")"
[[ -e "${session%.jsonl}.draft.json" ]] && fail "the draft stayed beside the session"
python3 - "$session" <<'EOF' || fail "the session's order is not question, shown answer, mark"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
roles = [(m.get("role"), str(m.get("content", ""))) for m in lines if m.get("role") != "system"]
at = next(i for i, (r, c) in enumerate(roles) if r == "user" and "Please answer slowly: first" in c)
assert roles[at + 1][0] == "assistant" and "已收到" in roles[at + 1][1], roles[at:at + 3]
assert roles[at + 2][0] == "user" and "was cut off before it finished" in roles[at + 2][1], roles[at:at + 3]
EOF
sleep 3
shoot restored-after-kill

# 2. The program ended with SIGTERM while the next answer streams.
ask "Please answer slowly: second"
await "the second answer streaming" drafted "$session"
sleep 2
child=$(pgrep -P "$pid" -f 'serve --addr' | head -1)
kill -TERM "$pid"
wait "$pid"
pid=
serving() { [[ -n "$child" && -e /proc/$child ]] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$child/stat" 2>/dev/null; }
within 30 not serving || { kill -9 "$child"; fail "the serve child outlived the program"; }
"$exe" >"$log" 2>&1 &
pid=$!
await_window "the window shown again"
await "the second cut answer kept with its mark" bash -c "[[ \$(grep -cF 'was cut off before it finished' '$session') -ge 2 ]]"
sleep 3
shoot restored-after-sigterm
echo "screenshots: ${shot%.png}-{streaming,child-killed,restored-after-kill,restored-after-sigterm}.png"
