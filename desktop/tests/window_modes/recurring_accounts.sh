# Recurring tasks keep accounts apart in the real window: the lawyer saves an enabled task; while
# the engine's timed run of it waits for its conversation's child (a vusk that takes 8 s to
# start), the lawyer signs out, and a colleague then signs in on the same computer. The sign-out
# takes effect once the child is up; the run's result, ending after it, is dropped: the
# colleague's account gets no file of the lawyer's tasks and sees none, and the lawyer's file
# holds the lawyer's task as saved (screenshots of each step).
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
# Every tab's child starts late, each start a line in $tmp/vusk-starts: the run is held while the
# sign-in changes.
printf '#!/bin/sh\necho started >>%q\nsleep 8\nexec %q "$@"\n' "$tmp/vusk-starts" "$vusk" >"$tmp/slow-vusk"
chmod +x "$tmp/slow-vusk"
open_recurring_tasks "$tmp/slow-vusk"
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
# A task made on the page is first due one period after it was made: dated an hour back, it is
# due at the first tick after a restart, which reads it again (the sign-in is restored).
python3 - "$mine" <<'PY' || fail "the task file: $(cat "$mine")"
import json, sys, time
doc = json.load(open(sys.argv[1], encoding="utf-8"))
(task,) = doc["tasks"]
task["createdAt"] = int(time.time() * 1000) - 3600 * 1000
open(sys.argv[1], "w", encoding="utf-8").write(json.dumps(doc, ensure_ascii=False, indent=2))
PY
restart_restoring_sign_in
sleep 5  # the restored tabs' children have started by now
# The engine's first tick (30 s after the start) runs the task: its conversation's child starts;
# then the sign-out (the header's last button) and the colleague's sign-in, while the child sleeps.
before=$([[ -f "$tmp/vusk-starts" ]] && wc -l <"$tmp/vusk-starts" || echo 0)
await "the task's run started" bash -c "(( \$( [[ -f '$tmp/vusk-starts' ]] && wc -l <'$tmp/vusk-starts' || echo 0) > $before ))"
focus_window
click_at "${SIGN_OUT_X:-954}" "${SIGN_OUT_Y:-48}"
await "the run ended" grep -q 'account changed during\|controller not ready for "甲的机密任务"' "$log"
sleep 2
shoot signed-out
focus_window
xdotool type --delay 30 "colleague"
xdotool key Tab
xdotool type --delay 30 "secret2"
xdotool key Return
await "the colleague's login" grep -q '^POST /api/auth/login - {"account": *"colleague"' "$tmp/identity.log"
await "the colleague's token checked" grep -q '^GET /api/auth/me Bearer tok-colleague' "$tmp/identity.log"
sleep 1
shoot colleague
sleep 2
# One task file holds the task, the lawyer's, as saved: no run was recorded into it or elsewhere.
files=$(grep -l '甲的机密任务' $(find "$HOME" -name heartbeat-tasks.json))
[[ "$files" == "$mine" ]] || fail "the lawyer's task is in another file: $files"
grep -q '"lastRunAt"' "$mine" && fail "a run of the signed-out account was recorded: $(cat "$mine")"
[[ "$(stat -c %a "$mine")" == 600 ]] || fail "the task file is not 0600"
# The colleague's 定时任务 lists nothing of the lawyer's.
focus_window
click_at "${RECURRING_X:-780}" "${RECURRING_Y:-48}"
sleep 2
shoot colleague-tasks
echo "the colleague's account holds no task of the lawyer's"
# The run's conversation and its topic's title are the lawyer's alone: in her account's folders,
# none beside the home folder or in a folder every account shares.
for f in $(grep -rlF 'A-SECRET' "$HOME/.vusk/projects" --include='*.jsonl*' 2>/dev/null); do
  [[ "$f" == *-accounts-acct_*-global-workspace/sessions/* ]] || fail "the lawyer's conversation outside her account's folder: $f"
done
for f in $(grep -rlF '甲的机密任务' "$HOME/.config/vusk" --include='desktop-topic-titles.json' 2>/dev/null); do
  [[ "$f" == "$HOME/.config/vusk/accounts/acct_"*/global/desktop-topic-titles.json ]] || fail "the task's title in a shared file: $f"
  [[ "$(stat -c %a "$f")" == 600 ]] || fail "the task's title file is not 0600: $f"
done
[[ ! -e "$HOME/.config/vusk/global/desktop-topic-titles.json" ]] || fail "a topic title file every account shares"
echo "the lawyer's task conversation and title are in her account's folders only"
