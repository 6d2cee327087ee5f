# sigkill (VUSK, the vusk program, as a sixth argument): the program killed with -9 while its
# children work leaves none of them running: a case page's import of a scanned sixty-page PDF
# read by the OCR engine, and a turn of the case tab in its vusk serve child, the fake model
# answering slowly. Before the kill, the engine's environment holds no way into the session (bus,
# display, X authority) and no key; after it, the serve child has saved the question. A
# screenshot before the kill. Sourced by window_test.sh.
for tool in xdotool xclip convert tesseract /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
# Everything the program starts inherits this mark (the keepers excepted, which have no
# environment): a process that left the program's tree is still found by it.
mark="VUSK_WINDOW_RUN_MARK=$$-$RANDOM"
real_exe=$exe
exe=$tmp/marked-desktop
printf '#!/bin/sh\n%s exec "%s" "$@"\n' "$mark" "$real_exe" >"$exe"
chmod 700 "$exe"
start_with_case_page

# Sixty pages of a 300 dpi scan, in a PDF without a text layer (PyMuPDF, Debian's).
mkdir -p "$HOME/picked"
convert -density 300 -background white -fill black -font Noto-Serif-CJK-SC -pointsize 12 -size 2080x \
  caption:'第一条 借款金额为人民币伍万元整，借款人应当按照约定的用途使用借款。第二条 借款期限自二〇二四年三月五日起至二〇二五年三月四日止。' \
  -bordercolor white -border 200x300 -type Grayscale "$tmp/page.png" || fail "ImageMagick made no scan"
/usr/bin/python3 -c "
import fitz, sys
d = fitz.open()
for _ in range(60):
    p = d.new_page(width=595, height=842)
    p.insert_image(p.rect, filename=sys.argv[1])
d.save(sys.argv[2])" "$tmp/page.png" "$HOME/picked/扫描卷宗.pdf" || fail "no scanned PDF"

# Every process below $1 as "pid start-time", the program's own included.
tree_of() {
  local table queue=("$1") p child
  table=$(ps -eo pid=,ppid=)
  while ((${#queue[@]})); do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    echo "$p $(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | cut -d' ' -f20)"
    for child in $(awk -v p="$p" '$2 == p { print $1 }' <<<"$table"); do queue+=("$child"); done
  done
}
# The command lines of the processes of a tree listing on standard input.
command_lines() { while read -r p _; do tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null; echo; done; }
# Whether a process of the program runs $1 (a pattern): read whole first, for grep -q would cut
# the pipe of a still-writing listing, a failure under pipefail.
runs_below() {
  local lines
  lines=$(tree_of "$pid" | command_lines)
  grep -q -- "$1" <<<"$lines"
}
engine_runs() { runs_below 'ocr_agent\.py auto'; }
# What still runs of the listing in $1 (the same process: same id and start time, no zombie) and
# whatever carries the program's mark.
left_running() {
  local p start now state
  while read -r p start; do
    [[ -r /proc/$p/stat ]] || continue
    now=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | cut -d' ' -f20)
    state=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | cut -d' ' -f1)
    [[ "$now" == "$start" && "$state" != Z ]] && echo "$p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
  done <"$1"
  for p in $(grep -lsz "^$mark\$" /proc/[0-9]*/environ | cut -d/ -f3); do
    state=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | cut -d' ' -f1)
    [[ -n "$state" && "$state" != Z ]] && echo "$p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) (marked)"
  done
}
nothing_left() { [[ -z "$(left_running "$1")" ]]; }

# The import, through the case page's chooser; the engine reads page after page.
until_chooser=$((SECONDS + 60))
until xdotool search --name '^选择案件材料$' >/dev/null; do
  ((SECONDS < until_chooser)) || fail "the material chooser never opened"
  focus_window
  click_at "${IMPORT_X:-412}" "${IMPORT_Y:-386}"
  within 3 xdotool search --name '^选择案件材料$' >/dev/null && break
  click_at "${INFO_X:-202}" "${INFO_Y:-192}"
  sleep 2
done
choose_path "选择案件材料" "$HOME/picked/扫描卷宗.pdf" chooser-scan
within 120 engine_runs || fail "no OCR engine among the program's processes: $(tree_of "$pid" | command_lines)"
# The engine itself, not its keeper (whose arguments name it).
engine=$(tree_of "$pid" | while read -r p _; do
  [[ "$(cat "/proc/$p/comm" 2>/dev/null)" != vusk-keeper ]] && grep -qa 'ocr_agent\.py' "/proc/$p/cmdline" 2>/dev/null && echo "$p"
done | head -1)
[[ -n "$engine" ]] || fail "the OCR engine ended before its environment was read"
engine_env=$(tr '\0' '\n' <"/proc/$engine/environ")
for name in DBUS_SESSION_BUS_ADDRESS DISPLAY XAUTHORITY WAYLAND_DISPLAY FAKE_KEY; do
  grep -q "^$name=" <<<"$engine_env" && fail "the OCR engine has $name"
done
grep -q "^$mark\$" <<<"$engine_env" || fail "the OCR engine's environment was not read: $engine_env"

# A turn in the case tab, answered slowly: the case page closed by its × (the dialog is 520
# pixels wide, centred, 6 % of the page's height below the menu bar), the composer typed into.
focus_window
eval "$(xdotool getwindowgeometry --shell "$win")"
click_at $((WIDTH / 2 + 235)) $((28 + (HEIGHT - 28) * 6 / 100 + 22))
sleep 1
message="请 slowly 梳理本案的借款事实"
send_from_composer "$message"
runs_below 'serve --addr' || fail "no serve child runs the turn"
engine_runs || fail "the OCR engine ended before the kill"
shoot before-kill

tree_of "$pid" >"$tmp/tree"
echo "--- the program's processes at the kill"; command_lines <"$tmp/tree"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
pid=
if ! within 20 nothing_left "$tmp/tree"; then
  left=$(left_running "$tmp/tree")
  awk '{ print $1 }' <<<"$left" | xargs -r kill -9
  fail "still running 20 s after the program was killed: $left"
fi
grep -rqF --include='*.jsonl' "$message" "$HOME" || fail "the serve child did not save the question"
