# collabpause: 张律师's case registered with the fake collaboration service, a task shared and
# commented on. She pauses the case's sync (暂停同步): the thread stays readable without its form,
# the status line says the case is paused, and a task she adds meanwhile stays on this machine
# (she is told so) and its share waits in the program's outbox. The program is killed and started
# again; she resumes (恢复同步): that task reaches the service once, from the outbox, and the line
# says "已同步" only when nothing waits (screenshots of each step).
source "$(dirname "$0")/collab_window.sh"
start_registered_case_a
add_task "起草答辩状"
tasks_a=$casea/案件材料/领域数据/case-tasks.json
sync_a=$HOME/.config/vusk/collaboration-sync.json
await "the task confirmed by the service" grep -qs '"source": "remote"' "$tasks_a"
task_post="^POST /api/collaboration/cases/$remote/tasks/task-[0-9a-f]{32} Bearer tok-window"
focus_a
collab_section
click_named 写批注，按回车发送
sleep 0.5
paste_text "请先核对借款合同原件"
xdotool key Return
await "the comment sent" grep -q '请先核对借款合同原件' "$tmp/identity.log"
sleep 2

# Paused: the thread is read only, and a new task waits on this machine.
focus_a
click_named 暂停同步 --role "push button"
await "the case paused" grep -q '"pauseReason": "user_paused"' "$HOME/.config/vusk/collaboration-case-bindings.json"
sleep 2
focus_a
collab_section
show_named 恢复同步 --role "push button"
shoot paused-thread
add_task "暂停期间整理的证据" 1
await "the paused task kept" grep -qs '暂停期间整理的证据' "$tasks_a"
# Its share is queued after the task is kept (a moment later on a busy machine).
await "the paused task's share in the outbox" grep -qs '暂停期间整理的证据' "$sync_a"
sleep 3
shoot paused-task
grep -qE "$task_post \{\"title\":\"暂停期间整理的证据\"" "$tmp/identity.log" && fail "a task left while the case was paused"

# Killed while paused, started again: the share is still the outbox's to send.
kill -9 "$pid"
wait "$pid" 2>/dev/null
: >"$tmp/identity.log"
"$exe" >"$log" 2>&1 &
pid=$!
await_window "the window shown again"
wina=$(windows | head -1)
await "the restored token checked" grep -q '^GET /api/auth/me Bearer tok-window' "$tmp/identity.log"
sleep 3
focus_a
click_at "${INFO_X:-202}" "${INFO_Y:-192}"
sleep 3

# Resumed: the task saved meanwhile is shared.
focus_a
collab_section
click_named 恢复同步 --role "push button"
await "the paused task shared" grep -qE "$task_post \{\"title\":\"暂停期间整理的证据\",\"priority\":\"normal\",\"taskStatus\":\"pending\",\"assigneeId\":null,\"reviewerId\":null,\"expectedRevision\":0,\"expectedAccessRevision\":1," "$tmp/identity.log"
await "the health saying all is synced" grep -q '"status": "synced"' "$sync_a"
[[ $(grep -cE "$task_post \{\"title\":\"暂停期间整理的证据\"" "$tmp/identity.log") == 1 ]] || fail "the paused task was sent twice"
sleep 3
focus_a
collab_section
shoot resumed
