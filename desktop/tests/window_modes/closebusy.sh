# closebusy (VUSK, the vusk program, as a sixth argument): a tab whose child ignores SIGTERM is
# closed from its tab strip while its answer streams; the child gets the whole stop grace (10 s)
# to save before it is killed, with what it started, and the program goes on. Sourced by
# window_test.sh.
for tool in xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
# The tab's child as a stubborn program: the shell ignores SIGTERM and keeps the real child, which
# never sees it, running with the program's pipe as its standard input.
mkdir -p "$tmp/stubborn"
stubborn=$tmp/stubborn/vusk
printf '#!/bin/sh\ntrap "" TERM\nexec 3<&0\n"%s" "$@" <&3 3<&- &\nwait\nwait\n' "$vusk" >"$stubborn"
chmod 755 "$stubborn"
start_fake_model "$stubborn"
start_signed_in
sleep 3
composer
xdotool type --delay 30 "Please answer slowly"
xdotool key Return
await "the question at the model" grep -qF "Please answer slowly" "$tmp/model.log"
child=$(pgrep -P "$pid" -f 'serve --addr' | head -1)
[[ -n "$child" ]] || fail "no serve child of the program"
inner=$(pgrep -P "$child" | head -1)
[[ -n "$inner" ]] || fail "no vusk under the stubborn child"
# A second tab, so the first may close; then the first tab's close button (its title, the
# question, is cut to the same width whatever the question).
click_at "${NEW_TAB_X:-1156}" "${NEW_TAB_Y:-84}"
sleep 2
now_ms() { echo $(($(date +%s%N) / 1000000)); }
closed=$(now_ms)
click_at "${FIRST_TAB_CLOSE_X:-411}" "${FIRST_TAB_CLOSE_Y:-84}"
alive() { [[ -e /proc/$1 ]] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
sleep 8
alive "$child" || fail "the child was ended $(($(now_ms) - closed)) ms after the tab closed, before its grace"
shoot closing
# Polled finely: the end's moment is what is checked.
for _ in $(seq 1500); do alive "$child" || break; sleep 0.01; done
took=$(($(now_ms) - closed))
alive "$child" && fail "the child outlived its grace by far"
within 10 not alive "$inner" || fail "what the child started outlived it"
((took >= 10000)) || fail "the child was ended after $took ms"
runs || fail "the program ended"
echo "the child was ended $took ms after its tab closed; screenshot: ${shot%.png}-closing.png"
