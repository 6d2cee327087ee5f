# steer (VUSK as the sixth argument): signed in, a question whose answer the fake model streams
# for half a minute; while it runs the composer offers 引导, and a note typed into the
# composer and handed over with it reaches the model in the same conversation, the
# conversation saying it was passed on, the answers before and after it drawn apart as after a
# re-read; a second slow answer stopped ends at once with the cut mark and 已停止 (screenshots
# while running, after the note, answered, stopped).
# Sourced by window_test.sh.
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
start_signed_in
sleep 3
ask "Please answer slowly"
sleep 3
shoot running
# The note goes in the composer; from it the keyboard passes the microphone (语音) to 引导.
note="请重点关注违约金是否过高，并核对借条原件"
composer
paste_text "$note"
xdotool key --delay 150 Tab Tab space
await "the note at the model" grep -qF "$note" "$tmp/model.log"
sleep 1
shoot steered
first=$(session_with "Please answer slowly")
[[ -n "$first" ]] || fail "the question was not saved"
await "the note kept in the same conversation" grep -qF "$note" "$first"
answered() { [[ $(grep -cF "再决定是否主张调整" "$first") -ge 1 ]]; }
await "the answer saved" answered
sleep 2
shoot answered
# Live as after a re-read: the answer before the note and the one after it are two answers, each
# with its own export.
show_named "导出 Word" --role "push button" --after "导出 Word" --within 30
# Stopped mid-answer: the turn ends with its words at once, the cut mark as the session keeps it
# and the stop, not only after a re-read.
ask "Please answer slowly once more"
sleep 4
click_named 停止 --role "push button"
show_named "以上回答没有完成，这里保留的是中断时已显示的部分" --text --within 30
show_named "已停止。" --text --within 30
sleep 1
shoot stopped
echo "screenshots: ${shot%.png}-{running,steered,answered,stopped}.png"
