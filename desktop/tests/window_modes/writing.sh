# writing (VUSK as the sixth argument) a case with a long name made through the page, its parsed complaint
# redacted through the case page (switch on, preview, apply as offered); the writing panel
# prepares a 答辩状 from the redacted copy: the request is armed and waits in the case
# conversation's composer. Edited by one character it is refused, with the way back shown; her
# other question goes as usual while it waits; offered back (恢复准备好的请求), it reaches the
# fake model exactly as armed, with the redacted copy in
# it and no raw number (screenshots of each step at 1240×720, then the panel at 1024×700 and
# 1920×1080). Sourced by window_test.sh.
for tool in xdotool xclip python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
CASE_NAME="北京某某科技有限公司诉上海某某房地产开发有限公司房屋租赁合同纠纷一案（二审）"
start_with_case_page
# The complaint imported through the case page's chooser, as the lawyer has it.
mkdir -p "$HOME/picked"
printf '民事起诉状\n原告：张三，身份证号：110101199003071234，电话13800138000\n被告：李四\n诉讼请求：判令被告偿还借款本金人民币伍万元。\n' \
  >"$HOME/picked/起诉状.txt"
import_from_case_page "$HOME/picked/起诉状.txt" chooser
sleep 2
shoot imported
click_at "${SWITCH_X:-393}" "${SWITCH_Y:-402}"
await "the switch stored" grep -qF '"enabled": true' "$case/案件材料/.redaction-settings.json"
sleep 1
shoot redaction-on
# The default choice for every material, previewed and applied in one step.
click_named 预览全部材料的默认脱敏 --role "push button"
sleep 3
shoot preview
click_named 全部应用 --prefix --role "push button"
await "the redacted copy" bash -c "ls '$case/案件材料/脱敏副本/' | grep -q 'redaction.json\$'"
report=$(ls "$case/案件材料/脱敏副本/"*.redaction.json)
copy=${report%.redaction.json}.md
grep -qF 110101199003071234 "$copy" && fail "the copy keeps the id number"
sleep 1
shoot redacted

# The writing panel: 答辩状 is offered first; the lawyer's instructions as an input method commits them.
case_section writing
shoot writing-panel
click_at "${INSTRUCTIONS_X:-700}" "${INSTRUCTIONS_Y:-270}"
paste_text "重点反驳利息过高的主张；语气克制"
shoot writing-typed
click_at "${WRITE_X:-438}" "${WRITE_Y:-399}"
sleep 4
shoot armed
# Edited by one character at its end: refused, the text kept, the way back shown.
focus_window
xdotool key ctrl+End
xdotool type --delay 50 "x"
xdotool key Return
sleep 3
shoot refused
grep -qF "# 文书写作任务" "$tmp/model.log" && fail "an edited request reached the model"
# Another question of hers goes as usual while the prepared request waits.
focus_window
xdotool key ctrl+a
paste_text "先问一个问题：违约金调减的标准是什么？"
xdotool key Return
await "her other question at the model" grep -qF "违约金调减的标准是什么" "$tmp/model.log"
other_answered() { grep -rqF --include='*.jsonl' "再决定是否主张调整" "$HOME"; }
await "the other question answered" other_answered
sleep 2
shoot other-question
grep -qF "# 文书写作任务" "$tmp/model.log" && fail "the prepared request went with her other question"
# The prepared request, offered back whole, goes out as armed.
click_named "恢复准备好的请求" --role "push button"
sleep 1
xdotool key Return
await "the request at the model" grep -qF "# 文书写作任务" "$tmp/model.log"
python3 - "$tmp/model.log" "$copy" <<'PY' || fail "the request at the model: $(tail -c 1500 "$tmp/model.log")"
import json, sys
asked = [json.loads(line)["user"] for line in open(sys.argv[1], encoding="utf-8") if '"user"' in line]
request = next(a for a in asked if "# 文书写作任务" in a)
copy = open(sys.argv[2], encoding="utf-8").read().strip()
# The headings of the request itself; the bundle between its markers has headings of its own.
heads = [line for line in request.split("----- 脱敏材料开始 -----")[0].split("\n") if line.startswith("#")]
assert heads == ["# 文书写作任务", "## 文书类型", "## 文书模板", "## 律师的写作要求", "## 案件材料"], heads
assert "一份完整的答辩状" in request and "重点反驳利息过高的主张；语气克制" in request, request[:400]
assert copy in request, "the redacted copy is not in the request"
assert "110101199003071234" not in request and "13800138000" not in request, "a raw number reached the model"
assert not request.rstrip().endswith("x"), "the edited text reached the model"
PY
# Its answer comes after the one to her other question.
answered() { [[ $(grep -rhF --include='*.jsonl' "再决定是否主张调整" "$HOME" | wc -l) -ge 2 ]]; }
await "the answer saved in the case conversation" answered
# What the child kept is what was armed: its session holds the request the model got, whole.
python3 - "$tmp/model.log" "$HOME" <<'PY' || fail "the case conversation does not hold the request as sent"
import json, os, sys
asked = next(json.loads(l)["user"] for l in open(sys.argv[1], encoding="utf-8") if "# 文书写作任务" in l)
held = []
for folder, _, files in os.walk(sys.argv[2]):
    for name in files:
        if name.endswith(".jsonl"):
            for line in open(os.path.join(folder, name), encoding="utf-8"):
                if "文书写作任务" in line:
                    record = json.loads(line)
                    held.append(json.dumps(record, ensure_ascii=False))
assert any(json.dumps(asked, ensure_ascii=False)[1:-1] in r for r in held), "no session record holds the request"
PY
sleep 2
shoot answered
# The panel again, at the small and the large size, with the case's long name.
focus_window
click_at "${INFO_X:-202}" "${INFO_Y:-192}"
sleep 2
case_section writing
for size in 1024x700 1920x1080; do
  xdotool windowsize "$win" "${size%x*}" "${size#*x}"
  sleep 2
  shoot "panel-$size"
done
echo "screenshots: ${shot%.png}-{redaction-on,preview,redacted,writing-panel,writing-typed,armed,refused,answered,panel-1024x700,panel-1920x1080}.png"
