# webprocess (on a 1024x700 screen): the window's first size fits the screen's work area. Signed
# in, the page's web process is killed (as memory pressure or a driver fault would end it): the
# window loads its page again in a new web process, the sign-in restored from the program (no
# second login), and takes clicks again. Then a message sent before any model is connected is
# answered by the hint to connect one. Screenshots before and after. Sourced by window_test.sh.
for tool in xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
# The tabs' conversations run in the repository's own vusk; no model is configured.
export VUSK_BINARY=${6:?the vusk program}
start_signed_in
sleep 3
shoot signed-in
check_painted "${shot%.png}-signed-in.png"
read -r screen_w screen_h < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
geometry=$(xwininfo -name "$title")
width=$(sed -n 's/^ *Width: *//p' <<<"$geometry")
height=$(sed -n 's/^ *Height: *//p' <<<"$geometry")
((width <= screen_w && height <= screen_h)) || fail "the window is ${width}x${height} on a ${screen_w}x${screen_h} screen"

web_process() { pgrep -P "$pid" -f WebKitWebProcess | head -1; }
old=$(web_process)
[[ -n "$old" ]] || fail "no web process under the program"
logins=$(grep -c '^POST /api/auth/login' "$tmp/identity.log")
: >"$tmp/identity.log"
kill -9 "$old"
new_process() { local now; now=$(web_process); [[ -n "$now" && "$now" != "$old" ]]; }
await "a new web process" new_process
await "the sign-in restored" grep -q '^GET /api/auth/me Bearer tok-window' "$tmp/identity.log"
sleep 4
shoot reloaded
check_painted "${shot%.png}-reloaded.png"
grep -q '^POST /api/auth/login' "$tmp/identity.log" && fail "a second login after the reload"
# The page takes clicks again: the sessions list opens.
click_named "会话记录"
sleep 2
shoot clicked
# No model is connected yet (a new installation): a message sent says so, and where to connect
# one, not "程序内部错误"; the conversation's child ended at start and nothing was sent.
xdotool key Escape
composer
paste_text "你好"
xdotool key Return
await "the child's reason" grep -qF "missing env DEEPSEEK_API_KEY" "$log"
sleep 3
shoot no-model
runs || fail "the program ended"
kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
[[ $rc == 0 ]] || fail "exit status $rc after SIGTERM"
