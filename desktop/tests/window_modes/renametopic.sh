# renametopic (VUSK, the vusk program, as a sixth argument): a conversation of two sessions (a
# first question, 会话记录 → 新会话, a second question) renamed in the tree: the record of each of
# its sessions holds the new title at once, the one not open as well as the open one, and the
# tree shows it. Screenshots before and after. Sourced by window_test.sh.
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
start_signed_in
sleep 3
session_with() { grep -rlF --include='*.jsonl' "$1" "$HOME" | head -1; }
ask() {
  composer
  xdotool type --delay 30 "$1"
  xdotool key Return
  await "\"$1\" saved" bash -c "grep -rlqF --include='*.jsonl' '$1' '$HOME'"
  await "the answer to \"$1\" saved" bash -c "grep -qF '再决定是否主张调整' \"\$(grep -rlF --include='*.jsonl' '$1' '$HOME' | head -1)\""
}
ask "First question alpha"
first=$(session_with "First question alpha")
# 新会话 has the focus when the session list opens from the composer's tools.
composer
xdotool key --delay 150 shift+Tab shift+Tab shift+Tab space
sleep 1.5
xdotool key space
sleep 2
ask "Second question beta"
second=$(session_with "Second question beta")
[[ "$second" != "$first" ]] || fail "新会话 did not start another session file"
shoot two-sessions

# The conversation's row in the tree: its rename control shows on hover.
title="租赁合同第十二条·违约金"
focus_window
xdotool mousemove --window "$win" "${ROW_X:-100}" "${ROW_Y:-170}"
sleep 0.5
click_at "${RENAME_X:-199}" "${RENAME_Y:-170}"
sleep 0.5
xdotool key ctrl+a
paste_text "$title"
xdotool key Return
# Read as the program writes it: the sessions' records right after the rename.
titled() {
  python3 - "$1.meta" "$title" <<'PY'
import json, sys
try:
    meta = json.load(open(sys.argv[1], encoding="utf-8"))
except (OSError, ValueError):
    sys.exit(1)
sys.exit(0 if meta.get("topic_title") == sys.argv[2] else 1)
PY
}
await "the open session renamed" titled "$second"
titled "$first" || fail "the first session still holds: $(head -c 400 "$first.meta")"
sleep 1
shoot renamed
echo "screenshots: ${shot%.png}-{two-sessions,renamed}.png"
