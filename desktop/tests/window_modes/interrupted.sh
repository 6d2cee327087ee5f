# interrupted: imports killed (under gdb) at two points, each recovered from the case page's
# banner with one click. Killed while the picked file is copied in, the banner offers
# 清除后重新选择: nothing was published or set aside, the click clears the leftover and the same
# file then imports. Killed while a file is read (a scan, then a text file), the banner says so
# and offers 撤回并加入失败列表: the click sets the file aside in the failure list, whose 重试
# then imports it and keeps no second copy (screenshots of each step).
for tool in xdotool xclip iconv gdb convert tesseract; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
write_picked_contract
start_with_case_page
staging=$case/案件材料/.import-staging
raw=$case/案件材料/原始材料

# Picks $1 through the case page's chooser while gdb waits, and waits for the kill.
import_killed() {
  pick_from_case_page "$1" "$2"
  within 120 not runs || fail "the program was never stopped: $(cat "$tmp/gdb.log")"
  wait "$debugger"
  wait "$pid" 2>/dev/null
  pid=
  grep -q "Breakpoint 1, .*$3" "$tmp/gdb.log" || fail "killed elsewhere: $(cat "$tmp/gdb.log")"
}
journal_state() {
  local journal
  journal=$(find "$staging" -mindepth 2 -maxdepth 2 -name journal.json -print -quit)
  [[ -n "$journal" ]] || fail "no transaction left in the staging folder"
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["state"])' "$journal"
}

# 1. Killed while the source is copied into the transaction.
kill_at_first_call vusk::desktop::copyCaseMaterialFileToRoot
sleep 1
import_killed "$HOME/picked/合同.txt" chooser-copy copyCaseMaterialFileToRoot
[[ "$(journal_state)" == staging ]] || fail "not killed while copying in: $(journal_state)"
restart_to_case_page
case_section materials
shoot banner-copy
# The banner's 清除后重新选择, after the file's name and the message.
click_at "${DISCARD_X:-945}" "${DISCARD_Y:-169}"
await "the interrupted copy cleared" bash -c "[[ -z \"\$(ls -A '$staging')\" ]]"
[[ -z "$(ls -A "$case/案件材料/.import-quarantine")" ]] || fail "an interrupted copy was set aside"
[[ ! -e "$raw/合同.txt" ]] || fail "an interrupted copy was published"
sleep 2
shoot cleared
# The page's notice of it, a bar above the page, closed by its 关闭 at the bar's right end.
eval "$(xdotool getwindowgeometry --shell "$win")"
click_at $((WIDTH - 32)) 82
sleep 1
import_from_case_page "$HOME/picked/合同.txt" chooser-again
cmp -s "$HOME/picked/合同.txt" "$raw/合同.txt" || fail "the file picked again differs"
sleep 2
shoot imported-again

# 2. Killed while a scan is read (its engine running): rolled back into the failure list, and
# retried from there.
convert -density 300 -background white -fill black -font Noto-Serif-CJK-SC -pointsize 12 -size 2080x \
  caption:'证据目录 一、借条一份，证明被告向原告借款人民币伍万元。' \
  -bordercolor white -border 200x300 -type Grayscale "$HOME/picked/证据目录.png" || fail "ImageMagick made no scan"
kill_at_first_call vusk::desktop::materialOCREngineSelfTest
sleep 1
import_killed "$HOME/picked/证据目录.png" chooser-read materialOCREngineSelfTest
engine_left() { pgrep -f "$HOME/.vusk/material-ocr/ocr_agent.py" >/dev/null; }
within 60 not engine_left || {
  kill -9 $(pgrep -f "$HOME/.vusk/material-ocr/ocr_agent.py") 2>/dev/null
  fail "the killed program's engine ran on"
}
[[ "$(journal_state)" == extracting ]] || fail "not killed while reading: $(journal_state)"
restart_to_case_page
case_section materials
shoot banner-read
click_at "${ROLLBACK_X:-1080}" "${ROLLBACK_Y:-169}"
await "the interrupted read rolled back" bash -c "[[ -z \"\$(ls -A '$staging')\" ]]"
await "the failure queued" grep -q recovered_interrupted_import "$case/案件材料/解析结果/.import-failures.json"
sleep 2
shoot rolled-back
focus_window
# The failure list's 重试 at the end of its one entry (the notice bar above the page).
click_at "${RETRY_X:-745}" "${RETRY_Y:-210}"
await "the retried file imported" test -f "$case/案件材料/解析结果/证据目录.png.semantic.json"
cmp -s "$HOME/picked/证据目录.png" "$raw/证据目录.png" || fail "the retried copy differs"
grep -qF '伍万元' "$case/案件材料/解析结果/证据目录.png.md" || fail "the retried scan was not read"
await "the failure list emptied" bash -c "! grep -q '证据目录' '$case/案件材料/解析结果/.import-failures.json'"
sleep 2
shoot retried
# A retry's kept copy goes once its own entry has: it is waited for, not looked at once.
quarantine_empty() { [[ -z "$(ls -A "$case/案件材料/.import-quarantine")" ]]; }
await "the retried scan's kept copy removed" quarantine_empty

# 3. Killed while a text file is read: the banner says it was reading, the click sets it aside,
# and its 重试 imports it.
printf '借款合同\n出借人：王五\n借款人：赵六\n' >"$HOME/picked/借款合同.txt"
eval "$(xdotool getwindowgeometry --shell "$win")"
click_at $((WIDTH - 32)) 82  # the notice bar's 关闭
sleep 1
kill_at_first_call vusk::desktop::readMaterialTextFile
sleep 1
import_killed "$HOME/picked/借款合同.txt" chooser-text readMaterialTextFile
[[ "$(journal_state)" == extracting ]] || fail "not killed while reading: $(journal_state)"
restart_to_case_page
case_section materials
shoot banner-text
click_named 撤回并加入失败列表
await "the interrupted read rolled back" bash -c "[[ -z \"\$(ls -A '$staging')\" ]]"
await "the text file queued" grep -q '借款合同' "$case/案件材料/解析结果/.import-failures.json"
sleep 2
click_named 重试
await "the retried text imported" test -f "$case/案件材料/解析结果/借款合同.txt.semantic.json"
cmp -s "$HOME/picked/借款合同.txt" "$raw/借款合同.txt" || fail "the retried text differs"
await "the failure list emptied" bash -c "! grep -q '借款合同' '$case/案件材料/解析结果/.import-failures.json'"
await "the retried text's kept copy removed" quarantine_empty
sleep 2
shoot retried-text
