# collabconflict: 张律师's case registered with the fake collaboration service and a task shared.
# While the service is away she moves the task on; meanwhile the service's task moved to another
# revision (a colleague's save). Back, the service refuses her change (409), or the cycle finds the
# newer task first: either way the case page, left open, draws the conflict and its status line does not say "已同步". She keeps her own status
# (保留本机): it reaches the service with the case's access revision, and the case goes on: a
# comment and a further status change she makes afterwards reach the service, and the line
# says "已同步" only once nothing waits. A second conflict she settles the other way (采用远端): the
# service's renamed task stands on her page and nothing of her copy is sent (screenshots of each step).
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

# A conflict: the service away, her move of the task by the keys $2… waits on this machine;
# meanwhile a colleague saved the task at the service under the title $1. The case page stays
# open on its collaboration section while the service comes back, and draws the conflict.
conflict_while_away() {
  local title=$1 port
  shift
  port=$(cat "$tmp/port")
  stop_collab_service
  task_status "$@"
  await "her move queued" task_holds syncOperations
  python3 - "$tmp/collab-state.json" "$remote" "$task" "$title" <<'PY'
import json, sys
path, case, task, title = sys.argv[1:5]
state = json.load(open(path, encoding="utf-8"))
t = state["cases"][case]["tasks"][task]
t.update(title=title, revision=t["revision"] + 1)
json.dump(state, open(path, "w", encoding="utf-8"), ensure_ascii=False)
PY
  : >"$tmp/identity.log"
  focus_a
  collab_section
  start_collab_service "$port"
  await "the conflict recorded" task_holds syncConflict
}
conflict_while_away "整理证据目录（已分册）" Down Return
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

# A second conflict, settled the other way. While the service is away she moves the task back
# (进行中, above 已完成); meanwhile a colleague renamed it at the service.
# Whether her task stands with title $1, status $2 and the service's revision $3, nothing of it
# waiting and no conflict open.
task_now() {
  python3 - "$tasks_a" "$@" <<'PY'
import json, sys
path, title, status, revision = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
tasks = json.load(open(path, encoding="utf-8"))["tables"].get("tasks", {}).values()
tasks = [json.loads(t) if isinstance(t, str) else t for t in tasks]
t = tasks[-1] if tasks else {}
settled = not t.get("syncOperations") and not t.get("syncConflict")
sys.exit(0 if t.get("title") == title and t.get("status") == status and t.get("remoteRevision") == revision and settled else 1)
PY
}
conflict_while_away "整理证据目录（三册）" Up Return
show_named 采用远端 --role "push button"
shoot conflict-again

# 采用远端: the service's task stands on her machine, and nothing of hers goes to the service.
adopted_at=$(wc -l <"$tmp/identity.log")
click_named 采用远端 --role "push button"
await "the service's task taken" task_now "整理证据目录（三册）" completed 5
# Two of her program's reads of its notices later, the cycle has run with the conflict settled.
cycles_after() {
  (($(tail -n "+$((adopted_at + 1))" "$tmp/identity.log" | grep -c "^GET /api/collaboration/notifications.* Bearer tok-window") >= 2))
}
await "two sync cycles after the decision" cycles_after
await "the health saying all is synced" grep -q '"status": "synced"' "$sync_a"
sent=$(tail -n "+$((adopted_at + 1))" "$tmp/identity.log" | grep "^POST /api/collaboration/cases/$remote/tasks/$task")
[[ -z "$sent" ]] || fail "her copy was sent after 采用远端: $sent"
focus_a
case_section tasks
# Her page reads the service's title (its 三册), as a person reads it: the task's line is found
# on the screen by its first words, then read alone (read with the whole screen, the short 三册
# is often misread).
reads_title() {
  import -window root "$tmp/seen.png" 2>/dev/null || return 1
  local ox oy at x y
  read -r ox oy < <(xdotool getwindowgeometry "$win" | sed -n 's/ *Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
  at=$(python3 -B "$(dirname "$0")/find_text.py" "$tmp/seen.png" 整理证据目录 "$ox" "$oy") || return 1
  read -r x y <<<"$at"
  convert "$tmp/seen.png" -crop "600x40+$((ox + x > 220 ? ox + x - 220 : 0))+$((oy + y - 20))" -resize 300% "$tmp/title.png" 2>/dev/null || return 1
  tesseract "$tmp/title.png" - -l chi_sim --psm 7 2>/dev/null | tr -d ' ' | grep -qF 三册
}
await "the service's title on her page" reads_title
shoot adopted
