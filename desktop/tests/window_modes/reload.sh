# reload: a sign-in kept only for this run (the program on a session bus of its own where no
# keyring answers: the page says the sign-in will not be remembered), then the page loaded again
# from the console of the developer tools (文件 › 开发者工具), as a page that crashed and came
# back: the page asks the program for its sign-in and shows the workspace, not the password form;
# the identity service sees the token checked again and no second login. Screenshots before and
# after the reload. Sourced by window_test.sh.
for tool in xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
start_identity
# A session bus that starts no service: no keyring answers there.
cat >"$tmp/bus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
EOF
dbus-run-session --config-file="$tmp/bus.conf" -- "$exe" >"$log" 2>&1 &
wrapper=$!
program_of_wrapper() { pid=$(pgrep -P "$wrapper" -f "$(basename "$exe")" | head -1); [[ -n "$pid" ]]; }
await "the program under its own session bus" program_of_wrapper
await_window "the window shown"
sleep 2
sign_in_by_form
sleep 3
shoot signed-in-for-the-run
logins=$(grep -c '^POST /api/auth/login' "$tmp/identity.log")

# The developer tools (docked in the window), then their reload of the page.
focus_window
click_at "${FILE_MENU_X:-127}" "${FILE_MENU_Y:-15}"
sleep 1.5
shoot file-menu
click_at "${TOOLS_ITEM_X:-170}" "${TOOLS_ITEM_Y:-71}"
sleep 4
shoot developer-tools
# The console at the foot of the docked tools reloads the page.
: >"$tmp/identity.log"
click_at "${CONSOLE_X:-620}" "${CONSOLE_Y:-705}"
sleep 0.5
xdotool type --delay 20 "location.reload()"
xdotool key Return
# The reloaded page hands the program's token back, which the program checks once more.
await "the reloaded page's sign-in check" grep -q '^GET /api/auth/me Bearer tok-window' "$tmp/identity.log"
sleep 3
shoot reloaded
grep -q '^POST /api/auth/login' "$tmp/identity.log" && fail "the reloaded page signed in again"
[[ $logins == 1 ]] || fail "$logins logins before the reload"
echo "screenshots: ${shot%.png}-{signed-in-for-the-run,reloaded}.png"
