# Recurring tasks in the real window: "定时任务" from the header, a task added with the keyboard,
# then "立即运行": the program makes the task's conversation, and its prompt reaches the fake model
# on 127.0.0.1 through the tab's real `vusk serve` child. The task file is the account's own, 0600.
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
open_recurring_tasks "${6:?the vusk program}"
shoot list
# The keyboard is on "新建定时任务": the form opens with its name field focused.
xdotool key Return
sleep 1
paste_text "每日期限晨报"
xdotool key Tab
prompt="请列出本周到期的诉讼期限（定时任务）"
paste_text "$prompt"
sleep 0.5
shoot form
xdotool key shift+Tab Return
task_file() { find "$HOME" -name heartbeat-tasks.json -print -quit; }
saved() { [[ -n "$(task_file)" ]] && grep -q '每日期限晨报' "$(task_file)"; }
await "the task saved" saved
[[ "$(stat -c %a "$(task_file)")" == 600 ]] || fail "the task file is not 0600"
grep -q '"interval": "30m"' "$(task_file)" || fail "the new task is not every 30 minutes"
sleep 1
shoot saved
# From "新建定时任务" (focused again after the save): "重新读取", the task's switch, then "立即运行".
xdotool key Tab Tab Tab Return
await "the prompt at the model" grep -qF "$prompt" "$tmp/model.log"
ran() { grep -q '"topicId"' "$(task_file)" && grep -q '"lastRunAt"' "$(task_file)"; }
await "the run recorded" ran
sleep 2
shoot ran
