# collabconflict: 张律师's case registered with the fake collaboration service and a task shared.
# While the service is away she moves the task on; meanwhile the service's task moved to another
# revision (a colleague's save). Back, the service refuses her change (409), or the cycle finds the
# newer task first: either way the case page, left open, draws the conflict and its status line does not say "已同步". She keeps her own status
# (保留本机): it reaches the service with the case's access revision, and the case goes on: a
# comment and a further status change she makes afterwards reach the service, and the line
# says "已同步" only once nothing waits (screenshots of each step).
source "$(dirname "$0")/collab_window.sh"
start_registered_case_a
add_task "整理证据目录"
tasks_a=$casea/案件材料/领域数据/case-tasks.json
sync_a=$HOME/.config/vusk/collaboration-sync.json
await "the task confirmed by the service" grep -qs '"source": "remote"' "$tasks_a"
task=$(grep -oE '"remoteTaskId": "task-[0-9a-f]{32}"' "$tasks_a" | head -1 | grep -oE 'task-[0-9a-f]{32}')
status_post="^POST /api/collaboration/cases/$remote/tasks/$task/status Bearer tok-window"
# The task's status list opened with a click and an entry taken with the keys $@ (Down Return:
# the next status, End Return: 已完成), a screenshot of the open list first.
task_status() {
  focus_a
  close_notices
  case_section tasks
  click_named 任务状态 --role "combo box"
  sleep 1
  shoot "status-list-$1"
  xdotool key "$@"
}
# Whether a task of the case holds $1 (syncOperations, syncConflict) in its tasks table, not in
# the history of its events.
task_holds() {
  python3 - "$tasks_a" "$1" <<'PY'
import json, sys
tasks = json.load(open(sys.argv[1], encoding="utf-8"))["tables"].get("tasks", {}).values()
tasks = [json.loads(t) if isinstance(t, str) else t for t in tasks]
sys.exit(0 if any(t.get(sys.argv[2]) for t in tasks) else 1)
PY
}
sleep 3

# The service away: her change of status waits on this machine.
port=$(cat "$tmp/port")
stop_collab_service
task_status Down Return
await "the status change queued" grep -qs '"targetStatus": "in_progress"' "$tasks_a"
# Meanwhile a colleague saved the task at the service.
python3 - "$tmp/collab-state.json" "$remote" "$task" <<'PY'
import json, sys
path, case, task = sys.argv[1:4]
state = json.load(open(path, encoding="utf-8"))
t = state["cases"][case]["tasks"][task]
t.update(title="整理证据目录（已分册）", revision=t["revision"] + 1)
json.dump(state, open(path, "w", encoding="utf-8"), ensure_ascii=False)
PY
: >"$tmp/identity.log"
# The case page stays open on its collaboration section while the service comes back.
focus_a
collab_section
start_collab_service "$port"
await "the conflict recorded" task_holds syncConflict
show_named 保留本机 --role "push button"
sleep 3
shoot conflict
grep -q '"status": "synced"' "$sync_a" && fail "the health says synced with a conflict: $(cat "$sync_a")"

# 保留本机: her status goes to the service over its current task, with the case's access.
click_named 保留本机 --role "push button"
await "the kept status sent" grep -qE "$status_post \{\"status\":\"in_progress\",\"expectedRevision\":2,\"expectedAccessRevision\":1," "$tmp/identity.log"
await "the kept status confirmed" not task_holds syncOperations
grep -q '"pauseReason": "revalidation_required"' "$HOME/.config/vusk/collaboration-case-bindings.json" &&
  fail "the binding was paused: $(cat "$HOME/.config/vusk/collaboration-case-bindings.json")"
sleep 3
shoot kept

# The case goes on: a comment and a further status change reach the service.
focus_a
collab_section
click_named 写批注，按回车发送
sleep 0.5
paste_text "分册后的目录已核对"
xdotool key Return
await "the comment after the conflict sent" grep -qE "^POST /api/collaboration/cases/$remote/tasks/$task/comments Bearer tok-window \{\"id\":\"comment-[0-9a-f]{32}\",\"body\":\"分册后的目录已核对\"" "$tmp/identity.log"
task_status End Return
await "the next status change sent" grep -qE "$status_post \{\"status\":\"completed\",\"expectedRevision\":3,\"expectedAccessRevision\":1," "$tmp/identity.log"
await "the health saying all is synced" grep -q '"status": "synced"' "$sync_a"
repeated=$(grep -oE '"idempotencyKey":"[^"]+"' "$tmp/identity.log" | sort | uniq -d)
[[ -z "$repeated" ]] || fail "sent more than once: $repeated"
sleep 3
focus_a
collab_section
shoot after
