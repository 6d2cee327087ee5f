# followup (VUSK as the sixth argument, on a 1024x700 screen): a lawyer's first day while the
# model works. The window and its save dialog lie inside the screen. A line sent with Return while
# a slow answer streams goes into that turn and reaches the model in the same conversation; one
# typed while an approval card waits reaches it once the card is answered. The page's web process
# killed mid-answer: the reloaded page shows the answer from its first line and 导出 Word writes it
# whole. An export into a read-only folder says so in Chinese, without a path or an English word.
# With the close notice open, SIGTERM ends the program within 10 s and the window's size stays.
# The program runs in a mount namespace of its own, with the read-only folder mounted there
# (skipped where none can be made). Screenshots of each step. Sourced by window_test.sh.
for tool in xdotool xclip unzip unshare nsenter; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
unshare -m --propagation private true 2>/dev/null || { echo "skipped: no mount namespace"; exit 77; }
vusk=${6:?the vusk program}
start_fake_model "$vusk"
# The program in a namespace of its own, where a folder of the home is a read-only file system
# (a share she may not write); `exec` keeps its process id.
readonly_dir=$HOME/只读文件夹
mkdir -p "$readonly_dir"
real_exe=$exe
exe=$tmp/in-namespace
printf '#!/bin/sh\nmount -t tmpfs -o ro,size=1m tmpfs "%s" || exit 1\nexec "%s" "$@"\n' "$readonly_dir" "$real_exe" >"$exe"
printf '%s\n' '#!/bin/sh' "exec unshare -m --propagation private \"$exe.inner\" \"\$@\"" >"$exe.outer"
mv "$exe" "$exe.inner"
mv "$exe.outer" "$exe"
chmod 755 "$exe" "$exe.inner"
start_signed_in
sleep 3
read -r screen_w screen_h < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
inside_screen() {
  local geometry x y w h
  geometry=$(xwininfo -name "$1")
  x=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$geometry")
  y=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$geometry")
  w=$(sed -n 's/^ *Width: *//p' <<<"$geometry")
  h=$(sed -n 's/^ *Height: *//p' <<<"$geometry")
  ((x >= 0 && y >= 0 && x + w <= screen_w && y + h <= screen_h)) ||
    fail "\"$1\" is ${w}x${h} at $x,$y on a ${screen_w}x${screen_h} screen"
}
inside_screen "$title"

# Return while the answer streams.
ask "Please answer slowly"
sleep 4
note="顺便问一下诉讼时效"
composer
paste_text "$note"
xdotool key Return
await "the note at the model" grep -qF "$note" "$tmp/model.log"
sleep 1
shoot steered
first=$(session_with "Please answer slowly")
[[ -n "$first" ]] || fail "the question was not saved"
await "the note kept in the same conversation" grep -qF "$note" "$first"
answered_twice() { [[ $(grep -cF "再决定是否主张调整" "$first") -ge 2 ]]; }
await "both answers saved" answered_twice
sleep 2
shoot steered-answered

# A card waits; she types instead of clicking 允许.
ask "Please list the folder"
show_named "允许" --role "push button" --within 60
card_note="不用列目录，直接回答"
composer
paste_text "$card_note"
xdotool key Return
sleep 1
shoot card-waiting
grep -qF "$card_note" "$tmp/model.log" && fail "the note reached the model before the card was answered"
click_named "允许" --role "push button"
await "the card's note at the model" grep -qF "$card_note" "$tmp/model.log"
answers() { grep -oF "再决定是否主张调整" "$first" | wc -l; }
three() { (($(answers) >= 3)); }
await "the card's turn answered" three
sleep 3
shoot card-answered

# The page's web process dies mid-answer: the answer stays whole on the page and in the export.
web_process() { pgrep -P "$pid" -f WebKitWebProcess | head -1; }
ask "Please answer slowly once more"
sleep 5
old=$(web_process)
[[ -n "$old" ]] || fail "no web process under the program"
kill -9 "$old"
new_process() { local now; now=$(web_process); [[ -n "$now" && "$now" != "$old" ]]; }
await "a new web process" new_process
sleep 3
shoot reloaded-mid-answer
four() { (($(answers) >= 4)); }
await "the answer saved" four
sleep 2
shoot reloaded-answered
# The last answer's 导出 Word: into the read-only folder first, then into a writable one.
export_word() {
  eval "$(/usr/bin/python3 -B "$(dirname "$0")/page_element.py" "导出 Word" --role "push button" --last |
    awk '{print "bx=" $1 "; by=" $2}')"
  xdotool mousemove "$bx" "$by" click 1
  saving() { xdotool search --onlyvisible --name '导出专业法律文书' >/dev/null 2>&1; }
  await "the save dialog" saving
  sleep 1
}
export_word
inside_screen "导出专业法律文书"
shoot save-dialog
xdotool key ctrl+a
# Pasted whole, as her input method commits it: xdotool types Chinese by remapping keys, which a
# loaded machine garbles.
paste_text "$readonly_dir/律师函"
xdotool key Return
sleep 3
shoot readonly-refused
# Read off the screen as she reads it: the program's own step and the cause, nothing else.
for said in 操作失败 保存交付文件 该文件夹只读; do
  python3 -B "$(dirname "$0")/find_text.py" "${shot%.png}-readonly-refused.png" "$said" >/dev/null ||
    fail "the read-only folder is not said as such: no \"$said\" (${shot%.png}-readonly-refused.png)"
done
mkdir -p "$tmp/exports"
export_word
xdotool key ctrl+a
xdotool type --delay 30 "$tmp/exports/answer"
xdotool key Return
await "the exported answer" test -s "$tmp/exports/answer.docx"
text=$(unzip -p "$tmp/exports/answer.docx" word/document.xml | sed 's/<[^>]*>//g')
for part in "已收到。关于《房屋租赁合同》" "再决定是否主张调整"; do
  grep -qF "$part" <<<"$text" || fail "the exported answer lacks \"$part\""
done

# The close notice open, then SIGTERM: the program ends within 10 s, its window's size kept.
"$xwindow" close "$title" || fail "no window to close"
await "the close notice" bash -c "xdotool search --onlyvisible --name '^关闭窗口\$' >/dev/null"
shoot close-notice
kill -TERM "$pid"
ended() { ! runs; }
within 10 ended || fail "the program runs on 10 s after SIGTERM with the close notice open"
wait "$pid"
pid=
state=$(cat "$(state_file)")
grep -q '"width":0' <<<"$state" && fail "a zero-sized window was saved: $state"
echo "screenshots: ${shot%.png}-{steered,steered-answered,card-waiting,card-answered,reloaded-mid-answer,reloaded-answered,save-dialog,readonly-refused,close-notice}.png"
