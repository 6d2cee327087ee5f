# collabreview: 张律师's registered case gets a task she does herself with 王律师 as its reviewer
# (事项详情): the service receives both people. Her first move of it (进行中) the service refuses
# with a 403: her case page says so in words and she gives it up, and the task stands again at the
# service's 待办. She starts it again and submits it for review (待审核): the service holds it
# so, and once 王律师 joins the case her copy of the task stands at 待审核 with her as its
# reviewer (screenshots of each step).
source "$(dirname "$0")/collab_window.sh"
start_registered_case_a
tasks_a=$casea/案件材料/领域数据/case-tasks.json
task_post="^POST /api/collaboration/cases/$remote/tasks/task-[0-9a-f]{32}"
# Picks the $2-th option below the current one of the select named $1 (its popup, by keyboard).
pick() {
  click_named "$1" --role "combo box"
  sleep 1
  local i
  for i in $(seq "$2"); do xdotool key Down; done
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
# Given up, the task stands again at the status the service holds (待办).
given_up() {
  python3 -c '
import json, sys
def dicts(v):
    if isinstance(v, str) and v.startswith("{"):
        v = json.loads(v)
    if isinstance(v, dict):
        yield v
        v = list(v.values())
    if isinstance(v, list):
        for x in v:
            yield from dicts(x)
found = [t for t in dicts(json.load(open(sys.argv[1]))) if t.get("title") == "起草答辩状" and "remoteRevision" in t]
sys.exit(0 if found and found[-1]["status"] == "pending" and not found[-1].get("syncOperations") else 1)' "$tasks_a"
}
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

# 王律师, its reviewer, joins the case: her copy of the task waits for her review.
focus_a
collab_section
invite_and_join_b "张三诉李四（协办）"
tasks_b=$caseb/案件材料/领域数据/case-tasks.json
await "the task at 王律师's case" grep -qs '起草答辩状' "$tasks_b"
python3 - "$tasks_b" <<'PY' || fail "王律师's copy: $(cat "$tasks_b")"
import json, sys
def dicts(v):
    if isinstance(v, str) and v.startswith("{"):
        v = json.loads(v)
    if isinstance(v, dict):
        yield v
        v = list(v.values())
    if isinstance(v, list):
        for x in v:
            yield from dicts(x)
# The task as her case holds it now (the latest record of it).
found = [t for t in dicts(json.load(open(sys.argv[1]))) if t.get("title") == "起草答辩状" and "remoteReviewerId" in t]
sys.exit(0 if found and found[-1]["status"] == "pending_review" and found[-1]["remoteReviewerId"] == 7 else 1)
PY
focus_b
close_notices
case_section tasks
sleep 2
shoot b-review-waits
