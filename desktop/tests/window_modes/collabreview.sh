# collabreview: 张律师's registered case gets a task she does herself with 王律师 as its reviewer
# (事项详情): the service receives both people. Her first move of it (进行中) the service refuses
# with a 403: her case page says so in words and she gives it up, and the task stands again at the
# service's 待办. She starts it again and submits it for review (待审核): the service holds it
# so, and once 王律师 joins the case her copy of the task stands at 待审核 with her as its
# reviewer. She reviews it in her window: 需修改 sends it back, and 张律师's copy says so; 张律师
# starts it again and resubmits it (进行中, 待审核), which reaches 王律师's copy; 王律师 passes it
# (可交付) and 张律师 completes it (已完成). Each move reaches the service from the window that made
# it and the other lawyer's copy (screenshots of each step).
source "$(dirname "$0")/collab_window.sh"
start_registered_case_a
tasks_a=$casea/案件材料/领域数据/case-tasks.json
task_post="^POST /api/collaboration/cases/$remote/tasks/task-[0-9a-f]{32}"
# Picks the $2-th option below the current one of the select named $1 (its popup, by keyboard;
# a negative $2 goes up).
pick() {
  click_named "$1" --role "combo box"
  choose "$2"
}
choose() {
  sleep 1
  local i key=Down
  (($1 < 0)) && key=Up
  for i in $(seq "${1#-}"); do xdotool key "$key"; done
  xdotool key Return
  sleep 1
}

# The task with its people.
focus_a
close_notices
case_section tasks
click_named 事项详情
sleep 1
pick 承办律师 1
pick 复核律师 2
shoot a-task-people
add_task "起草答辩状"
await "the task shared with its people" grep -qE "$task_post Bearer tok-window \{\"title\":\"起草答辩状\",.*\"assigneeId\":42,\"reviewerId\":7," "$tmp/identity.log"
await "the task confirmed by the service" grep -qs '"source": "remote"' "$tasks_a"
sleep 2

# A move the service refuses is said in words, and given up.
steer fault '{"method":"POST","path":"/tasks/task-[0-9a-f]{32}/status$","status":403,"body":{"code":"permission_denied"},"times":1}'
focus_a
case_section tasks
pick 任务状态 1
await "the refused move sent" grep -qE "$task_post/status Bearer tok-window \{\"status\":\"in_progress\"" "$tmp/identity.log"
sleep 2
focus_a
collab_section
show_named "“起草答辩状”改为“进行中”未被协作服务接受：协作服务拒绝了该操作：权限不足" --text --prefix
shoot a-refused
click_named 放弃 --role "push button"
# Whether the task 起草答辩状 as the tasks table $1 holds it (bound to t) meets the Python
# condition $2.
task_holds() {
  python3 - "$1" "$2" <<'PY'
import json, sys
tasks = json.load(open(sys.argv[1], encoding="utf-8"))["tables"].get("tasks", {}).values()
tasks = [json.loads(t) if isinstance(t, str) else t for t in tasks]
found = [t for t in tasks if t.get("title") == "起草答辩状"]
sys.exit(0 if found and eval(sys.argv[2], {}, {"t": found[-1]}) else 1)
PY
}
# Given up, the task stands again at the status the service holds (待办).
given_up() { task_holds "$tasks_a" 't["status"] == "pending" and "remoteRevision" in t and not t.get("syncOperations")'; }
await "the task back at the service's status" given_up
sleep 2
focus_a
case_section tasks
shoot a-given-up

