# toolservers (VUSK as a sixth argument): a real tool server, the protocol's "everything" server
# from npm, configured in config.toml. Signed in, Control+, opens the settings; the wheel brings
# the tool servers up (the server's name found on screen by tesseract). Its switch clicked off
# shows it switched off (a host shared by the workspace's tabs keeps its process), clicked on
# shows it connected with its tools; then, with the keyboard from the switch,
# its removal asked and confirmed: config.toml no longer names it and keeps its other lines. A
# second server that does not start by itself is switched on, then given a start tier with the
# keyboard: config.toml then starts it by itself (screenshots of each step). Sourced by
# window_test.sh with its helpers.
for tool in xdotool tesseract node; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
npm_dir=${VUSK_NPM_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build/npm}
server=$npm_dir/node_modules/@modelcontextprotocol/server-everything/dist/index.js
[[ -f "$server" ]] || { echo "skipped: no tool server at $server (scripts/install-deps.sh --tests)"; exit 77; }

mkdir -p "$HOME/.vusk"
config=$HOME/.vusk/config.toml
printf '%s\n' '# 律所的设置' 'default_model = "fake"' '[sandbox]' 'bash = "off"' '[[providers]]' 'name = "fake"' \
  'kind = "openai"' 'base_url = "http://127.0.0.1:9/v1"' 'model = "m-fake"' 'api_key_env = "FAKE_KEY"' '' \
  '[[plugins]]' 'name = "everything"' 'command = "node"' "args = [\"$server\"]" '' \
  '[[plugins]]' 'name = "manual"' 'command = "node"' "args = [\"$server\"]" 'auto_start = false' >"$config"
export VUSK_BINARY=$vusk
start_signed_in
sleep 2
focus_window
"$xwindow" ctrl comma "$title" || fail "no window for the Settings shortcut"
sleep 2

# The centre and the left edge of a word on the screen, as "x y left", read by tesseract.
# The screen is read grey at twice its size, where short names are found more surely.
word_at() {
  import -window root "$tmp/screen.png" 2>/dev/null || return 1
  convert "$tmp/screen.png" -colorspace Gray -resize 200% "$tmp/large.png" 2>/dev/null || return 1
  tesseract "$tmp/large.png" - -l eng tsv 2>/dev/null |
    awk -F'\t' -v w="$1" '$12 == w && $11 > 50 { print int(($7 + $9 / 2) / 2), int(($8 + $10 / 2) / 2), int($7 / 2); exit }'
}
serving() { pgrep -f -- "$server" >/dev/null; }
# Where the switch of server $1 (everything unless named) stands on the screen, "X Y", found by
# its name on the accessibility bus (a name in bold beside a check box is read poorly by
# tesseract); the page scrolls it into view.
switch_at() {
  /usr/bin/python3 -B "$(dirname "$0")/page_element.py" "在当前会话启用 ${1:-everything}" --role "check box" --within "${2:-60}"
}
# The row of server $2 (everything unless named) as tesseract reads it: its name, state and transport.
row_says() {
  local at y
  at=$(switch_at "${2:-everything}" 5) || return 1
  y=${at#* }
  [[ -n "$y" ]] || return 1
  import -window root "$tmp/screen.png" 2>/dev/null || return 1
  # Grey and enlarged: the green of a connected state reads poorly as it is.
  convert "$tmp/screen.png" -crop "720x26+20+$((y - 13))" -colorspace Gray -resize 300% "$tmp/row.png" 2>/dev/null || return 1
  tesseract "$tmp/row.png" - -l chi_sim --psm 7 2>/dev/null | tr -d ' ' | grep -qF "$1"
}
# Clicks the server's switch (a notice line above may have moved the row since it was last found).
click_switch() {
  local at
  at=$(switch_at "${1:-}") || fail "the tool server's row left the screen"
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1
}

await "the tool server started" serving
# The wheel over the settings until the server's row is in the upper half of the screen, where the
# rows below it are in view too.
place=
for _ in $(seq 40); do
  place=$(word_at everything)
  if [[ -n "$place" ]] && (($(cut -d' ' -f2 <<<"$place") < 420)); then break; fi
  xdotool mousemove 640 500 click 5 click 5
  sleep 0.5
  place=
done
[[ -n "$place" ]] || { shoot toolservers-unfound; fail "the tool server's row never came up"; }
shoot toolservers
within 120 row_says 已连接 || fail "the server's row does not say it is connected"

click_switch
within 120 row_says 已停用 || { shoot toolservers-still; fail "the switch off does not show the server off"; }
sleep 1
shoot toolservers-off
click_switch
within 120 row_says 已连接 || { shoot toolservers-not-again; fail "the switch on does not show the server connected"; }
serving || fail "the server switched on does not run"
sleep 1
shoot toolservers-on

# From the switch: the tool list, the start tier, reconnect, edit, then removal, which asks first.
grep -qF 'name = "everything"' "$config" || fail "the server left config.toml before its removal"
for _ in $(seq 5); do xdotool key Tab; sleep 0.1; done
xdotool key Return
sleep 1
shoot toolservers-asked
grep -qF 'name = "everything"' "$config" || fail "one press removed the server without asking"
xdotool key Return
within 120 not grep -qF 'name = "everything"' "$config" || { shoot toolservers-kept; fail "config.toml still names the server: $(cat "$config")"; }
sleep 1
shoot toolservers-removed
grep -qF '# 律所的设置' "$config" || fail "the file's own comment was lost"
grep -qF 'name = "fake"' "$config" || fail "the provider was lost"
within 120 not row_says everything || fail "the removed server is still listed"

# The server that does not start by itself: switched on in the conversation, config.toml unchanged.
click_switch manual
within 120 row_says 已连接 manual || { shoot toolservers-manual-off; fail "the switch on does not connect the second server"; }
grep -qF 'auto_start = false' "$config" || fail "switching on in the conversation changed config.toml"
sleep 1
shoot toolservers-manual-on
# From its switch past its tool list to its start tier, which says it does not start by itself;
# the arrow key picks the first tier.
for _ in 1 2; do xdotool key Tab; sleep 0.1; done
xdotool key Down
within 120 not grep -qF 'auto_start = false' "$config" ||
  { shoot toolservers-manual-kept; fail "config.toml still keeps the server from starting: $(cat "$config")"; }
grep -qF 'name = "manual"' "$config" || fail "the re-tiered server left config.toml"
sleep 1
shoot toolservers-manual-tiered
