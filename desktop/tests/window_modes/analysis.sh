# analysis (VUSK as the sixth argument) signed in with the fake identity service and a fake model
# on 127.0.0.1, a case made through the page and the folder dialog; its case page freezes the
# case's parsed material for an evidence catalogue, which is bound to and sent in the case's
# conversation, which draws the request in words at once and offers 核验 under the answer; the fake
# model's catalogue, pasted back into the page, passes the program's
# check and is saved into the case record; then the progress report is exported through the
# GTK save dialog, 0600 (screenshots of each step). Sourced by window_test.sh.
for tool in xdotool xclip unzip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
start_with_case_page
shoot case-page
# A material of the case, imported through the chooser.
write_picked_contract
import_from_case_page "$HOME/picked/合同.txt" chooser
sleep 2
case_section analysis
show_named 冻结材料 --role "push button"
shoot analysis-section
click_named 冻结材料 --role "push button"
sleep 2
shoot frozen
# Sent: the case page gives way to the case's conversation, where the fake model answers the
# bound request with its catalogue.
click_named 发送到案件会话 --role "push button"
await "the request at the model" grep -qF 'halvane-case-analysis mode=evidence-catalog' "$tmp/model.log"
answer=$tmp/model.log.analysis.md
await "the catalogue answered" test -s "$answer"
grep -qF '| M001 第1页 |' "$answer" || fail "the request's source list did not reach the model: $(head -c 600 "$tmp/model.log")"
answered() { grep -rqF --include='*.jsonl' "核对原件与签章" "$HOME"; }
await "the whole answer saved" answered
sleep 2
shoot answered
# The case's conversation was the one shown: its request is drawn at once (in words: see the
# screenshot) and the answer offers 核验 without a tab switch.
show_named 到案件梳理中核验 --role "push button" --within 30
# Back on the case page: the catalogue pasted into the result box, checked, saved.
focus_window
click_named 案件详情 --role "push button"
sleep 2
case_section analysis
click_named 梳理成果 --role entry
sleep 0.5
paste_text "$(cat "$answer")"
sleep 0.5
shoot pasted
# From the box to 核验, as the keyboard goes; then from the box past 核验 to 保存到案件, which the
# program's pass has made available.
xdotool key Tab Return
sleep 3
shoot checked
click_named 梳理成果 --role entry
sleep 0.5
xdotool key Tab Tab Return
domain=$case/案件材料/领域数据/legal-case.json
await "the analysis saved in the case record" grep -qF '"evidence-catalog:' "$domain"
[[ "$(stat -c %a "$domain")" == 600 ]] || fail "the case record is mode $(stat -c %a "$domain")"
sleep 2
xdotool mousemove --window "$win" 500 400
for _ in $(seq 3); do xdotool click 5; done
sleep 1
shoot saved
# The saved analysis listed in the analysis section, above the progress report.
for _ in $(seq 30); do xdotool click 4; done
sleep 1
shoot saved-list
# The progress report, below the analysis: the title as offered, the firm, the lawyer and the
# body typed in (Chinese as an input method commits it), Word, 导出报告 from the keyboard.
show_named 导出报告 --role "push button"
sleep 1
shoot report-section
click_named 报告标题 --prefix --role entry
sleep 0.5
xdotool key Tab
paste_text "北京某某律师事务所"
xdotool key Tab
paste_text "张律师"
xdotool key Tab
paste_text $'## 本阶段工作\n\n已完成证据目录的整理，待补充银行转账凭证。'
sleep 0.5
shoot report-typed
xdotool key Tab Tab Return
reporting() { xdotool search --name '^导出案件阶段工作报告$' >/dev/null 2>&1; }
await "the report's save dialog" reporting
sleep 1
shoot report-dialog
mkdir -p "$tmp/exports"
xdotool key ctrl+a
xdotool type --delay 30 "$tmp/exports/report"
xdotool key Return
report=$tmp/exports/report.docx
await "the exported report" test -s "$report"
[[ "$(stat -c %a "$report")" == 600 ]] || fail "the report is mode $(stat -c %a "$report")"
unzip -p "$report" word/document.xml | grep -qF "待补充银行转账凭证" || fail "the report lacks its body"
unzip -p "$report" docProps/core.xml | grep -qF "张律师" || fail "the report does not name its lawyer"
sleep 2
shoot report-exported
echo "screenshots: ${shot%.png}-{case-page,analysis-section,frozen,answered,pasted,checked,saved,saved-list,report-section,report-typed,report-dialog,report-exported}.png"
