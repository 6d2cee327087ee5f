# collabshare: two lawyers, two homes, two windows (each program on a session bus and keyring of
# its own) against one fake collaboration service (fake_collaboration.py, written to README's
# route table). 张律师 registers a case made through the page with the service and invites 王律师
# from her organisation; 王律师 accepts from the case page of a case of her own, without typing
# any identifier; a task each of them adds reaches the other's case; 王律师's comment on a task
# reaches 张律师's thread; every request reaches the service once (screenshots of each step).
source "$(dirname "$0")/collab_window.sh"
start_collab_service
start_lawyer_a "张三诉李四"
shoot a-case
focus_a
collab_section
shoot a-collab-section
register_case_a "张三案"
shoot a-registered
invite_and_join_b "张三诉李四（协办）"
# A task of each reaches the other's case.
focus_a
add_task "起草答辩状"
await "张律师's task shared" grep -qE "^POST /api/collaboration/cases/case-[0-9a-f]{32}/tasks/task-[0-9a-f]{32} Bearer tok-window \{\"title\":\"起草答辩状\"" "$tmp/identity.log"
await "the task at 王律师's case" grep -qs '起草答辩状' "$caseb/案件材料/领域数据/case-tasks.json"
focus_b
add_task "调取银行流水" 1
await "王律师's task shared" grep -qE "^POST /api/collaboration/cases/case-[0-9a-f]{32}/tasks/task-[0-9a-f]{32} Bearer tok-colleague \{\"title\":\"调取银行流水\"" "$tmp/identity.log"
await "the task at 张律师's case" grep -qs '调取银行流水' "$casea/案件材料/领域数据/case-tasks.json"
sleep 2
shoot b-tasks
focus_a
shoot a-tasks
# 王律师 comments on 张律师's task; the comment reaches 张律师's thread.
focus_b
collab_section
shoot b-threads
click_at "${COMMENT_X:-500}" "${COMMENT_Y:-455}"
sleep 0.5
paste_text "答辩期还剩七天，请先核对借款合同原件"
xdotool key Return
await "王律师's comment sent" grep -qE "^POST /api/collaboration/cases/case-[0-9a-f]{32}/tasks/task-[0-9a-f]{32}/comments Bearer tok-colleague \{\"id\":\"comment-[0-9a-f]{32}\",\"body\":\"答辩期还剩七天" "$tmp/identity.log"
await "the comment in 张律师's case" grep -qs '答辩期还剩七天，请先核对借款合同原件' "$casea/案件材料/领域数据/collaboration-comments.json"
sleep 2
shoot b-commented
focus_a
collab_section
shoot a-comment
# Every operation reached the service once.
repeated=$(grep -oE '"idempotencyKey":"[^"]+"' "$tmp/identity.log" | sort | uniq -d)
[[ -z "$repeated" ]] || fail "sent more than once: $repeated"
[[ $(grep -c "^POST /api/collaboration/cases/case-[0-9a-f]*/tasks/" "$tmp/identity.log") == 3 ]] ||
  fail "the service's task writes: $(grep '^POST /api/collaboration/cases/' "$tmp/identity.log")"
for f in "$bindings_a" "$bindings_b" "$casea/案件材料/领域数据/collaboration-comments.json"; do
  [[ $(stat -c %a "$f") == 600 ]] || fail "$f is mode $(stat -c %a "$f")"
done
