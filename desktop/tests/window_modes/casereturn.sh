# casereturn (VUSK as the sixth argument): a case the lawyer comes back to. A case made through
# the page and the folder dialog, a material imported, a first analysis sent to the case's main
# conversation; that conversation's tab closed and the program started again (the sign-in
# restored from the keyring). The case page's 案件梳理 › 冻结材料 › 发送到案件会话 reaches the
# model at the first click; the answer in the case conversation offers 到案件梳理中核验, whose
# click brings it back to the case page, checked by the program; 保存到案件 saves it into the case
# record (screenshots of each step). Sourced by window_test.sh.
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
start_with_case_page
write_picked_contract
import_from_case_page "$HOME/picked/合同.txt" chooser
analysis_requests() { grep -cF 'halvane-case-analysis mode=evidence-catalog' "$tmp/model.log" 2>/dev/null || true; }
# The case page's analysis section: frozen and sent by its buttons, wherever the case page's
# record puts them. $1 names the screenshots.
send_analysis() {
  sleep 2
  case_section analysis
  click_named 冻结材料 --role "push button"
  sleep 2
  shoot "$1-frozen"
  click_named 发送到案件会话 --role "push button"
}
send_analysis first

await "the first analysis at the model" bash -c "[[ \$(grep -cF 'halvane-case-analysis mode=evidence-catalog' '$tmp/model.log') -ge 1 ]]"
answered() { [[ $(grep -rlF --include='*.jsonl' "核对原件与签章" "$case" "$HOME/.vusk" 2>/dev/null | wc -l) -ge 1 ]]; }
await "the first answer saved" answered
sleep 2
shoot first-answered

# The case conversation's tab closed from the strip (the active tab's close button), then the
# program ended and started again.
focus_window
xdotool key Escape
sleep 0.5
shoot before-close
click_named 关闭会话 --role "push button" --after "张三诉李四 · 案件主会话"
sleep 2
shoot tab-closed
restart_restoring_sign_in
sleep 4
shoot restarted

# Back at the case: its page from the tree, a fresh freeze and the send: the model gets it at the
# first click.
focus_window
click_named 案件详情 --role "push button"
before=$(analysis_requests)
send_analysis second
within 60 bash -c "[[ \$(grep -cF 'halvane-case-analysis mode=evidence-catalog' '$tmp/model.log') -gt $before ]]" ||
  { shoot second-refused; fail "the send to the closed case conversation did not reach the model at the first click"; }
await "the second answer saved" bash -c "[[ \$(grep -rhoF --include='*.jsonl' '核对原件与签章' '$HOME' | wc -l) -ge 2 ]]"
sleep 3
shoot second-answered

# The answer's own link to 核验: the case page opens with it, checked; 保存到案件 saves it.
focus_window
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove --window "$win" 700 $((HEIGHT / 2))
for _ in $(seq 30); do xdotool click 5; done
sleep 1
shoot answer-link
# The link is the last one under the answer, after 导出 Word, 导出 PDF and 字体许可: reached from
# the composer backwards, past the session tools (粘贴剪贴板图片, 检查点, 会话记录, 会话控制), 省流,
# the model, the auto-approve and plan switches and the mode field.
composer
xdotool key --delay 150 shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab
sleep 0.5
shoot link-focus
xdotool key space
sleep 4
shoot checked-from-chat
domain=$case/案件材料/领域数据/legal-case.json
click_named 保存到案件 --role "push button"
await "the analysis saved in the case record" grep -qF '"evidence-catalog:' "$domain"
sleep 1
shoot saved
echo "screenshots: ${shot%.png}-{first-frozen,first-answered,tab-closed,restarted,second-frozen,second-answered,checked-from-chat,saved}.png"
