# sessions (VUSK, the vusk program, as a sixth argument): signed in through the form, a first
# question goes through the fake model; 会话记录 → 新会话 starts another conversation; the list
# then offers the earlier one, opened again in the tab (在此标签页打开), and the next question
# lands in that earlier session's file. A PNG put on the clipboard (xclip -t image/png) and pasted
# into the composer becomes an attachment chip, stored under the workspace's attachments, and is
# sent with the prompt. Screenshots of each step. Sourced by window_test.sh.
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
start_signed_in
sleep 3
focus_window

# The composer sits at the foot of the conversation; the session tools are the three controls
# before it (会话记录, 检查点, 粘贴剪贴板图片), so the keyboard reaches them from it backwards.
open_sessions() {
  composer
  xdotool key --delay 150 shift+Tab shift+Tab shift+Tab space
  sleep 1.5
}
answered_in() { grep -qF "再决定是否主张调整" "$1" 2>/dev/null; }

ask "First question alpha"
await "the first question saved" bash -c "grep -rlqF --include='*.jsonl' 'First question alpha' '$HOME'"
first=$(session_with "First question alpha")
await "the first answer saved" answered_in "$first"
sleep 1
shoot first-answer

# 新会话 has the focus when the list opens.
open_sessions
shoot sessions-list-first
xdotool key space
sleep 2
shoot new-session
ask "Second question beta"
await "the second question saved" bash -c "grep -rlqF --include='*.jsonl' 'Second question beta' '$HOME'"
second=$(session_with "Second question beta")
[[ "$second" != "$first" ]] || fail "新会话 did not start another session file"
await "the second answer saved" answered_in "$second"
sleep 1

# Now the list holds both; the earlier one is the second row (newest first): from 新会话 the
# keyboard passes 清空当前会话, the two list switches, the first row's 预览 and 重命名 (the
# current one is not offered again), then the earlier row's 预览 and 在此标签页打开.
open_sessions
shoot sessions-list-both
xdotool key --delay 150 Tab Tab Tab Tab Tab Tab Tab
sleep 0.5
shoot sessions-resume-focus
xdotool key space
sleep 3
shoot resumed
ask "Third question gamma"
resumed_in() { grep -qF "Third question gamma" "$first" 2>/dev/null; }
within 30 resumed_in || fail "the question after the resume did not land in the earlier session ($(session_with 'Third question gamma'))"
grep -qF "Third question gamma" "$second" && fail "the question after the resume landed in the newer session"
await "the third answer saved" bash -c "[[ \$(grep -cF '再决定是否主张调整' '$first') -ge 2 ]]"
sleep 1
shoot resumed-answered

# A pasted image: a small PNG on the clipboard, as a screenshot tool puts it there.
python3 - "$tmp/red.png" <<'EOF'
import struct, sys, zlib
w = h = 24
raw = b"".join(b"\x00" + b"\xc0\x20\x20" * w for _ in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
    chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
EOF
xclip -selection clipboard -t image/png -i "$tmp/red.png"
sleep 0.5
composer
xdotool key ctrl+v
stored() { find "$HOME" -path '*/.vusk/attachments/*' -name '*.png' -type f | grep -q .; }
await "the pasted image stored as an attachment" stored
image=$(find "$HOME" -path '*/.vusk/attachments/*' -name '*.png' -type f | head -1)
cmp -s "$image" "$tmp/red.png" || echo "note: the stored image was re-encoded by the program"
sleep 1.5
shoot attachment
xdotool type --delay 30 "Look at the picture"
xdotool key Return
await "the prompt with the picture at the model" grep -qF "Look at the picture" "$tmp/model.log"
# The turn carries the stored image (its reference or the image itself), not only the typed words.
carried() { grep -F "Look at the picture" "$first" | grep -qE "$(basename "$image")|image_url|data:image/png"; }
await "the picture in the saved turn" carried
sleep 1
shoot attachment-sent
echo "screenshots: ${shot%.png}-{first-answer,sessions-list-first,new-session,sessions-list-both,sessions-resume-focus,resumed,resumed-answered,attachment,attachment-sent}.png"
