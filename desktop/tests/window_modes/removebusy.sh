# removebusy (VUSK, the vusk program, as a sixth argument): a case made through the page, a slow
# question asked in its conversation; while the answer streams, the case is taken off the desktop
# through 工作文件夹 (移除, confirmed): the program refuses in Chinese, the case and its tab stay
# and the answer is saved; once the answer is done the same removal goes through. Screenshots of
# each step. Sourced by window_test.sh.
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
start_with_case_page
focus_window
xdotool windowsize "$win" 1000 700
sleep 1
click_at "${WS_CASE_CLOSE_X:-735}" "${WS_CASE_CLOSE_Y:-90}"
sleep 1
shoot case-tab
composer
xdotool type --delay 30 "Please answer slowly"
xdotool key Return
await "the question at the model" grep -qF "Please answer slowly" "$tmp/model.log"
sleep 1
shoot streaming
# 工作文件夹 lists the case; 移除 asks to be confirmed in place.
click_at "${FOLDERS_X:-190}" "${FOLDERS_Y:-288}"
sleep 2
shoot folders
click_at "${REMOVE_X:-328}" "${REMOVE_Y:-204}"
sleep 1
click_at "${CONFIRM_X:-380}" "${CONFIRM_Y:-204}"
projects=$HOME/.config/vusk/desktop-projects.json
# Whether the case is taken off the desktop (its entry hidden).
hidden() {
  python3 - "$projects" "$case" <<'PY'
import json, sys
data = json.load(open(sys.argv[1], encoding="utf-8"))
sys.exit(0 if any(p.get("root") == sys.argv[2] and p.get("hidden") for p in data.get("projects", [])) else 1)
PY
}
sleep 2
shoot refused
# The answer streams for many seconds more; the removal was answered long before it ends.
answered() { grep -rqF --include='*.jsonl' "再决定是否主张调整" "$HOME" 2>/dev/null; }
await "the answer saved" answered
hidden && fail "the case was taken off during its turn"
# The turn is over: the same removal goes through (confirmed again), and the case folder stays.
click_until "${CONFIRM_X:-380}" "${CONFIRM_Y:-204}" "the case taken off once its turn ended" hidden
[[ -f "$case/案件材料/领域数据/case-profile.json" ]] || fail "the case folder lost its files"
sleep 2
shoot removed
runs || fail "the program ended"
echo "screenshots: ${shot%.png}-{case-tab,streaming,folders,refused,removed}.png"
