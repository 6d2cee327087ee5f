# collabnotices: 张律师's case registered with the fake collaboration service and a task shared;
# then a notice of a kind this build does not know is set aside with its reason and the feed goes on
# past it; an announced comment the service refuses (404) is set aside with its reason on its thread
# while 王律师's next comment still arrives; and a 401 on the notification feed ends the sign-in:
# the case page closes and the sign-in form shows (screenshots of each step).
source "$(dirname "$0")/collab_window.sh"
start_registered_case_a
add_task "起草答辩状"
tasks_a=$casea/案件材料/领域数据/case-tasks.json
await "the task confirmed by the service" grep -qs '"source": "remote"' "$tasks_a"
task=$(grep -oE '"remoteTaskId": "task-[0-9a-f]{32}"' "$tasks_a" | head -1 | grep -oE 'task-[0-9a-f]{32}')
sync=$HOME/.config/vusk/collaboration-sync.json
steer notify "{\"user\":42,\"kind\":\"task_deadline_soon\",\"caseId\":\"$remote\",\"taskId\":\"$task\",\"payload\":{\"title\":\"起草答辩状\",\"dueAt\":\"2027-01-05T09:00:00Z\"}}"
steer notify "{\"user\":42,\"kind\":\"case_activity\",\"caseId\":\"$remote\"}"
await "the unknown notice set aside" grep -q '"kind":"set_aside"\|"kind": "set_aside"' "$sync"
await "the notice after it stored" grep -q '"case_activity"' "$sync"
python3 - "$sync" <<'PY' || fail "the inbox: $(cat "$sync")"
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
inbox = sorted(d["tables"]["inbox"].values(), key=lambda n: n["deliverySeq"])
kinds = [n["kind"] for n in inbox]
assert kinds[-2:] == ["set_aside", "case_activity"], kinds
assert inbox[-2]["payload"] == {"kind": "task_deadline_soon", "reason": "unknown_kind"}, inbox[-2]
PY
# An announced comment the service cannot give is set aside; 王律师's next one still arrives.
steer notify "{\"user\":42,\"kind\":\"comment_created\",\"caseId\":\"$remote\",\"taskId\":\"$task\",\"payload\":{\"commentId\":\"comment-00000000000000000000000000000000\",\"commentRevision\":1,\"status\":\"open\"}}"
steer comment "{\"caseId\":\"$remote\",\"taskId\":\"$task\",\"body\":\"请补充借款合同原件的扫描件\"}"
comments_a=$casea/案件材料/领域数据/collaboration-comments.json
await "王律师's comment in the thread" grep -qs '请补充借款合同原件的扫描件' "$comments_a"
await "the refused notice set aside" grep -qs '"setAside"' "$comments_a"
sleep 2
focus_a
collab_section
shoot thread-set-aside
# A 401 on the notification feed ends the sign-in as a comment's does.
: >"$tmp/identity.log"
steer fault '{"method":"GET","path":"^/api/collaboration/notifications","status":401,"times":1}'
await "the refused feed" grep -q '^GET /api/collaboration/notifications?after=[0-9]*&limit=100 Bearer tok-window' "$tmp/identity.log"
sleep 3
: >"$tmp/identity.log"
shoot signed-out
sleep 25
grep -q 'Bearer tok-window' "$tmp/identity.log" && fail "still calling the service after the sign-out: $(cat "$tmp/identity.log")"
true
