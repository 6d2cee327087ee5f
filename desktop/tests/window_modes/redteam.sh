# redteam (VUSK_DESKTOP built to trust red-team policies signed with its build's key pair; VUSK,
# the key's folder, the build's test commit and the administrator's policy check as the 6th to 9th
# arguments) signed in with the fake identity service, a fake model on 127.0.0.1 that plays the
# red-team agent, a case made through the page: a parsed material redacted on the case page, the
# policy signed for the signed-in account as an administrator does (scripts/issue-red-team-policy),
# then the case page's red team: materials frozen (their text shown first), the empty legal bundle
# saved, the disclosure filled in, confirmed and started; the five cards shown with the text they
# cite, one accepted with its three checks. Then, each under the same signed policy and each
# followed by the next run at once: a model that asks for a tool outside the five fails the run,
# which names the tool; a run cancelled while the model answers; a run paused on its question when
# the program quits reads interrupted after the restart; a run on the same case then completes; a
# run cut by a new case's tab, and a run of that other case completes. The ledger never halts
# (screenshots of each step). Sourced by window_test.sh.
for tool in xdotool xclip python3 openssl tesseract convert; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program} keys=${7:?the control key folder} commit=${8:?the test commit}
export VUSK_RED_TEAM_POLICY_CHECK=${9:?the policy check}
[[ -f "$keys/control-key.pem" ]] || fail "no control key in $keys"
here=$(dirname "$0")
python3 -B "$here/fake_redteam_model.py" "$tmp/model-port" "$tmp/model.log" fake "$tmp/model-mode" &
model=$!
await "the fake model" test -s "$tmp/model-port"
touch "$tmp/model.log"
base_url=http://127.0.0.1:$(cat "$tmp/model-port")/v1
mkdir -p "$HOME/.vusk"
# No proxy: the route the policy is signed for is the direct one.
printf '%s\n' 'default_model = "fake"' '[sandbox]' 'bash = "off"' '[network]' 'proxy_mode = "off"' '[[providers]]' 'name = "fake"' \
  'kind = "openai"' "base_url = \"$base_url\"" 'model = "m-fake"' 'api_key_env = "FAKE_KEY"' >"$HOME/.vusk/config.toml"
export FAKE_KEY=sk-window VUSK_BINARY=$vusk
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
start_with_case_page
trap 'kill -9 ${pid:-} ${identity:-} ${model:-} 2>/dev/null; rm -rf "$tmp"' EXIT

