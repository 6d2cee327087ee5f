# configtypo (VUSK as the sixth argument, on a 1024x700 screen): a lawyer breaks a line of
# config.toml by hand while the program runs, then writes in a new conversation. The window says
# which line of the file is wrong, in Chinese, nothing reaches the model, and her text stays in the
# composer; once she mended the file, Return sends that same text and it is answered. Screenshots
# of each step. Sourced by window_test.sh.
for tool in xdotool xclip tesseract; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
start_signed_in
sleep 3
good=$(cat "$HOME/.vusk/config.toml")
wrong=$(($(wc -l <"$HOME/.vusk/config.toml") + 2))  # the table header below a blank line
printf '\n[desktop\nfoo = 1\n' >>"$HOME/.vusk/config.toml"
click_named "新建会话" --role "push button" --last
sleep 3
note="请帮我看一下这份借款合同"
composer
paste_text "$note"
xdotool key Return
# Read off the screen as she reads it: the file's line at fault.
line_said() {
  shoot broken >/dev/null &&
    VUSK_FIND_TEXT_QUICK=1 python3 -B "$(dirname "$0")/find_text.py" "${shot%.png}-broken.png" "第${wrong}行有误" >/dev/null
}
within 120 line_said || fail "the line at fault is not said (${shot%.png}-broken.png)"
grep -qF "$note" "$tmp/model.log" && fail "the message reached the model on a broken configuration"
printf '%s\n' "$good" >"$HOME/.vusk/config.toml"
# Her text is still in the composer: Return alone sends it.
composer
xdotool key ctrl+End Return
await "her kept text at the model" grep -qF "$note" "$tmp/model.log"
answered() { [[ -n "$(session_with "$note")" ]] && grep -qF "再决定是否主张调整" "$(session_with "$note")"; }
await "the mended conversation answered" answered
shoot mended
runs || fail "the program ended"
kill -TERM "$pid"
wait "$pid"
pid=
echo "screenshots: ${shot%.png}-{broken,mended}.png"
