# collabreadme: the collaboration service written from the README alone (fake_collaboration.py,
# which reads the README's tables and refuses anything they do not name) carries, between
# 张律师 and 王律师 in two windows: an invitation and its acceptance; a task with its assignee and
# reviewer, 王律师's moves of it (进行中, 待审核 with a review asked of 张律师); comments both ways,
# and one from 王律师's second machine (a third window, the same account) that reaches her first;
# a notice of a known kind without its title, set aside alone while the comment after it
# arrives; 300 tasks added at the service; a share the service refuses, listed as refused and
# never "已同步"; and 张律师's removal of 王律师 from the case page (移出), after which both of
# 王律师's machines say that 张律师 ended her access. Each is seen by the other side within a
# minute (screenshots of each step).
source "$(dirname "$0")/collab_window.sh"
start_registered_case_a
invite_and_join_b "张三诉李四（协办）"
tasks_a=$casea/案件材料/领域数据/case-tasks.json tasks_b=$caseb/案件材料/领域数据/case-tasks.json
comments_a=$casea/案件材料/领域数据/collaboration-comments.json comments_b=$caseb/案件材料/领域数据/collaboration-comments.json
sync_a=$HOME/.config/vusk/collaboration-sync.json sync_b=$homeb/.config/vusk/collaboration-sync.json
tasks_in() { holds "$1" "sum(1 for t in d['tables'].get('tasks', {}).values()) >= $2"; }
inbox_has() { holds "$1" "any(n['kind'] == '$2' for n in d['tables'].get('inbox', {}).values())"; }
# 张律师's select named $1, $2 options below the one it shows (by keyboard).
pick() {
  in_window a click_named "$1" --role "combo box"
  choose "$2"
}
choose() {
  sleep 1
  local i
  for i in $(seq "$1"); do xdotool key Down; done
  xdotool key Return
  sleep 1
}
# Where 张律师's page shows the element named $1 (found by name), in her window's coordinates: the
# other lawyers' pages, which the accessibility bus does not reach, are laid out alike, and theirs
# is clicked at the same place of their windows.
place_of() {
  local at
  at=$(in_window a /usr/bin/python3 -B "$(dirname "$0")/page_element.py" "$@") || fail "张律师's page shows no $1"
  eval "$(xdotool getwindowgeometry --shell "$wina")"
  echo "$((${at% *} - X)) $((${at#* } - Y))"
}
# Her page says $1, read off the screen as she reads it (the case page's section, beside its
# navigation).
reads() {
  local until=$((SECONDS + 120))
  while ((SECONDS < until)); do
    focus_window
    import -window root "$tmp/seen.png" 2>/dev/null
    eval "$(xdotool getwindowgeometry --shell "$win")"
    python3 -B "$(dirname "$0")/find_text.py" "$tmp/seen.png" "$1" "$X" "$Y" $((X + 380)) $((Y + 110)) 620 170 \
      >/dev/null && return 0
    sleep 2
  done
  fail "the window does not say \"$1\""
}
# Lawyer $1 writes the comment $2 on the case's one shared task: in its field found by name on
# 张律师's page, at $3 of the others' windows.
write_comment() {
  in_window "$1" collab_section
  if [[ $1 == a ]]; then
    in_window a click_named 写批注，按回车发送 --role entry
  else
    # shellcheck disable=SC2086
    click_at $3
  fi
  sleep 0.5
  paste_text "$2"
  xdotool key Return
}

# The invitation reached 王律师 as a notice, and her acceptance reached 张律师.
inbox_has "$sync_b" case_invitation_created || fail "王律师 has no notice of the invitation: $(cat "$sync_b")"
seen "the acceptance at 张律师's" inbox_has "$sync_a" case_invitation_accepted

# 王律师's second machine: the same account in a third window joins the case as its member.
homeb2=$tmp/home-b2
start_other_lawyer "$homeb2" colleague secret2 tok-colleague "张三诉李四（笔记本）"
b2group=$newgroup winb2=$winnew caseb2=$case
in_window b2 collab_section
# 加入受邀的协作案件, where 王律师's first machine had it; its one row's 绑定协作案件 takes the focus.
click_at "${JOIN_X:-585}" "${JOIN_Y:-181}"
sleep 3
xdotool key Return
seen "the second machine bound as a member" grep -qs '"role": "member"' "$homeb2/.config/vusk/collaboration-case-bindings.json"

# A task of 张律师's with 王律师 as its assignee and herself as its reviewer.
in_window a close_notices
in_window a case_section tasks
in_window a click_named 事项详情
pick 承办律师 2
pick 复核律师 1
in_window a add_task "调取远航物流工商档案"
sleep 2
in_window a case_section tasks
status_at=$(place_of 任务状态 --role "combo box")
seen "the task at 王律师's, hers to do" holds "$tasks_b" \
  "any(t.get('title') == '调取远航物流工商档案' and t.get('remoteAssigneeId') == 7 and t.get('remoteReviewerId') == 42 for t in d['tables']['tasks'].values())"