# Started again (the service takes it now), then submitted for review: the service holds it at 待审核.
pick 任务状态 1
started_again() {
  (($(grep -cE "$task_post/status Bearer tok-window \{\"status\":\"in_progress\",\"expectedRevision\":1," "$tmp/identity.log") >= 2))
}
await "the task started again" started_again
await "the start confirmed" python3 -c "
import json, sys
s = json.load(open('$tmp/collab-state.json'))
t = [t for c in s['cases'].values() for t in c['tasks'].values()]
sys.exit(0 if t and t[0]['status'] == 'in_progress' else 1)"
sleep 3
focus_a
case_section tasks
pick 任务状态 1
await "the task submitted for review" grep -qE "$task_post/status Bearer tok-window \{\"status\":\"pending_review\",\"expectedRevision\":2,\"expectedAccessRevision\":1," "$tmp/identity.log"
await "the service's task at review" python3 -c "
import json, sys
s = json.load(open('$tmp/collab-state.json'))
t = [t for c in s['cases'].values() for t in c['tasks'].values()]
sys.exit(0 if t and t[0]['status'] == 'pending_review' and t[0]['reviewerId'] == 7 else 1)"
sleep 2
shoot a-in-review
# Where her task's status select stands in her window: once 王律师's program runs, the page's
# elements are no longer found by name, and each lawyer's select (her one task, laid out alike in
# both windows) is clicked at this place of her window.
focus_a
close_notices
case_section tasks
at=$(/usr/bin/python3 -B "$(dirname "$0")/page_element.py" 任务状态 --role "combo box") || fail "no status select"
eval "$(xdotool getwindowgeometry --shell "$win")"
status_x=$((${at% *} - X)) status_y=$((${at#* } - Y))

# 王律师, its reviewer, joins the case: her copy of the task waits for her review.
focus_a
collab_section
invite_and_join_b "张三诉李四（协办）"
tasks_b=$caseb/案件材料/领域数据/case-tasks.json
await "the task at 王律师's case" grep -qs '起草答辩状' "$tasks_b"
task_holds "$tasks_b" 't["status"] == "pending_review" and t.get("remoteReviewerId") == 7' ||
  fail "王律师's copy: $(cat "$tasks_b")"
focus_b
close_notices
case_section tasks
sleep 2
shoot b-review-waits

# Whether the latest record of 起草答辩状 in the tasks table $1 stands at status $2 and the
# service's revision $3 with no move of it waiting.
copy_at() {
  task_holds "$1" "t['status'] == '$2' and t.get('remoteRevision') == $3 and not t.get('syncOperations')"
}
# A move of the task by the lawyer of token $1 to status $2 from revision $3 reached the service
# with her access, and the service holds the task so.
moved() {
  await "$2 from revision $3 sent by $1" grep -qE "$task_post/status Bearer $1 \{\"status\":\"$2\",\"expectedRevision\":$3,\"expectedAccessRevision\":1," "$tmp/identity.log"
  await "the service's task at $2" python3 -c "
import json, sys
s = json.load(open('$tmp/collab-state.json'))
t = [t for c in s['cases'].values() for t in c['tasks'].values()]
sys.exit(0 if t and t[0]['status'] == '$2' and t[0]['revision'] == $3 + 1 else 1)"
}
# The lawyer of window $1 (a or b) moves her task by $2 options of its select.
move() {
  "focus_$1"
  close_notices
  case_section tasks
  click_at "$status_x" "$status_y"
  choose "$2"
}
# The lawyer's window $1 (a or b) on its tasks section, in a screenshot named $2.
show_tasks() {
  "focus_$1"
  close_notices
  case_section tasks
  shoot "$2"
}

# 王律师 sends it back (需修改, the first move below 待审核): 张律师's copy says so.
move b 1
moved tok-colleague changes_requested 3
await "张律师's copy at 需修改" copy_at "$tasks_a" changes_requested 4
show_tasks b b-changes-requested
show_tasks a a-changes-requested
# 张律师 starts it again (进行中, above 需修改 in its select) and resubmits it (待审核).
move a -1
moved tok-window in_progress 4
await "张律师's copy started again" copy_at "$tasks_a" in_progress 5
move a 1
moved tok-window pending_review 5
await "张律师's copy resubmitted" copy_at "$tasks_a" pending_review 6
show_tasks a a-resubmitted
await "王律师's copy back at 待审核" copy_at "$tasks_b" pending_review 6
show_tasks b b-review-again
# 王律师 passes it (可交付, two below 待审核); 张律师's copy says so and she completes it.
move b 2
moved tok-colleague ready_handoff 6
await "张律师's copy at 可交付" copy_at "$tasks_a" ready_handoff 7
show_tasks a a-passed
move a 1
moved tok-window completed 7
await "王律师's copy at 已完成" copy_at "$tasks_b" completed 8
show_tasks b b-completed
await "张律师's copy at 已完成" copy_at "$tasks_a" completed 8
repeated=$(grep -oE '"idempotencyKey":"[^"]+"' "$tmp/identity.log" | sort | uniq -d)
[[ -z "$repeated" ]] || fail "sent more than once: $repeated"
