# Recurring tasks keep accounts apart in the real window: the lawyer saves a task and presses
# "立即运行"; while the run waits for its conversation's child (a vusk that takes 8 s to start), the
# lawyer signs out and a colleague signs in on the same computer. The run is dropped: the
# colleague's account gets no file of the lawyer's tasks and sees none, the prompt never reaches
# the model, and the lawyer's file holds the lawyer's task as saved (screenshots of each step).
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
# Every tab's child starts late: the run is held while the sign-in changes.
printf '#!/bin/sh\nsleep 8\nexec %q "$@"\n' "$vusk" >"$tmp/slow-vusk"
chmod +x "$tmp/slow-vusk"
start_fake_model "$tmp/slow-vusk"
start_signed_in
sleep 2
focus_window
xdotool windowsize "$win" 1000 700
sleep 1
focus_window
click_at "${RECURRING_X:-780}" "${RECURRING_Y:-48}"
sleep 2
xdotool key Return
sleep 1
paste_text "甲的机密任务"
xdotool key Tab
prompt="A-SECRET 请整理张三案的和解底线"
paste_text "$prompt"
xdotool key shift+Tab Return
task_file() { grep -l '甲的机密任务' $(find "$HOME" -name heartbeat-tasks.json) 2>/dev/null | head -1; }
await "the task saved" bash -c "$(declare -f task_file); [[ -n \"\$(task_file)\" ]]"
mine=$(task_file)
sleep 1
shoot saved
# "立即运行", then at once the sign-out (the header's last button) and the colleague's sign-in.
xdotool key Tab Tab Return
sleep 1
click_at "${SIGN_OUT_X:-954}" "${SIGN_OUT_Y:-48}"
sleep 2
focus_window
xdotool type --delay 30 "colleague"
xdotool key Tab
xdotool type --delay 30 "secret2"
xdotool key Return
await "the colleague's login" grep -q '^POST /api/auth/login - {"account": *"colleague"' "$tmp/identity.log"
await "the colleague's token checked" grep -q '^GET /api/auth/me Bearer tok-colleague' "$tmp/identity.log"
sleep 1
shoot colleague
await "the run ended" grep -q 'account changed during the run\|controller not ready for "甲的机密任务"\|results dropped' "$log"
sleep 2
# One task file holds the task, the lawyer's, as saved: no run was recorded into it or elsewhere.
files=$(grep -l '甲的机密任务' $(find "$HOME" -name heartbeat-tasks.json))
[[ "$files" == "$mine" ]] || fail "the lawyer's task is in another file: $files"
grep -q '"lastRunAt"' "$mine" && fail "a run of the signed-out account was recorded: $(cat "$mine")"
[[ "$(stat -c %a "$mine")" == 600 ]] || fail "the task file is not 0600"
grep -qF "$prompt" "$tmp/model.log" && fail "the signed-out account's prompt reached the model"
# The colleague's 定时任务 lists nothing of the lawyer's.
focus_window
click_at "${RECURRING_X:-780}" "${RECURRING_Y:-48}"
sleep 2
shoot colleague-tasks
echo "the colleague's account holds no task of the lawyer's"
