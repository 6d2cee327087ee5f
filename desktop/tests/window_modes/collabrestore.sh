# collabrestore: two lawyers share a case and a task through the service written from the
# README. The case is renamed at the service and the task deleted there: both lawyers' programs
# follow within a minute (the binding under the new name; the task kept as the case's own, shared
# no more, and said so). Then a new, empty service comes up at the same address (a firm restoring
# an old backup) and numbers 王律师's notices from 1 again, more of them than her old cursor: her
# program reads them all from the first, none lost to the old cursor (screenshots of each step).
source "$(dirname "$0")/collab_window.sh"
start_registered_case_a
invite_and_join_b "张三诉李四（协办）"
tasks_a=$casea/案件材料/领域数据/case-tasks.json tasks_b=$caseb/案件材料/领域数据/case-tasks.json
sync_b=$homeb/.config/vusk/collaboration-sync.json
in_window a add_task "起草答辩状"
seen "the task at 王律师's" grep -qs '起草答辩状' "$tasks_b"
task=$(grep -oE '"remoteTaskId": "task-[0-9a-f]{32}"' "$tasks_a" | head -1 | grep -oE 'task-[0-9a-f]{32}')

# Renamed at the service: both bindings take the service's name.
steer rename "{\"caseId\":\"$remote\",\"alias\":\"张三案（一审）\"}"
seen "the new name at 张律师's" grep -qs '"remoteAlias": "张三案（一审）"' "$bindings_a"
seen "the new name at 王律师's" grep -qs '"remoteAlias": "张三案（一审）"' "$bindings_b"
in_window b collab_section
shoot b-renamed

# Deleted at the service: each side keeps it as the case's own, shared no more.
detached() { holds "$1" "any(t.get('title') == '起草答辩状' and not t.get('remoteTaskId') and t.get('source') == 'local' for t in d['tables']['tasks'].values())"; }
steer delete_task "{\"caseId\":\"$remote\",\"taskId\":\"$task\"}"
seen "the deleted task kept as 张律师's own" detached "$tasks_a"
seen "the deleted task kept as 王律师's own" detached "$tasks_b"
in_window b case_section tasks
shoot b-task-deleted

# A new, empty service at the same address: 王律师's notices numbered from 1 again, more of them
# than her old cursor.
cursor=$(python3 -c 'import json,sys; print(max(a["cursor"] for a in json.load(open(sys.argv[1]))["tables"]["accounts"].values()))' "$sync_b")
((cursor >= 1)) || fail "王律师 read no notices: $(cat "$sync_b")"
port=$(cat "$tmp/port")
stop_collab_service
rm -f "$tmp/collab-state.json"
start_collab_service "$port"
for n in $(seq $((cursor + 2))); do
  steer notify "{\"user\":7,\"kind\":\"case_activity\",\"caseId\":\"$remote\",\"payload\":{}}"
done
all_read() {
  holds "$sync_b" "sorted(n['id'] for n in d['tables']['inbox'].values()) == sorted('notice-7-%d' % s for s in range(1, $cursor + 3))"
}
seen "王律师's new notices from the first" all_read
holds "$sync_b" "all(a['cursor'] == $cursor + 2 for a in d['tables']['accounts'].values())" ||
  fail "王律师's cursor: $(cat "$sync_b")"
in_window b collab_section
shoot b-new-service
