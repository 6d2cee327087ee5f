# comments: a case made through the page is given, as the collaboration service would, an active
# binding and one shared task (seed_shared_task, with the program's own writers); on its case page
# the task's comment thread takes a comment typed in the window, the next collaboration cycle sends
# it to the fake service with the token and its idempotency key, and the receipt confirms it at
# revision 1 in the case's comment store, 0600 (screenshots of each step).
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
seed=$(dirname "$xwindow")/seed_shared_task
[[ -x "$seed" ]] || { echo "skipped: $seed is not built"; exit 77; }
remote_case=case-cccccccccccccccccccccccccccccccc
remote_task=task-11111111111111111111111111111111
start_with_case_page
shoot case-page
"$seed" "$case" "$VUSK_AUTH_URL|user:42" "$remote_case" "$remote_task" "起草答辩状" || fail "the case could not be seeded"
store=$case/案件材料/领域数据/collaboration-comments.json
# The case page opened again reads the binding and the shared task.
focus_window
leave_case_page
sleep 1
click_at "${INFO_X:-202}" "${INFO_Y:-192}"
sleep 2
case_section collaboration
shoot thread
click_named 写批注，按回车发送 --role entry
sleep 0.5
paste_text "请补充借款合同原件的扫描件"
xdotool key Return
await "the comment queued" grep -qE '"kind": ?"comment_create"' "$store"
sleep 1
shoot queued
await "the comment sent" grep -qE "^POST /api/collaboration/cases/$remote_case/tasks/$remote_task/comments Bearer tok-window \{\"id\": ?\"comment-[0-9a-f]{32}\", ?\"body\": ?\"请补充借款合同原件的扫描件\"" "$tmp/identity.log"
await "the receipt stored" grep -qE '"state": ?"succeeded"' "$store"
# The service's comment in place of the draft; the sent operation keeps no copy of the text.
python3 -c '
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
c, op = d["comments"], d["operations"]
assert len(c) == 1 and c[0]["revision"] == 1 and c[0]["status"] == "open" and c[0]["author"]["name"] == "张律师", c
assert c[0]["body"] == "请补充借款合同原件的扫描件", c
assert len(op) == 1 and op[0]["state"] == "succeeded" and "body" not in op[0], op
' "$store" || fail "the comment store: $(cat "$store")"
key=$(grep -oE '"idempotencyKey": ?"comment-op-[0-9a-f]{32}"' "$tmp/identity.log" | head -1 | grep -oE 'comment-op-[0-9a-f]{32}')
[[ -n "$key" ]] && grep -qE "\"operationId\": ?\"$key\"" "$store" || fail "the service saw another key: $(grep POST "$tmp/identity.log")"
[[ $(grep -c "^POST /api/collaboration/" "$tmp/identity.log") == 1 ]] || fail "the comment was sent more than once"
[[ $(stat -c %a "$store") == 600 ]] || fail "the comment store is mode $(stat -c %a "$store")"
sleep 2
shoot sent
