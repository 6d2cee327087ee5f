# collaboffline: two lawyers share a case (as in collabshare) and a task; then the collaboration
# service goes away. 张律师 adds a task and writes two comments on the shared task while it is
# gone: her case page says the service cannot be reached and what waits, never "已同步". The service
# comes back on the same address with what it had: her task and both comments reach it once each,
# in the order she wrote them, and reach 王律师's case (screenshots of each step).
source "$(dirname "$0")/collab_window.sh"
start_registered_case_a
invite_and_join_b "张三诉李四（协办）"
focus_a
add_task "起草答辩状"
await "the task at 王律师's case" grep -qs '起草答辩状' "$caseb/案件材料/领域数据/case-tasks.json"
tasks_a=$casea/案件材料/领域数据/case-tasks.json
await "张律师's task confirmed" grep -qs '"source": "remote"' "$tasks_a"
sleep 3

# The service goes away; what she does meanwhile waits on this machine.
port=$(cat "$tmp/port")
stop_collab_service
focus_a
add_task "准备质证意见" 1
await "the offline task kept" grep -qs '准备质证意见' "$tasks_a"
focus_a
collab_section
shoot a-offline-thread
click_at "${COMMENT_X:-500}" "${COMMENT_Y:-355}"
sleep 0.5
paste_text "第一条：请核对借款合同原件"
xdotool key Return
sleep 1
paste_text "第二条：利息按年利率百分之六计算"
xdotool key Return
comments_a=$casea/案件材料/领域数据/collaboration-comments.json
await "both comments queued" bash -c "[[ \$(grep -o '\"kind\": \"comment_create\"' '$comments_a' | wc -l) == 2 ]]"
sync_a=$HOME/.config/vusk/collaboration-sync.json
offline() { grep -q '无法连接协作服务' "$sync_a"; }
await "the health saying the service cannot be reached" offline
sleep 2
shoot a-offline
# The collaboration section's status line.
shoot a-offline-status
: >"$tmp/identity.log"

# Back on the same address, with what it had.
start_collab_service "$port"
b_comments=$caseb/案件材料/领域数据/collaboration-comments.json
await "the offline task at 王律师's case" grep -qs '准备质证意见' "$caseb/案件材料/领域数据/case-tasks.json"
await "the second comment at 王律师's case" grep -qs '第二条：利息按年利率百分之六计算' "$b_comments"
grep -qs '第一条：请核对借款合同原件' "$b_comments" || fail "the first comment did not reach 王律师"
post_lines=$(grep -nE '^POST /api/collaboration/cases/' "$tmp/identity.log")
line_of() { grep -F "$1" <<<"$post_lines" | head -1 | cut -d: -f1; }
task_line=$(line_of '"title":"准备质证意见"')
first_line=$(line_of '第一条：请核对借款合同原件')
second_line=$(line_of '第二条：利息按年利率百分之六计算')
[[ -n "$task_line" && -n "$first_line" && -n "$second_line" ]] || fail "not all reached the service: $post_lines"
(( task_line < first_line && first_line < second_line )) || fail "out of the order written: $post_lines"
repeated=$(grep -oE '"idempotencyKey":"[^"]+"' "$tmp/identity.log" | sort | uniq -d)
[[ -z "$repeated" ]] || fail "sent more than once: $repeated"
# Nothing waits any more: the health says so (and the case page "已同步").
await "the health saying all is synced" grep -q '"status": "synced"' "$sync_a"
sleep 3
focus_a
collab_section
shoot a-back
shoot a-back-status
focus_b
collab_section
shoot b-back
