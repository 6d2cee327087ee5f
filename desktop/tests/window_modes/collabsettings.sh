# collabsettings: a case made through the page; on its case page the collaboration section's
# "协作设置" opens the settings form, which the keyboard fills (Space switches collaboration on, Tab,
# the alias, Enter); the case profile then holds them, still 0600 (screenshots before and after).
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
start_with_case_page
profile=$case/案件材料/领域数据/case-profile.json
case_section collaboration
shoot collaboration-section
grep -q '"enabled": true' "$profile" && fail "collaboration already on: $(cat "$profile")"
click_named 协作设置 --role "push button"
sleep 1
shoot collaboration-settings
xdotool key space
xdotool key Tab
paste_text "张三案"
xdotool key Return
await "the settings saved" grep -q '"alias": "张三案"' "$profile"
grep -q '"enabled": true' "$profile" || fail "collaboration not switched on: $(cat "$profile")"
grep -q '"shareTaskDescription": false' "$profile" || fail "a share switched on unasked: $(cat "$profile")"
[[ $(stat -c %a "$profile") == 600 ]] || fail "the case profile is mode $(stat -c %a "$profile")"
sleep 1
shoot collaboration-saved
