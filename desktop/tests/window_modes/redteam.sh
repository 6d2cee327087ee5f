# redteam (VUSK_DESKTOP built to trust red-team policies signed with its build's key pair; VUSK,
# the key's folder and the build's test commit as the 6th to 8th arguments) signed in with the
# fake identity service, a fake model on 127.0.0.1 that plays the red-team agent, a case made
# through the page: a parsed material redacted on the case page, the policy signed for the
# signed-in account as an administrator does (scripts/issue-red-team-policy), then the case
# page's red team: materials frozen, the empty legal bundle saved, the disclosure filled in,
# confirmed and started; the five cards shown, one accepted with its three checks; red-team.json
# holds the completed run, five cards and the accepted one at revision 2 (screenshots of each
# step). Sourced by window_test.sh.
for tool in xdotool xclip python3 openssl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program} keys=${7:?the control key folder} commit=${8:?the test commit}
[[ -f "$keys/control-key.pem" ]] || fail "no control key in $keys"
here=$(dirname "$0")
python3 -B "$here/fake_redteam_model.py" "$tmp/model-port" "$tmp/model.log" fake &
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

# The case page lists the materials as it opens, which makes their folder. On a loaded machine
# the first click on the case's info button can land before the tree is ready: clicked again.
parsed=$case/案件材料/解析结果
until=$((SECONDS + 60))
until [[ -d "$parsed" ]]; do
  ((SECONDS < until)) || fail "timed out waiting: the case page"
  focus_window
  click_at "${INFO_X:-202}" "${INFO_Y:-192}"
  within 5 test -d "$parsed" && break
done
sleep 2
# The material redacted as the redaction mode does it, every finding applied as offered.
focus_window
xdotool mousemove --window "$win" 500 400
for _ in $(seq "${REDACTION_WHEEL:-30}"); do xdotool click 5; done
sleep 1
printf '身份证号：110101199003071234，电话13800138000，原告：张三\n案号：（2023）京01民初123号\n' >"$parsed/起诉状.md"
click_at "${SWITCH_X:-381}" "${SWITCH_Y:-122}"
await "the switch stored" grep -qF '"enabled": true' "$case/案件材料/.redaction-settings.json"
sleep 1
click_at "${PREVIEW_X:-662}" "${PREVIEW_Y:-152}"
sleep 2
click_at "${APPLY_X:-398}" "${APPLY_Y:-369}"
await "the redacted copy" test -f "$case/案件材料/脱敏副本/起诉状.redacted.redaction.json"
sleep 1
shoot redacted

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
python3 -B "$here/red_team_policy.py" "$tmp/manifest.json" "$commit" "$account" "$base_url" m-fake
bash "$here/../../scripts/issue-red-team-policy" "$tmp/manifest.json" "$keys/control-key.pem" \
  "$HOME/.vusk/red-team-control.json" >/dev/null || fail "the policy was not signed"

# The red team lies right above the redaction section: from the page's end, three wheel clicks up.
focus_window
xdotool mousemove --window "$win" 500 400
for _ in $(seq "${REDACTION_WHEEL:-30}"); do xdotool click 5; done
for _ in $(seq 3); do xdotool click 4; done
sleep 1
shoot section
click_at "${OPEN_X:-423}" "${OPEN_Y:-91}"
sleep 2
shoot opened
# The opened section asked for the policy's state: the program verified the signed file and
# recorded it in its control ledger (a program without the build's key never gets this far).
await "the policy accepted" grep -qF '"manifestSha256"' "$HOME/.vusk/red-team-control-ledger.json"
store=$case/案件材料/领域数据/red-team.json
# How many records the red team's store holds in `table` (0 before the store exists).
records() {
  python3 - "$store" "$1" <<'PY' 2>/dev/null || echo 0
import json, sys
print(len(json.load(open(sys.argv[1], encoding="utf-8"))["tables"].get(sys.argv[2]) or {}))
PY
}
has() { [[ "$(records "$1")" -ge "${2:-1}" ]]; }

# 1. The redacted copies prepared and frozen.
# On a loaded machine a click can land before the section is drawn: prepared again until frozen.
until=$((SECONDS + 60))
until has material_bundles; do
  ((SECONDS < until)) || fail "timed out waiting: the frozen materials"
  focus_window
  click_at "${PREPARE_X:-417}" "${PREPARE_Y:-203}"
  sleep 2
  shoot prepared
  click_at "${CONFIRM_X:-455}" "${CONFIRM_Y:-351}"
  within 5 has material_bundles && break
done
# 2. No legal source applies: the empty legal bundle.
sleep 1
click_until "${LEGAL_X:-472}" "${LEGAL_Y:-315}" "the empty legal bundle" has legal_bundles
sleep 1
# 3. The disclosure typed in (roles, the first issue, the summary) and asked for from the keyboard.
click_at "${ROLE_X:-702}" "${ROLE_Y:-447}"
sleep 0.5
paste_text "原告张三"
xdotool key Tab
paste_text "被告李四"
xdotool key Tab
paste_text "借款是否实际交付"
xdotool key Tab Tab Tab
paste_text "张三主张已交付借款五万元"
shoot disclosure-typed
xdotool key Tab Return
await "the disclosure prepared" has audit
sleep 2
shoot disclosure
# The manifest takes the focus on its first confirmation: both ticked, then 开始红队演练.
xdotool key space Tab space Tab Return
await "the run started" has runs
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
# 4. The first card accepted with its reason and the three checks.
xdotool mousemove --window "$win" 500 400
for _ in $(seq 3); do xdotool click 5; done
sleep 1
click_at "${REASON_X:-621}" "${REASON_Y:-617}"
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
echo "screenshots: ${shot%.png}-{redacted,section,opened,prepared,disclosure-typed,disclosure,cards,review,accepted}.png"
