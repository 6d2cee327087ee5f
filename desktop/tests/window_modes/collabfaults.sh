# collabfaults: 张律师's case registered with the fake collaboration service; the service then
# answers a task's share with 500, a second one with 429 and Retry-After, and a third with headers
# and a body that never ends. Each share waits and is sent again with the same idempotency key
# (the 429 one not before its Retry-After) until the service confirms it, and meanwhile the case
# page says what waits instead of "已同步" (screenshots).
source "$(dirname "$0")/collab_window.sh"
start_registered_case_a
sync=$HOME/.config/vusk/collaboration-sync.json
tasks_post="^POST /api/collaboration/cases/case-[0-9a-f]{32}/tasks/task-[0-9a-f]{32} Bearer tok-window"
# The shares of the task titled $1 that reached the service, and the keys they carried.
sent() { grep -cE "$tasks_post \{\"title\":\"$1\"" "$tmp/identity.log"; }
sent_twice() { (( $(sent "$1") >= 2 )); }
sent_once() { (( $(sent "$1") >= 1 )); }
one_key() { [[ $(grep -E "$tasks_post \{\"title\":\"$1\"" "$tmp/identity.log" | grep -oE 'sync-op-[0-9a-f]{32}' | sort -u | wc -l) == 1 ]]; }
# The last error codes of the outbox's operations, and whether it is empty.
codes() { python3 -c 'import json,sys; print(" ".join(o.get("lastErrorCode", "") for o in json.load(open(sys.argv[1], encoding="utf-8"))["tables"].get("operations", {}).values()))' "$sync"; }
waits_with() { [[ " $(codes) " == *" $1 "* ]]; }
outbox_empty() { python3 -c 'import json,sys; sys.exit(1 if json.load(open(sys.argv[1], encoding="utf-8"))["tables"].get("operations") else 0)' "$sync"; }
health() { python3 -c 'import json,sys; print(" ".join(a["status"] for a in json.load(open(sys.argv[1], encoding="utf-8"))["tables"]["accounts"].values()))' "$sync"; }

steer fault '{"method":"POST","path":"/tasks/task-","status":500,"times":1}'
add_task "起草答辩状"
await "the share refused with 500" sent_once 起草答辩状
await "the share waiting for its retry" waits_with server_unavailable
sleep 3
[[ $(health) == synced ]] && fail "the health says synced while a share waits: $(cat "$sync")"
focus_a
collab_section
shoot waiting-500
await "the share sent again" sent_twice 起草答辩状
await "the share confirmed" outbox_empty
one_key 起草答辩状 || fail "the retry used another key: $(grep -E "$tasks_post" "$tmp/identity.log")"

# 429 with Retry-After: 30 s at least before the next try, whatever the back-off says.
steer fault '{"method":"POST","path":"/tasks/task-","status":429,"retryAfter":30,"times":1}'
add_task "调取银行流水" 1
await "the share refused with 429" sent_once 调取银行流水
refused_at=$SECONDS
await "the share waiting for the service" waits_with rate_limited
within 90 sent_twice 调取银行流水 || fail "the 429 share was not sent again"
(( SECONDS - refused_at >= 28 )) || fail "sent again $((SECONDS - refused_at)) s after a Retry-After of 30 s"
await "the 429 share confirmed" outbox_empty
one_key 调取银行流水 || fail "the retry used another key"

# Headers, then a body that never ends: a time-out, tried again with the same key.
steer fault '{"method":"POST","path":"/tasks/task-","stall":40,"times":1}'
add_task "准备质证意见" 2
await "the share stalled" sent_once 准备质证意见
await "the stall taken as a time-out" waits_with request_timeout
await "the stalled share sent again" sent_twice 准备质证意见
await "the stalled share confirmed" outbox_empty
one_key 准备质证意见 || fail "the retry used another key"
sleep 3
focus_a
collab_section
shoot all-sent