seen "the task's notice at 王律师's" inbox_has "$sync_b" task_assigned
seen "the task at the second machine" grep -qs '调取远航物流工商档案' "$caseb2/案件材料/领域数据/case-tasks.json"
shoot b-assigned
# 王律师 starts it, then asks for its review: 张律师's copy follows, and she is asked to review it.
status_a() { holds "$tasks_a" "any(t.get('title') == '调取远航物流工商档案' and t['status'] == '$1' for t in d['tables']['tasks'].values())"; }
in_window b close_notices
in_window b case_section tasks
# shellcheck disable=SC2086
click_at $status_at
choose 1
seen "进行中 at 张律师's" status_a in_progress
in_window b case_section tasks
# shellcheck disable=SC2086
click_at $status_at
choose 1
seen "待审核 at 张律师's" status_a pending_review
seen "the review asked of 张律师" inbox_has "$sync_a" review_requested
in_window a case_section tasks
shoot a-review-asked

# Comments every way, each written where its field stands on a page laid out as 张律师's: the
# second machine's on a thread with none yet, 王律师's on one with that one, 张律师's last.
in_window a collab_section
empty_at=$(place_of 写批注，按回车发送 --role entry)
write_comment b2 "王律师（笔记本）：违约金按日万分之五计算" "$empty_at"
seen "the second machine's comment at her first" grep -qs '违约金按日万分之五计算' "$comments_b"
seen "the second machine's comment at 张律师's" grep -qs '违约金按日万分之五计算' "$comments_a"
sleep 3
in_window a collab_section
one_at=$(place_of 写批注，按回车发送 --role entry)
write_comment b "王律师：已向市场监管局提交调取申请" "$one_at"
seen "王律师's comment at 张律师's" grep -qs '已向市场监管局提交调取申请' "$comments_a"
write_comment a "张律师：请先调取远航物流近三年的工商变更记录"
seen "张律师's comment at 王律师's" grep -qs '近三年的工商变更记录' "$comments_b"
seen "张律师's comment at the second machine" grep -qs '近三年的工商变更记录' "$caseb2/案件材料/领域数据/collaboration-comments.json"
in_window b collab_section
shoot b-comments

# A notice the program cannot use (a known kind without its title) is set aside alone: 张律师's
# comment after it arrives, and 王律师's line names the service's fault, not the network.
task=$(grep -oE '"remoteTaskId": "task-[0-9a-f]{32}"' "$tasks_a" | head -1 | grep -oE 'task-[0-9a-f]{32}')
steer notify "{\"user\":7,\"kind\":\"task_status_changed\",\"caseId\":\"$remote\",\"taskId\":\"$task\",\"payload\":{\"status\":\"in_progress\",\"revision\":9}}"
write_comment a "张律师：工商档案请一并调取股东会决议"
seen "the comment after the bad notice at 王律师's" grep -qs '一并调取股东会决议' "$comments_b"
holds "$sync_b" "any(n['kind'] == 'set_aside' and n['payload'].get('field') == 'title' for n in d['tables']['inbox'].values())" ||
  fail "the bad notice was not set aside with its reason: $(cat "$sync_b")"
named_fault() { holds "$sync_b" "all(a['status'] == 'permanent_error' and '网络' not in a['lastError'] for a in d['tables']['accounts'].values())"; }
seen "王律师's line naming the service's fault" named_fault
in_window b collab_section
shoot b-notice-set-aside

# A share the service refuses for good: listed as refused with its reason, never "已同步".
steer fault '{"method":"POST","path":"/tasks/task-[0-9a-f]{32}$","status":403,"body":{"code":"permission_denied","message":"本所规定：新事项须由合伙人审批后共享"},"times":1}'
in_window a close_notices
in_window a case_section tasks
in_window a add_task "准备质证意见" 1
refused_a() { holds "$sync_a" "any(o['state'] == 'permanent_error' for o in d['tables'].get('operations', {}).values())"; }
seen "the refused share at 张律师's" refused_a
for i in 1 2 3; do
  sleep 10
  holds "$sync_a" "all(a['status'] != 'synced' for a in d['tables']['accounts'].values())" ||
    fail "张律师's line read 已同步 while a share was refused: $(cat "$sync_a")"
done
in_window a collab_section
in_window a show_named "共享事项“准备质证意见”未被协作服务接受：协作服务拒绝了该操作：本所规定：新事项须由合伙人审批后共享" --text --prefix
shoot a-refused

# 300 tasks added at the service reach both lawyers, page after page.
steer tasks "{\"caseId\":\"$remote\",\"count\":300,\"title\":\"核对送货单\"}"
seen "300 more tasks at 张律师's" tasks_in "$tasks_a" 302
seen "300 more tasks at 王律师's" tasks_in "$tasks_b" 301
in_window a case_section tasks
shoot a-300-tasks

# 张律师 removes 王律师 from the case: both of 王律师's machines say so, and who did it.
in_window a collab_section
in_window a click_named 移出 --role "push button"
sleep 1
xdotool key shift+Tab Return
seen "the removal at the service" grep -qE "^POST /api/collaboration/cases/$remote/members/7/remove Bearer tok-window" "$tmp/identity.log"
seen "王律师's access ended" grep -qs '"pauseReason": "access_ended"' "$bindings_b"
seen "the second machine's access ended" grep -qs '"pauseReason": "access_ended"' "$homeb2/.config/vusk/collaboration-case-bindings.json"
in_window b collab_section
in_window b reads "张律师已将您移出本案协作"
shoot b-removed
in_window b2 collab_section
in_window b2 reads "张律师已将您移出本案协作"
shoot b2-removed
