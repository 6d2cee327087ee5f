# A deadline kept from the case page in the real window: added with the keyboard, an impossible
# date refused with words about the date, the date then typed as a court notice writes it, then edited (new title, verified with its
# source, notes), completed, and a deletion asked and cancelled; after each step the case's
# store holds what the page sent. Then 期限复核 goes to the fake model with the due time in the
# deadline's own zone (screenshots of each step).
for tool in xdotool xclip python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
export TZ=Asia/Shanghai  # a lawyer in China: the page shows and sends local times
start_fake_model "${6:?the vusk program}"
start_with_case_page
store=$case/案件材料/领域数据/legal-workflow.json
# The schedule ends the case page's tasks section: scrolled to the end, its add form in view.
to_bottom() {
  case_section tasks
  focus_window
  xdotool mousemove --window "$win" 700 400
  for _ in $(seq 40); do xdotool click 5; done
  sleep 1
}
# The add form's fields, by their names.
title_field() { click_named 期限名称 --role entry; }
due_field() { click_named 到期时间 --role entry; }
# The stored deadline as one line of Python's view, for the checks below.
stored() {
  python3 - "$store" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
for d in doc["tables"]["deadlines"].values():
    print(json.dumps(d, ensure_ascii=False, sort_keys=True))
PY
}
to_bottom
title_field
paste_text "举证期限届满"
due_field
paste_text "2027年2月30日"
xdotool key Return
sleep 1
shoot date-refused
[[ -f "$store" ]] && grep -qF 举证期限届满 "$store" && fail "an impossible date was saved"
due_field
xdotool key ctrl+a
# The date as a court notice writes it, with the hour.
paste_text "2027年3月1日 00:00"
xdotool key Return
await "the deadline stored" grep -qF 举证期限届满 "$store"
stored | grep -qF '"dueAt": "2027-02-28T16:00:00Z"' || fail "the stored due time: $(stored)"
to_bottom
shoot added
# From the add form's title back over the row's links (×, 核验, 标为完成) to 编辑.
title_field
xdotool key shift+Tab shift+Tab shift+Tab shift+Tab Return
sleep 1
shoot edit-open
# The edit form opens with its title focused: a new title, then past the kind, the due time, the
# four reminder boxes and the status to 已核验, the source and the notes, and 保存.
xdotool key ctrl+a
paste_text "举证期限届满（以回证为准）"
xdotool key Tab Tab Tab Tab Tab Tab Tab Tab
xdotool key space
xdotool key Tab
paste_text "（2026）京0105民初1234号判决书送达回证"
xdotool key Tab
paste_text "送达日以回证为准"
sleep 0.5
shoot edit-filled
xdotool key Tab Return
await "the edit stored" grep -qF 以回证为准） "$store"
python3 - "$store" <<'PY' || fail "the edited deadline: $(stored)"
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
(d,) = doc["tables"]["deadlines"].values()
assert d["title"] == "举证期限届满（以回证为准）", d
assert d["verificationStatus"] == "verified" and d["source"] == "（2026）京0105民初1234号判决书送达回证", d
assert d["notes"] == "送达日以回证为准" and d["status"] == "pending", d
assert d["dueAt"] == "2027-02-28T16:00:00Z" and d["timeZone"] == "Asia/Shanghai", d
assert [e["action"] for e in doc["tables"]["schedule_events"].values()] == ["create", "update"], doc
PY
to_bottom
shoot edited
# A verified row has 编辑, 标为完成 and ×: two steps back from the title.
title_field
xdotool key shift+Tab shift+Tab Return
await "the completion stored" bash -c "grep -q '\"status\": \"completed\"' '$store'"
stored | grep -qF '"completedAt"' || fail "completed without completedAt: $(stored)"
to_bottom
shoot completed
# × asks first; Escape keeps the deadline.
title_field
xdotool key shift+Tab Return
sleep 1
shoot delete-asked
xdotool key Escape
sleep 1
[[ $(stored | wc -l) == 1 ]] || fail "the deadline went without a yes"
shoot kept
# 期限复核 (the fourth workflow, below the form) arms the case conversation; sent, the model reads
# the due time in the deadline's own zone beside its UTC value.
click_named 期限复核 --role "push button"
sleep 3
shoot workflow-armed
focus_window
click_at "${SEND_X:-1203}" "${SEND_Y:-698}"
await "the workflow at the model" grep -qF 'halvane-legal-workflow preset=deadline-review' "$tmp/model.log"
grep -qF '\"dueAt\":\"2027-02-28T16:00:00Z\",\"dueLocal\":\"2027-03-01 00:00（Asia/Shanghai）\"' "$tmp/model.log" ||
  fail "the prompt's due time: $(grep -o 'dueAt[^,]*,[^,]*' "$tmp/model.log" | head -2)"
sleep 2
shoot workflow-sent