# Closes the page's notices (the bars above the tabs) by their 关闭, the top one until none is left:
# a notice bar is tinted, what lies under them is grey or white.
close_notices() {
  local hex
  for _ in $(seq 12); do
    import -window root "$tmp/probe.png" 2>/dev/null || return 0
    hex=$(convert "$tmp/probe.png" -crop 1x1+1100+121 -format '%[hex:p{0,0}]' info: 2>/dev/null) || return 0
    local r=$((16#${hex:0:2})) g=$((16#${hex:2:2})) b=$((16#${hex:4:2}))
    local hi=$((r > g ? (r > b ? r : b) : (g > b ? g : b))) lo=$((r < g ? (r < b ? r : b) : (g < b ? g : b)))
    ((hi - lo > 6)) || return 0
    click_at "${NOTICE_CLOSE_X:-1195}" "${NOTICE_CLOSE_Y:-81}"
    sleep 0.5
  done
}

# The case page's materials section lists the materials as it opens, which makes their folder.
# On a loaded machine the first click on the case's info button can land before the tree is
# ready: clicked again. Then the case's material, redacted as the redaction mode does it, every
# finding applied as offered (screenshot $1). The case at $case, its info button at $info_y.
redact_material() {
  parsed=$case/案件材料/解析结果
  local until=$((SECONDS + 60))
  while :; do
    focus_window
    click_at "${INFO_X:-202}" "$info_y"
    sleep 2
    close_notices
    case_section materials
    within 5 test -d "$parsed" && break
    ((SECONDS < until)) || fail "timed out waiting: the case page"
  done
  sleep 1
  printf '身份证号：110101199003071234，电话13800138000，原告：张三\n案号：（2023）京01民初123号\n' >"$parsed/起诉状.md"
  click_at "${SWITCH_X:-393}" "${SWITCH_Y:-375}"
  await "the switch stored" grep -qF '"enabled": true' "$case/案件材料/.redaction-settings.json"
  sleep 1
  click_named 预览 --role "push button"
  sleep 2
  click_named 应用 --role "push button"
  await "the redacted copy" test -f "$case/案件材料/脱敏副本/起诉状.redacted.redaction.json"
  sleep 1
  shoot "$1"
}
info_y=${INFO_Y:-192}
redact_material redacted

# The administrator's policy for this account, the fake's route and the build's commit.
account=$(python3 - "$HOME" "$case" <<'PY'
import json, os, sys
home, case = sys.argv[1:3]
for top, _, files in os.walk(home):
    for name in files:
        if not name.endswith(".json"):
            continue
        try:
            data = json.load(open(os.path.join(top, name), encoding="utf-8"))
        except (ValueError, OSError, UnicodeDecodeError):
            continue
        for p in data.get("projects", []) if isinstance(data, dict) else []:
            if isinstance(p, dict) and os.path.realpath(p.get("root", "")) == os.path.realpath(case) and p.get("ownerAccountKey"):
                print(p["ownerAccountKey"])
                sys.exit(0)
sys.exit(1)
PY
) || fail "no owner of the case in the projects registry"
# What the manifest needs, as the README tells the administrator: the policy tool's route for the
# signed-in lawyer (user 42 of the fake identity service) and her model, run as her.
route_out=$("$VUSK_RED_TEAM_POLICY_CHECK" route 42 "$case") || fail "the policy tool printed no route"
printed() { printf '%s\n' "$route_out" | awk -F'：' -v k="$1" 'index($1, k) == 1 { split($2, v, "（"); print v[1] }'; }
participant=$(printed participantHashes)
[[ $participant == "$(printf '%s' "$account" | sha256sum | cut -d' ' -f1)" ]] ||
  fail "the tool's participant hash is not the account's: $route_out"
python3 -B "$here/red_team_policy.py" "$tmp/manifest.json" "$commit" "$participant" \
  "$(printed 'policies[].endpointSha256')" "$(printed 'policies[].routeSha256')" "$(printed 'policies[].model')"
bash "$here/../../scripts/issue-red-team-policy" "$tmp/manifest.json" "$keys/control-key.pem" \
  "$HOME/.vusk/red-team-control.json" >/dev/null || fail "the policy was not signed"

# Where the window shows a text: the page is read as a person reads it (find_text.py), in the
# case page's section or, with "sidebar", in the sidebar; the window coordinates of its middle.
seen_at() {
  import -window root "$tmp/seen.png" 2>/dev/null || return 1
  local at
  at=$(xdotool getwindowgeometry "$win" | sed -n 's/ *Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
  # The case page's section, right of its navigation, on the 1280x800 display of window_test.sh.
  local region="390 148 868 610"
  [[ ${2:-section} == sidebar ]] && region="20 100 240 660"
  # shellcheck disable=SC2086
  VUSK_FIND_TEXT_QUICK=${3:+1} python3 -B "$here/find_text.py" "$tmp/seen.png" "$1" $at $region
}
# The case page scrolled from its top, a few wheel clicks at a time, until the text $1 shows in
# the section's middle; its window coordinates in at_x, at_y. Seen near an edge, it is brought in.
# (The case page's section, or with "sidebar" the sidebar's column.)
scroll_to() {
  # Where the page stands now first: the text is often in view already.
  if read -r at_x at_y < <(seen_at "$1" section quick) && ((at_y >= 115 && at_y <= 660)); then return 0; fi
  local wheel how
  # One reading per position, then, if the text never showed, every reading.
  for how in quick ""; do
    from_top 0
    for _ in $(seq 40); do
      wheel=5
      if read -r at_x at_y < <(seen_at "$1" section $how); then
        ((at_y >= 115 && at_y <= 660)) && return 0
        ((at_y < 115)) && wheel=4
      fi
      xdotool click --repeat 3 --delay 30 "$wheel"
      sleep 0.8
    done
  done
  fail "the page never shows \"$1\""
}
# Clicks the text $1 of the case page where no control carries it (a card's review state).
click_text() {
  scroll_to "$1"
  click_at "$at_x" "$at_y"
  sleep 0.5
}
# Clicks the text $1 of the sidebar, as it shows now.
click_seen() {
  focus_window
  read -r at_x at_y < <(seen_at "$1" sidebar) || fail "the sidebar does not show \"$1\""
  click_at "$at_x" "$at_y"
  sleep 0.5
}
# The disclosure typed in (roles, the first issue, the summary), asked for, both its confirmations
# ticked and the run started, from the keyboard. With "redact" as $2 the disclosure names the case
# number it would send in clear, and no start is offered until she chooses: 一并脱敏, and the
# disclosure is made again with nothing left in clear.
disclose_and_start() {
  local audit runs
  audit=$(records audit) runs=$(records runs)
  click_named 我方角色 --role entry
  paste_text "原告张三"
  xdotool key Tab
  paste_text "被告李四"
  xdotool key Tab
  paste_text "借款是否实际交付"
  xdotool key Tab Tab Tab
  paste_text "张三主张已交付借款五万元"
  shoot "$1-typed"
  xdotool key Tab Return
  await "the disclosure prepared" has audit $((audit + 1))
  sleep 2
  shoot "$1"
  if [[ ${2:-} == redact ]]; then
    show_named 一并脱敏 --role "push button"
    # Drawn with the choice, in the same render: no start beside it.
    /usr/bin/python3 -B "$(dirname "$0")/page_element.py" 开始红队演练 --role "push button" --within 1 >/dev/null 2>&1 &&
      fail "a start offered before she chose what stays in clear"
    click_named 一并脱敏 --role "push button"
    await "the disclosure made again with the case number redacted" has audit $((audit + 2))
    sleep 2
    shoot "$1-numbers-redacted"
  fi
  # The manifest takes the focus on its first confirmation: both ticked, then 开始红队演练.
  xdotool key space Tab space Tab Return
  await "the run started" has runs $((runs + 1))
}
# The red team opened on the case page, the materials prepared (their text shown before they are
# frozen) and frozen, the empty legal bundle saved, the disclosure made and the run started.
first_run() {
  close_notices
  case_section redteam
  click_named 展开红队演练 --role "push button"
  sleep 2
  shoot "$1-opened"
  # The opened section asked for the policy's state: the program verified the signed file and
  # recorded it in its control ledger (a program without the build's key never gets this far).
  await "the policy accepted" grep -qF '"manifestSha256"' "$HOME/.vusk/red-team-control-ledger.json"
  click_named 准备材料 --role "push button"
  sleep 2
  show_named 确认冻结这些材料 --role "push button"
  shoot "$1-prepared"
  click_named 确认冻结这些材料 --role "push button"
  await "the frozen materials" has material_bundles
  sleep 1
  click_named 没有适用的法律来源 --prefix --role "push button"
  await "the empty legal bundle" has legal_bundles
  sleep 1
  disclose_and_start "$1-disclosure" redact
}
store=$case/案件材料/领域数据/red-team.json
# How many records the red team's store holds in `table` (0 before the store exists).
records() {
  python3 - "$store" "$1" <<'PY' 2>/dev/null || echo 0
import json, sys
print(len(json.load(open(sys.argv[1], encoding="utf-8"))["tables"].get(sys.argv[2]) or {}))
PY
}
has() { [[ "$(records "$1")" -ge "${2:-1}" ]]; }
# How the fake model plays from its next request on.
play() { printf %s "$1" >"$tmp/model-mode"; }
# The newest run's field $1 ("" before any run).
newest() {
  python3 - "$store" "$1" <<'PY' 2>/dev/null
import json, sys
runs = list(json.load(open(sys.argv[1], encoding="utf-8"))["tables"]["runs"].values())
print(max(runs, key=lambda r: r["createdAt"]).get(sys.argv[2], "") if runs else "")
PY
}
newest_is() { [[ "$(newest status)" == "$1" ]]; }
# The case page scrolled to its top, then $1 wheel clicks down.
from_top() {
  focus_window
  xdotool mousemove --window "$win" 500 400
  xdotool click --repeat 100 --delay 5 4
  (($1 > 0)) && xdotool click --repeat "$1" --delay 30 5
  sleep 1
}
first_run case
completed() {
  python3 - "$store" <<'PY' 2>/dev/null
import json, sys
runs = json.load(open(sys.argv[1], encoding="utf-8"))["tables"]["runs"].values()
sys.exit(0 if any(r.get("status") == "completed" for r in runs) else 1)
PY
}
await "the run completed" completed
sleep 3
shoot cards
# 4. The first card, with the text it cites, accepted with its reason and the three checks: from
# its review state the next two Tabs reach the reason.
click_text 审查状态
shoot cited
xdotool key Tab Tab
sleep 0.3
paste_text "已核对合同原件与签收记录"
xdotool key Tab space Tab space Tab space
sleep 0.5
shoot review
xdotool key Tab Return
await "the review stored" has decisions
sleep 2
shoot accepted

# The store: the completed run with its five cards and receipts, no lease left, the first card
# accepted at revision 2 with the three checks, the file private.
python3 - "$store" "$tmp/model.log" <<'PY' || fail "red-team.json: $(head -c 3000 "$store")"
import json, sys
tables = json.load(open(sys.argv[1], encoding="utf-8"))["tables"]
runs = list(tables["runs"].values())
assert len(runs) == 1 and runs[0]["status"] == "completed", runs
run = runs[0]["runId"]
cards = {c["cardId"]: c for c in tables["cards"].values()}
assert sorted(cards) == ["card-%d" % n for n in range(1, 6)], sorted(cards)
assert all(c["runId"] == run for c in cards.values()), cards
first = cards["card-1"]
assert first["cardRevision"] == 2 and first["lawyerStatus"] == "accepted", first
assert all(cards["card-%d" % n]["cardRevision"] == 1 and cards["card-%d" % n]["lawyerStatus"] == "unreviewed"
           for n in range(2, 6)), cards
decisions = list(tables["decisions"].values())
assert len(decisions) == 1, decisions
d = decisions[0]
assert d["cardId"] == "card-1" and d["status"] == "accepted" and d["reason"] == "已核对合同原件与签收记录", d
assert d["factVerified"] and d["sourcesVerified"] and d["lawVerified"], d
assert not tables["leases"], tables["leases"]
events = sorted(a["event"] + (":" + a["toolName"] if "toolName" in a else "") for a in tables["audit"].values())
for want in ["run_started", "run_finished", "tool_usage:list_frozen_sources", "tool_usage:read_frozen_segment",
             "tool_usage:submit_attack_cards"]:
    assert want in events, (want, events)
finished = [a for a in tables["audit"].values() if a["event"] == "run_finished"]
assert finished[0].get("count") == 5, finished
rounds = [json.loads(line)["round"] for line in open(sys.argv[2], encoding="utf-8")]
assert rounds == ["list", "read", "submit"], rounds
PY
[[ "$(stat -c %a "$store")" == 600 ]] || fail "red-team.json is mode $(stat -c %a "$store")"

# 5. Each ordinary end below ends its run only: the next run starts at once, under the same signed
# policy. A run is started again from the kept disclosure form (准备外发披露, then the manifest's
# two confirmations and 开始红队演练 from the keyboard).
start_again() {
  local runs audit
  runs=$(records runs) audit=$(records audit)
  click_named 准备外发披露 --role "push button"
  await "the disclosure prepared again" has audit $((audit + 1))
  sleep 2
  xdotool key space Tab space Tab Return
  await "run $((runs + 1)) started" has runs $((runs + 1))
}
# The newest run ended $2 with reason $3, shown on the page (screenshot $1).
ended_as() {
  await "the run $2" newest_is "$2"
  sleep 3
  scroll_to 四、运行与攻击卡片
  xdotool click --repeat 4 --delay 30 5
  sleep 1
  shoot "$1"
  [[ "$(newest reasonCode)" == "$3" ]] || fail "the $1 run ended with $(newest reasonCode), not $3"
}
# How many of the model's requests were played as $1.
model_asked() { grep -c "\"mode\": \"$1\"" "$tmp/model.log" 2>/dev/null || true; }

echo "first run reviewed after ${SECONDS} s"
# 5a. A model that asks for a tool outside the five: the run fails and names it, in the store, on
# the page and in the program's log.
play inject
start_again
ended_as hostile failed runner_failed
[[ "$(newest reasonDetail)/$(newest refusedTool)" == unauthorized_tool/send_file ]] ||
  fail "the hostile run's detail: $(newest reasonDetail)/$(newest refusedTool)"
grep -q 'msg="red-team run failed".*detail=unauthorized_tool tool=send_file' "$log" ||
  fail "the program's log does not name the refused tool"

echo "hostile run after ${SECONDS} s"
# 5b. The lawyer's cancel while the model holds its answer.
play stall
stalled=$(model_asked stall)
start_again
await "the model holding its answer" bash -c "(( \$(grep -c '\"mode\": \"stall\"' '$tmp/model.log') > $stalled ))"
show_named 取消运行 --role "push button"
shoot cancel
# The page redraws its runs while one runs: a click that lands as it does is lost, as it would be
# for a person, who then clicks again.
until_canceled=$((SECONDS + 120))
click_named 取消运行 --role "push button"
until within 10 newest_is canceled; do
  ((SECONDS < until_canceled)) || fail "timed out waiting: the run canceled"
  if at=$(/usr/bin/python3 -B "$here/page_element.py" 取消运行 --role "push button" --within 5); then
    xdotool mousemove $at click 1
  fi
done
ended_as canceled canceled canceled

echo "canceled run after ${SECONDS} s"
# 5c. A question for the lawyer, and the program quits before it is answered.
play clarify
start_again
await "the question for the lawyer" newest_is awaiting_clarification
sleep 3
scroll_to 对手需要澄清
shoot clarify
paused=$(newest runId)
restart_restoring_sign_in
await "the paused run ended with the program" newest_is interrupted
[[ "$(newest reasonCode)" == normal_shutdown ]] || fail "the paused run ended with $(newest reasonCode)"
# The case's conversation made active again, its case page opened and the red team expanded: the
# run reads 已中断 · 程序退出 and nothing stops the red team.
sleep 3
close_notices
click_seen 案件主会话
sleep 2
close_notices
read -r _ case_y < <(seen_at 张三诉李四 sidebar) || fail "the sidebar does not show the case"
click_at "${INFO_X:-202}" "$case_y"
sleep 3
# A notice above moves the case page's navigation down: none is left when a section is picked.
close_notices
case_section redteam
click_named 展开红队演练 --role "push button"
sleep 3
scroll_to 四、运行与攻击卡片
shoot restarted

echo "restarted after ${SECONDS} s"
# 5d. A run on the same case after all of these: the disclosure typed again (the form is new).
play good
disclose_and_start again-disclosure
ended_as again completed ""

echo "the same case's next run after ${SECONDS} s"
# 6. A run cut by another case's tab: while the model holds its answer the lawyer closes the case
# page and makes a second case, whose tab becomes the active one; the first case's run ends
# revoked, and the second case's own first run completes at once.
play stall
stalled=$(model_asked stall)
start_again
await "the model holding its answer" bash -c "(( \$(grep -c '\"mode\": \"stall\"' '$tmp/model.log') > $stalled ))"
first_case=$case first_store=$store
close_notices
leave_case_page
close_notices
click_seen 新建案件
await "the folder dialog" bash -c "xdotool search --name '^选择案件保存位置\$' >/dev/null"
choose_path "选择案件保存位置" "$HOME/cases/" folder-second
sleep 1
xdotool key Return
await "the case form" bash -c "! xdotool search --name '^选择案件保存位置\$' >/dev/null"
sleep 1
paste_text "王五诉赵六"
xdotool key Return
case=$HOME/cases/王五诉赵六
await "the second case folder" test -f "$case/案件材料/领域数据/case-profile.json"
await "the first case's run revoked by the tab switch" newest_is revoked
[[ "$(newest reasonCode)" == active_tab_changed ]] || fail "the first case's run ended with $(newest reasonCode)"
sleep 3
close_notices
read -r _ info_y < <(seen_at 王五诉赵六 sidebar) || fail "the sidebar does not show the second case"
store=$case/案件材料/领域数据/red-team.json
play good
redact_material redacted-second
first_run second
await "the second case's run completed" newest_is completed
sleep 3
scroll_to 四、运行与攻击卡片
shoot second-completed
echo "the second case's run after ${SECONDS} s"

# The store and the ledger: every end above is its run's, and the allocation never halted.
python3 - "$first_store" "$HOME/.vusk/red-team-control-ledger.json" "$paused" "$store" <<'PY' || fail "the runs or the ledger: $(cat "$HOME/.vusk/red-team-control-ledger.json")"
import json, sys
def ends(path):
    runs = sorted(json.load(open(path, encoding="utf-8"))["tables"]["runs"].values(), key=lambda r: r["createdAt"])
    return [(r["status"], r.get("reasonCode", ""), r.get("reasonDetail", "")) for r in runs]
first = ends(sys.argv[1])
assert first == [("completed", "", ""), ("failed", "runner_failed", "unauthorized_tool"), ("canceled", "canceled", ""),
                 ("interrupted", "normal_shutdown", ""), ("completed", "", ""),
                 ("revoked", "active_tab_changed", "")], first
assert ends(sys.argv[4]) == [("completed", "", "")], ends(sys.argv[4])
# The second case's disclosure was typed into an empty form: nothing of the first case's stayed.
second = list(json.load(open(sys.argv[4], encoding="utf-8"))["tables"]["runs"].values())[0]
assert (second["currentPartyRole"], second["opponentRole"]) == ("原告张三", "被告李四"), second
ledger = json.load(open(sys.argv[2], encoding="utf-8"))["tables"]
allocation = list(ledger["allocations"].values())
assert len(allocation) == 1 and not allocation[0]["halted"] and allocation[0]["failures"] == 1, allocation
attempts = ledger["attempts"]
assert all(a["costKnown"] and a["usageReports"] == a["requests"] for a in attempts.values()), attempts
paused = attempts[sys.argv[3]]
assert paused["status"] == "interrupted" and paused["latencyMs"] < 120000, paused
PY
echo "screenshots: ${shot%.png}-{redacted,case-opened,case-prepared,case-disclosure-typed,case-disclosure,cards,cited,review,accepted,hostile,cancel,canceled,clarify,restarted,again,redacted-second,second-prepared,second-completed}.png"
