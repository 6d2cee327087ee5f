# trash (VUSK as the sixth argument): signed in, two conversations (the second through 会话记录 →
# 新会话); the earlier one is moved to the trash from the list (删除, asked first), its file
# leaving its place; 回收站 lists it and 恢复 puts it back at its path; opened again in the tab,
# its history is shown and the next question lands in it (screenshots of each step). Sourced by
# window_test.sh.
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
start_signed_in
sleep 3

ask "First question alpha"
await "the first question saved" bash -c "grep -rlqF --include='*.jsonl' 'First question alpha' '$HOME'"
first=$(session_with "First question alpha")
await "the first answer saved" answered_in "$first"
open_sessions
xdotool key space  # 新会话 has the focus
sleep 2
ask "Second question beta"
await "the second question saved" bash -c "grep -rlqF --include='*.jsonl' 'Second question beta' '$HOME'"
second=$(session_with "Second question beta")
[[ "$second" != "$first" ]] || fail "新会话 did not start another session file"
await "the second answer saved" answered_in "$second"
sleep 1

# From 新会话: 清空当前会话, the two switches, the current row's 预览 重命名 删除, then the
# earlier row's 预览 在此标签页打开 重命名 删除.
open_sessions
shoot list
xdotool key --delay 150 Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab space
sleep 1
shoot delete-asked
# The question's focus is on 取消: the confirmation is the button before it.
xdotool key --delay 150 shift+Tab space
gone() { [[ ! -e "$first" ]]; }
await "the earlier conversation moved to the trash" gone
trashed=$(session_with "First question alpha")
[[ -n "$trashed" && "$trashed" != "$first" ]] || fail "the trashed conversation is nowhere: $trashed"
sleep 1
shoot deleted
# The keyboard is on 回收站 now; its one row offers 恢复.
xdotool key space
sleep 1.5
shoot trash
xdotool key --delay 150 Tab space
back() { [[ -f "$first" && ! -e "$trashed" ]]; }
await "the conversation back at its path" back
sleep 1
shoot restored
xdotool key Escape
sleep 1

# Opened again in the tab: its history is shown, and the next question lands in it.
open_sessions
xdotool key --delay 150 Tab Tab Tab Tab Tab Tab Tab Tab space
sleep 3
shoot reopened
ask "Third question gamma"
within 30 grep -qF "Third question gamma" "$first" ||
  fail "the question after the restore did not land in the restored conversation ($(session_with 'Third question gamma'))"
grep -qF "First question alpha" "$first" || fail "the restored conversation lost its history"
await "the third answer saved" bash -c "[[ \$(grep -cF '再决定是否主张调整' '$first') -ge 2 ]]"
sleep 1
shoot reopened-answered
echo "screenshots: ${shot%.png}-{list,delete-asked,deleted,trash,restored,reopened,reopened-answered}.png"
