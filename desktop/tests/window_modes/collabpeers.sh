# collabpeers: two lawyers share a case (as in collabshare). 张律师 pauses its sync on her machine
# (暂停同步): the service is told once, and 王律师's case page says that 张律师 paused it; she resumes
# (恢复同步): the service is told once more, and 王律师's page says so (screenshots of each step).
source "$(dirname "$0")/collab_window.sh"
start_registered_case_a
invite_and_join_b "张三诉李四（协办）"
sync_b=$homeb/.config/vusk/collaboration-sync.json

# 王律师's case page on its collaboration section shows the words $1, read off the screen as a
# person reads them (find_text.py), within three minutes: reading a screen takes tesseract a
# minute and more on a loaded machine.
b_reads() {
  focus_b
  collab_section
  local at until=$((SECONDS + 180))
  while ((SECONDS < until)); do
    import -window root "$tmp/seen.png" 2>/dev/null
    at=$(xdotool getwindowgeometry "$win" | sed -n 's/ *Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
    # shellcheck disable=SC2086
    python3 -B "$(dirname "$0")/find_text.py" "$tmp/seen.png" "$1" $at >/dev/null && return 0
    sleep 2
  done
  fail "王律师's page does not say \"$1\""
}

# 张律师 pauses: the service hears of it, and 王律师's page says who paused the case.
# (The accessibility bus is 王律师's once her program runs: 张律师's buttons are clicked where her
# page shows them, 暂停同步 and then 恢复同步 first in the row under the binding.)
focus_a
collab_section
click_at "${PAUSE_X:-425}" "${PAUSE_Y:-209}"
await "the case paused" grep -q '"pauseReason": "user_paused"' "$bindings_a"
await "the pause told to the service" grep -qE "^POST /api/collaboration/cases/$remote/sync/pause Bearer tok-window \{\"expectedAccessRevision\":1,\"idempotencyKey\":\"sync-op-[0-9a-f]{32}\"\}" "$tmp/identity.log"
await "the pause in 王律师's notices" grep -q '"kind": "case_sync_paused"' "$sync_b"
sleep 2
shoot a-paused
b_reads "张律师已暂停本案协作同步"
shoot b-peer-paused

# She resumes: the service hears of it, and 王律师's page says so.
focus_a
collab_section
shoot a-before-resume
click_at "${PAUSE_X:-425}" "${PAUSE_Y:-209}"
await "the case resumed" grep -q '"pauseReason": "none"' "$bindings_a"
await "the resume told to the service" grep -qE "^POST /api/collaboration/cases/$remote/sync/resume Bearer tok-window \{\"expectedAccessRevision\":1," "$tmp/identity.log"
await "the resume in 王律师's notices" grep -q '"kind": "case_sync_resumed"' "$sync_b"
sleep 2
b_reads "张律师已恢复本案协作同步"
shoot b-peer-resumed
for route in pause resume; do
  [[ $(grep -c "^POST /api/collaboration/cases/$remote/sync/$route " "$tmp/identity.log") == 1 ]] ||
    fail "the $route was told $(grep -c "/sync/$route " "$tmp/identity.log") times"
done
