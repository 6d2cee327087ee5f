# onehome: one program per home. The first, signed in, runs on the test's bus with its keyring;
# a second on the same HOME but another session bus, no keyring and another configuration folder
# (XDG_CONFIG_HOME, as another login may have it) is refused with the Chinese message and a
# dialog (screenshot), exit 1, having written nothing of the first's (traced); a third without a
# display says it on standard error and exits 1. The first runs on, with one main window.
# Sourced by window_test.sh.
for tool in xdotool strace; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
start_signed_in
refusal="另一个 VUSKHalvane 窗口正在使用本机的案件和会话数据"
other=$tmp/other-login/config
mkdir -p "$tmp/other-login"
# Ends the process $1 and everything below it (on a failure: no program or bus is left behind).
kill_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do kill_tree "$child"; done
  kill -9 "$1" 2>/dev/null
}
end_session() { kill_tree "$1"; wait "$1" 2>/dev/null; }

XDG_CONFIG_HOME=$other dbus-run-session -- strace -f -qq -o "$tmp/second.trace" \
  -e trace=open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,truncate \
  "$exe" >"$tmp/second.out" 2>"$tmp/second.err" &
second=$!
refused() { grep -qF "$refusal" "$tmp/second.err"; }
within 60 refused || { end_session "$second"; fail "the second program's refusal: $(cat "$tmp/second.err")"; }
dialog_shown() { xdotool search --onlyvisible --name '^VUSKHalvane$' >/dev/null 2>&1; }
within 60 dialog_shown || { end_session "$second"; fail "the refusal's dialog"; }
sleep 1
shoot refused
dialog=$(xdotool search --onlyvisible --name '^VUSKHalvane$' | head -1)
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool mousemove --window "$dialog" $((WIDTH / 2)) $((HEIGHT - 16)) click 1
ended() { ! kill -0 "$second" 2>/dev/null; }
within 30 ended || { end_session "$second"; fail "the refused program did not end"; }
wait "$second"
rc=$?
[[ $rc == 1 ]] || fail "the second program exited $rc: $(cat "$tmp/second.err")"
# Written, made or removed by the second in the first's places: nothing but the lock it asked for.
written=$(grep -E 'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|mkdir|rename|unlink|truncate|creat\(' "$tmp/second.trace" |
  grep -F -e "\"$HOME/.vusk" -e "\"$HOME/.config/vusk" | grep -vF "\"$HOME/.vusk/desktop.lock\"" | grep -vE ' = -1 E')
[[ -z "$written" ]] || fail "the second program touched the first's files: $written"
grep -qF "\"$HOME/.vusk/desktop.lock\"" "$tmp/second.trace" || fail "the second program never asked for the home's lock"
[[ ! -e "$other/vusk" ]] || fail "the second program made its configuration folder: $(ls -la "$other/vusk")"

# Without a display there is no dialog: the refusal is the error line, and the program ends.
env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME=$other dbus-run-session -- "$exe" >"$tmp/third.out" 2>"$tmp/third.err" &
third=$!
within 30 not kill -0 "$third" 2>/dev/null || { end_session "$third"; fail "the program without a display did not end"; }
wait "$third"
rc=$?
[[ $rc == 1 ]] || fail "the program without a display exited $rc: $(cat "$tmp/third.err")"
grep -qF "$refusal" "$tmp/third.err" || fail "the program without a display said: $(cat "$tmp/third.err")"

runs || fail "the first program ended"
[[ $(xwininfo -root -tree | grep -cF "\"$title\"") == 1 ]] || fail "not one main window"
echo "screenshot: ${shot%.png}-refused.png"
