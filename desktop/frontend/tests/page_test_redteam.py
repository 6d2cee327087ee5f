"""The red team of the case page, over a scripted bridge: freezing materials and legal sources,
the disclosure to confirm and the start, progress read again while a run is open, the
clarification answer, the review of hostile cards (acceptance only with its three verifications),
preparation actions and their case tasks, the report and the purge; each step with the program's
refusals."""
import copy
import json

from page_cases import XSS, case, case_section, run, signed_in_page
from page_fixtures import SIGNED_IN

ROOT = "/cases/合同纠纷"
HEX = "a" * 64
LONG = "借款合同第" + "十" * 80 + "条"

# As the program sends it: the provider-safe names and ids, the lawyer's file names beside them.
NAME = "借款合同" + XSS + ".pdf"
MATERIAL = {"schemaVersion": "halvane-red-team-v1", "bundleId": "material-" + "a" * 55, "caseId": "case-1",
            "workspaceIdentity": "w-1", "createdAt": "2026-12-28T02:00:00Z", "redactionEnabled": True,
            "sources": [{"sourceId": "M001", "providerName": "材料-001", "privateLocator": "", "fileIdentity": "",
                         "bytes": 30, "segments": [
                {"sourceId": "M001", "segmentId": "M001-S0001", "segmentSha256": "1" * 64, "text": "甲方向乙方出借十万元" + XSS},
                {"sourceId": "M001", "segmentId": "M001-S0002", "segmentSha256": HEX, "text": "乙方于次月归还"}]}],
            "exclusions": [], "sha256": HEX}
NAMES = {"M001": NAME}
LEGAL = {"schemaVersion": "halvane-red-team-v1", "bundleId": "legal-" + "b" * 58, "caseId": "case-1",
         "createdAt": "2026-12-28T02:05:00Z", "sha256": "b" * 64,
         "authorities": [{"authorityId": "L001", "title": "中华人民共和国民法典", "locator": "《中华人民共和国民法典》第五百七十七条",
                          "status": "现行有效", "text": "当事人一方不履行合同义务……"}]}


def card(n, **kw):
    c = {"schemaVersion": "halvane-red-team-v1", "runId": "run-1", "cardId": "card-%d" % n, "cardRevision": 1,
         "issueId": "issue-1", "currentPartyRole": "原告", "opponentRole": "被告", "claimType": "inference",
         "opponentArgument": "对方主张" + str(n) + XSS, "requestedLegalEffect": "驳回诉讼请求" + XSS,
         "factPropositions": [{"text": "款项未实际交付" + XSS, "materialSegmentIds": ["M001-S0001"]}],
         "materialCitations": [{"segmentId": "M001-S0002", "excerptSha256": HEX}],
         "legalCitations": [{"authorityId": "L001", "locator": "《中华人民共和国民法典》第五百七十七条"}],
         "assumptions": [], "counterEvidence": ["银行转账记录" + XSS], "impact": "可能影响举证安排。", "plausibility": "中等",
         "uncertaintyReason": "转账备注不明", "missingEvidence": ["收条"], "lawyerChecks": ["核对流水"],
         "preparationActions": ["调取银行流水" + XSS], "safetyFlags": [], "materialBundleSha256": HEX,
         "legalBundleSha256": "b" * 64, "modelVersion": "m-fake", "providerVersion": "fake",
         "promptVersion": "red-team-agent-v1", "machineStatus": "passed", "lawyerStatus": "unreviewed",
         "lifecycleStatus": "current"}
    c.update(kw)
    return c


def run_record(status, **kw):
    r = {"schemaVersion": "halvane-red-team-v1", "runId": "run-1", "status": status, "createdAt": "2026-12-28T03:00:00Z",
         "updatedAt": "2026-12-28T03:01:00Z", "currentPartyRole": "原告", "opponentRole": "被告", "issueIds": ["issue-1"],
         "usage": {"rounds": 1, "materialReads": 2, "legalReads": 1},
         "machineValidation": {"generated": 5 if status == "completed" else 0, "passed": 5 if status == "completed" else 0,
                               "schemaRejected": 0, "sourceRejected": 0}}
    r.update(kw)
    return r


def ws(revision, **kw):
    w = {"version": 1, "revision": revision, "workspaceRoot": ROOT, "runs": [], "cards": [], "decisions": [], "actions": [],
         "clarifications": [], "generatedAt": "2026-12-28T03:00:00Z", "controlStatus": {"available": True, "halted": False}}
    w.update(copy.deepcopy(kw))
    return w


EMPTY = ws(1)
DONE = ws(9, material=MATERIAL, materialNames=NAMES, legal=LEGAL, runs=[run_record("completed", completedAt="2026-12-28T03:05:00Z")],
          cards=[card(1, opponentArgument=LONG + XSS)] + [card(n) for n in range(2, 6)])
PREPARED = {"preparationId": "prep-" + "c" * 32, "sha256": HEX, "redactionEnabled": False,
            "sources": [{"sourceId": "M001", "providerName": "材料-001", "name": NAME, "bytes": 30, "segmentCount": 2,
                         "redacted": False, "segments": MATERIAL["sources"][0]["segments"]}],
            "exclusions": [{"providerName": "未纳入项-001", "reasonCode": "hidden"}], "fileCount": 1, "bytes": 30,
            "expiresAt": "2026-12-28T02:10:00Z", "removedMaterials": ["旧借款合同" + XSS + ".pdf"]}
MANIFEST = {"schemaVersion": "halvane-red-team-v1", "disclosureId": "disclosure-" + "d" * 32, "sha256": "e" * 64,
            "expiresAt": "2026-12-28T03:10:00Z", "providerKind": "openai", "providerName": "deepseek-cn", "model": "m-fake",
            "modelLabel": "深思" + XSS + " / m-fake",
            "endpointOrigin": "https://api.example.cn", "endpointPath": "/v1/chat/completions", "vuskGateway": False,
            "policy": {"region": "cn-north", "crossBorder": "no", "retention": "none", "training": "prohibited",
                       "deletion": "verified"},
            "redactionEnabled": True, "redactionAuditComplete": True, "redactionDetectedCount": 4, "redactionAppliedCount": 4,
            "sourceCount": 1, "exclusionCount": 0, "legalAuthorityCount": 1, "materialBytes": 30,
            "requiresUnknownRiskAcceptance": False, "currency": "CNY", "maxRunCostMinor": 5000}


def replies(workspace, **extra):
    r = dict(SIGNED_IN)
    r.update(GetCaseTasks={"version": 1, "revision": 1, "workspaceRoot": ROOT, "tasks": [], "events": []},
             GetRedTeamWorkspace=workspace)
    r.update(extra)
    return r


def opened(r, width=1000, height=700, ready="document.querySelector('.rt-body h4')"):
    page = signed_in_page(r, width=width, height=height)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-redteam button')")
    case_section(page, "redteam")
    page.click_text(".case-redteam button", "展开红队演练")
    page.wait("window.__count('GetRedTeamWorkspace') >= 1 && " + ready)
    return page


def set_reply(page, method, value):
    page.eval("window.__FAKE__.replies[%s] = %s; true" % (json.dumps(method), json.dumps(value)))


def click(page, selector, label):
    page.click_text(selector, label)


def notices(page):
    return page.eval("document.querySelector('.notices').innerText")


def section(page):
    return page.eval("document.querySelector('.case-redteam').innerText")


def last(page, method):
    return page.calls(method)[-1]


def forget_notices(page):
    page.eval("document.querySelectorAll('.notices button').forEach(b => b.click()); window.__consoleErrors = []; true")


def tick(page, box_text):
    page.eval("""(() => { const l = [...document.querySelectorAll('.case-redteam .rt-check')].find(e => e.textContent.includes(%s));
        l.querySelector('input').click(); return true; })()""" % json.dumps(box_text))


@case
def materials_legal_sources_and_the_disclosure_lead_to_a_run_whose_cards_show_up():
    page = opened(replies(EMPTY, PrepareRedTeamMaterials=PREPARED,
                          ConfirmRedTeamMaterials={"__error": "未脱敏材料必须由律师当次明确确认"}))
    assert "尚未冻结材料" in section(page) and "尚未确认法律依据" in section(page)
    # A disclosure before the bundles exist is refused on the page.
    page.eval("document.querySelector('[name=rtCurrentRole]').value = '原告'; document.querySelector('[name=rtOpponentRole]').value = '被告';"
              "document.querySelector('[name=rtIssue1]').value = '借款是否交付'; document.querySelector('.rt-disclosure-form').requestSubmit(); true")
    page.wait("document.querySelector('.rt-disclosure-form .form-error').textContent.includes('请先冻结材料')")
    assert page.eval("window.__count('PrepareRedTeamDisclosure')") == 0

    click(page, ".case-redteam button", "准备材料")
    page.wait("document.querySelector('.rt-prepared')")
    shown = page.eval("document.querySelector('.rt-prepared').innerText")
    assert "1 份材料，共 30 字节（未脱敏）" in shown and "2026-12-28 10:10" in shown and "未纳入 1 项" in shown, shown
    # What she deleted from 原始材料 is said not to go.
    assert "已从原始材料中删除、不再冻结和发送的材料：旧借款合同" + XSS + ".pdf" in shown, shown
    # What the opponent model will read, before it is frozen: the file's name and every segment.
    for frozen in (NAME + " · 2 段 · 30 字节", "第 1 段", "甲方向乙方出借十万元" + XSS, "第 2 段", "乙方于次月归还"):
        assert frozen in shown, (frozen, shown)
    assert "M001" not in shown and "材料-001" not in shown, shown
    page.eval("document.querySelector('.rt-prepared').scrollIntoView(); true")
    page.settle()
    page.screenshot("redteam-prepared-1000x700.png")
    # Without the lawyer's consent the program refuses an unredacted bundle, and says why.
    click(page, ".rt-prepared button", "确认冻结这些材料")
    page.wait("window.__count('ConfirmRedTeamMaterials') === 1")
    assert last(page, "ConfirmRedTeamMaterials") == [{"workspaceRoot": ROOT, "preparationId": "prep-" + "c" * 32,
                                                      "sha256": HEX, "confirmedUnredacted": False}]
    page.wait("document.querySelector('.notices').innerText.includes('未脱敏材料必须由律师当次明确确认')")
    set_reply(page, "ConfirmRedTeamMaterials", ws(2, material=MATERIAL, materialNames=NAMES))
    tick(page, "我确认本次使用未脱敏的材料")
    click(page, ".rt-prepared button", "确认冻结这些材料")
    page.wait("window.__count('ConfirmRedTeamMaterials') === 2 && !document.querySelector('.rt-prepared')")
    assert last(page, "ConfirmRedTeamMaterials")[0]["confirmedUnredacted"] is True
    assert "已冻结 1 份材料（脱敏副本）" in section(page) and NAME + " · 2 段" in section(page)

    # No applicable authority: an explicit empty legal bundle, on the revision shown.
    set_reply(page, "SaveRedTeamLegalAuthorities", ws(3, material=MATERIAL, materialNames=NAMES, legal=dict(LEGAL, authorities=[])))
    click(page, ".case-redteam button", "没有适用的法律来源，继续")
    page.wait("window.__count('SaveRedTeamLegalAuthorities') === 1")
    assert last(page, "SaveRedTeamLegalAuthorities") == [{"workspaceRoot": ROOT, "expectedRevision": 2, "authorities": []}]
    page.wait("document.querySelector('.case-redteam').innerText.includes('法律依据包为空')")

    set_reply(page, "PrepareRedTeamDisclosure", MANIFEST)
    page.eval("""(() => { const v = {rtCurrentRole: '原告', rtOpponentRole: '被告', rtIssue1: '借款是否实际交付',
        rtIssue3: '利息约定' + %s, rtSummary: '对方否认收款'};
        for (const [k, x] of Object.entries(v)) document.querySelector('[name=' + k + ']').value = x;
        document.querySelector('.rt-disclosure-form').requestSubmit(); return true; })()""" % json.dumps(XSS))
    page.wait("document.querySelector('.rt-manifest')")
    assert last(page, "PrepareRedTeamDisclosure") == [{
        "workspaceRoot": ROOT, "modelRef": "", "currentPartyRole": "原告", "opponentRole": "被告",
        "issueIds": ["issue-1", "issue-2"], "issueSummary": "issue-1：借款是否实际交付\nissue-2：利息约定" + XSS + "\n对方否认收款"}]
    m = page.eval("document.querySelector('.rt-manifest').innerText")
    for shown in ("深思" + XSS + " / m-fake", "https://api.example.cn/v1/chat/completions", "数据所在地：cn-north", "不跨境传输",
                  "服务方不留存", "禁止用于训练", "删除已核实", "1 份，共 30 字节", "已脱敏（识别 4 处，已处理 4 处）",
                  "50.00 CNY", "2026-12-28 11:10"):
        assert shown in m, (shown, m)
    for hidden in ("prohibited", "verified", "Z", "e" * 64, "deepseek-cn"):
        assert hidden not in m, hidden
    page.screenshot("redteam-disclosure-1000x700.png")

    # Start without the two confirmations: the program refuses; with them the run starts.
    set_reply(page, "StartRedTeamRun", {"__error": "外发披露确认不完整或不匹配"})
    click(page, ".rt-manifest button", "开始红队演练")
    page.wait("document.querySelector('.notices').innerText.includes('外发披露确认不完整或不匹配')")
    assert last(page, "StartRedTeamRun")[0]["confirmedExternalSend"] is False
    running = ws(4, material=MATERIAL, materialNames=NAMES, legal=LEGAL, runs=[run_record("running")])
    set_reply(page, "StartRedTeamRun", running)
    set_reply(page, "GetRedTeamWorkspace", running)
    tick(page, "本案为民商事案件")
    tick(page, "我同意将上述材料")
    click(page, ".rt-manifest button", "开始红队演练")
    page.wait("window.__count('StartRedTeamRun') === 2 && document.querySelector('.rt-run')")
    assert last(page, "StartRedTeamRun") == [{"workspaceRoot": ROOT, "disclosureId": "disclosure-" + "d" * 32,
                                              "disclosureSha256": "e" * 64, "confirmedCivilCommercial": True,
                                              "confirmedExternalSend": True, "acceptedUnknownRisk": False}]
    assert "运行中" in section(page) and not page.eval("!!document.querySelector('.rt-manifest')")
    # One run of a case at a time: no second start while it works, and she reads why.
    assert "本案已有红队运行在进行，结束或取消后才能开始新的运行" in section(page), section(page)
    assert page.eval("document.querySelector('.rt-disclosure-form button[type=submit]').disabled")
    # While it runs the page reads the workspace again; what the lawyer types meanwhile stays.
    reads = page.eval("window.__count('GetRedTeamWorkspace')")
    page.eval("document.querySelector('[name=rtSummary]').value = '正在补充'; document.querySelector('[name=rtSummary]').focus(); true")
    page.wait("window.__count('GetRedTeamWorkspace') >= %d" % (reads + 2))
    assert page.eval("document.querySelector('[name=rtSummary]').value") == "正在补充", "a poll wiped the form"
    assert page.eval("document.activeElement.name") == "rtSummary"
    reads = page.eval("window.__count('GetRedTeamWorkspace')")
    set_reply(page, "GetRedTeamWorkspace", DONE)
    page.wait("window.__count('GetRedTeamWorkspace') > %d && document.querySelectorAll('.rt-card').length === 5" % reads)
    assert "攻击卡片（5）" in section(page) and "已完成" in section(page)
    assert not page.eval("document.querySelector('.rt-disclosure-form button[type=submit]').disabled")
    assert "本案已有红队运行在进行" not in section(page)
    settled = page.eval("window.__count('GetRedTeamWorkspace')")
    page.eval("new Promise(r => setTimeout(r, 2600))")
    assert page.eval("window.__count('GetRedTeamWorkspace')") == settled, "still polling a finished run"
    forget_notices(page)
    page.assert_quiet()
    page.close()


def fill_disclosure(page):
    page.eval("""(() => { const v = {rtCurrentRole: '原告', rtOpponentRole: '被告', rtIssue1: '借款是否实际交付'};
        for (const [k, x] of Object.entries(v)) document.querySelector('[name=' + k + ']').value = x;
        document.querySelector('.rt-disclosure-form').requestSubmit(); return true; })()""")


@case
def a_redacted_disclosure_names_what_stays_in_clear_and_starts_only_after_her_choice():
    item = "案号 （2022）京0105民初6789号"
    notice = "以下识别项未脱敏，将发送给模型：" + item
    told = dict(MANIFEST, redactionDetectedCount=5, leftInClear=[item], leftInClearNotice=notice)
    clean = dict(MANIFEST, disclosureId="disclosure-" + "f" * 32, redactionDetectedCount=5, leftInClear=[])
    frozen = ws(3, material=MATERIAL, materialNames=NAMES, legal=LEGAL)
    running = ws(4, material=MATERIAL, materialNames=NAMES, legal=LEGAL, runs=[run_record("running")])
    # (her choice, the disclosures the program is asked for, the case-number switch set, the
    # disclosure started and her answer as the program gets it: none once nothing stays in clear)
    for choice, prepared, switched, started, answer in (
            ("一并脱敏", 2, [[ROOT, True]], clean["disclosureId"], None),
            ("仍按原文发送", 1, [], told["disclosureId"], {"answer": "send", "notice": notice})):
        page = opened(replies(frozen, PrepareRedTeamDisclosure={"__sequence": [told, clean]}, StartRedTeamRun=running,
                              SetCaseRedactionCaseNumbers={"enabled": True, "policy": "external_client", "revision": 4,
                                                           "redactCaseNumbers": True}))
        if choice == "一并脱敏":
            # Named already before the materials are frozen.
            set_reply(page, "PrepareRedTeamMaterials", dict(PREPARED, redactionEnabled=True, leftInClear=[item],
                                                            leftInClearNotice=notice))
            click(page, ".case-redteam button", "准备材料")
            page.wait("document.querySelector('.rt-prepared-left')")
            assert page.eval("document.querySelector('.rt-prepared-left').textContent") == notice
        fill_disclosure(page)
        page.wait("document.querySelector('.rt-left-in-clear') && !document.querySelector('.rt-left-in-clear').hidden")
        assert page.eval("document.querySelector('.rt-left-in-clear p').textContent") == notice
        # The disclosure names what stays in clear, never "已脱敏" alone, and nothing starts before she chose.
        m = page.eval("document.querySelector('.rt-manifest').innerText")
        assert "部分脱敏（识别 5 处，已处理 4 处；以下识别项按原文发送：" + item + "）" in m, m
        assert "已脱敏（" not in m, m
        assert not page.eval("[...document.querySelectorAll('.rt-manifest button')].some(b => b.textContent === '开始红队演练')")
        if choice == "一并脱敏":
            forget_notices(page)
            page.eval("document.querySelector('.rt-manifest').scrollIntoView(); true")
            page.settle()
            page.screenshot("redteam-left-in-clear-1000x700.png")
        click(page, ".rt-left-in-clear button", choice)
        page.wait("[...document.querySelectorAll('.rt-manifest button')].some(b => b.textContent === '开始红队演练')")
        assert page.eval("window.__count('PrepareRedTeamDisclosure')") == prepared, choice
        assert page.calls("SetCaseRedactionCaseNumbers") == switched, choice
        assert page.eval("!document.querySelector('.rt-left-in-clear') || document.querySelector('.rt-left-in-clear').hidden")
        if choice == "一并脱敏":
            # The unticked case number is redacted as it is sent: never said to go in clear.
            m = page.eval("document.querySelector('.rt-manifest').innerText")
            assert "未勾选的 1 处中，姓名、证件号码、电话、账号、邮箱和案号在发送时脱敏，其余按原文发送" in m, m
        tick(page, "本案为民商事案件")
        tick(page, "我同意将上述材料")
        set_reply(page, "GetRedTeamWorkspace", running)
        click(page, ".rt-manifest button", "开始红队演练")
        page.wait("window.__count('StartRedTeamRun') === 1 && document.querySelector('.rt-run')")
        request = last(page, "StartRedTeamRun")[0]
        assert request["disclosureId"] == started, choice
        assert request.get("leftInClear") == answer, (choice, request)
        forget_notices(page)
        page.assert_quiet()
        page.close()


@case
def cards_are_reviewed_acted_on_turned_into_case_tasks_and_reported():
    page = opened(replies(DONE, ReviewRedTeamCard={"__error": "红队数据已在其他窗口更新，请重新加载"}))
    first = "document.querySelector('[data-card=card-1]')"
    text = page.eval(first + ".innerText")
    # Each citation with the file's name, the segment's place and the segment's text.
    for shown in ("卡片 1 · 推论", "对方主张：" + LONG + XSS, "引用材料：\n" + NAME + " 第 2 段\n乙方于次月归还",
                  "《中华人民共和国民法典》第五百七十七条", "银行转账记录" + XSS, "调取银行流水" + XSS,
                  "影响：可能影响举证安排；可能性：中等。", "审查状态：待审查"):
        assert shown in text, (shown, text)
    for hidden in ("inference", "unreviewed", "card-1", "M001", "材料-001", "。；"):
        assert hidden not in text, (hidden, text)
    page.eval(first + ".scrollIntoView(); true")
    page.settle()
    page.screenshot("redteam-cards-1000x700.png")
    page.size(1920, 1080)
    page.eval(first + ".scrollIntoView(); true")
    page.settle()
    page.screenshot("redteam-cards-1920x1080.png")
    page.size(1000, 700)

    # Acceptance without the three verifications never reaches the program.
    page.eval(first + ".querySelector('[name=rtReviewReason]').value = '与流水一致'; true")
    page.eval(first + ".querySelector('.rt-review').requestSubmit(); true")
    page.wait(first + ".querySelector('.rt-review .form-error').textContent.includes('逐项确认事实、来源和法律核验')")
    assert page.eval("window.__count('ReviewRedTeamCard')") == 0
    for box in range(3):
        page.eval(first + ".querySelectorAll('.rt-checks input')[%d].click(); true" % box)
    page.eval(first + ".querySelector('.rt-review').requestSubmit(); true")
    page.wait("window.__count('ReviewRedTeamCard') === 1")
    assert last(page, "ReviewRedTeamCard") == [{"workspaceRoot": ROOT, "expectedRevision": 9, "runId": "run-1", "cardId": "card-1",
                                                "cardRevision": 1, "status": "accepted", "reason": "与流水一致",
                                                "factVerified": True, "sourcesVerified": True, "lawVerified": True}]
    # A conflict with another window: the message, and the view read again.
    page.wait("document.querySelector('.notices').innerText.includes('红队数据已在其他窗口更新')")

    # Rejecting sends no verification.
    accepted = ws(10, material=MATERIAL, materialNames=NAMES, legal=LEGAL, runs=DONE["runs"],
                  cards=[card(1, cardRevision=2, lawyerStatus="accepted")] + DONE["cards"][1:])
    set_reply(page, "ReviewRedTeamCard", accepted)
    second = "document.querySelector('[data-card=card-2]')"
    page.eval(second + ".querySelector('[name=rtReviewStatus]').value = 'dismissed';" + second +
              ".querySelector('[name=rtReviewStatus]').dispatchEvent(new Event('change'));" + second +
              ".querySelector('[name=rtReviewReason]').value = '无证据支持';" + second + ".querySelector('.rt-review').requestSubmit(); true")
    page.wait("window.__count('ReviewRedTeamCard') === 2 && document.querySelector('[data-card=card-1] .rt-action-form')")
    sent = last(page, "ReviewRedTeamCard")[0]
    assert sent["status"] == "dismissed" and not (sent["factVerified"] or sent["sourcesVerified"] or sent["lawVerified"]), sent

    # The accepted card: a preparation action, then its case task after the lawyer confirmed it.
    action = {"schemaVersion": "halvane-red-team-v1", "actionId": "action-" + "f" * 32, "runId": "run-1", "cardId": "card-1",
              "cardRevision": 2, "title": "核验红队卡 C001 的准备事项" + XSS, "priority": "high", "status": "pending",
              "dueAt": "2027-01-20", "createdAt": "2026-12-28T04:00:00Z", "updatedAt": "2026-12-28T04:00:00Z"}
    with_action = dict(accepted, revision=11, actions=[action])
    set_reply(page, "CreateRedTeamPreparationAction", with_action)
    page.eval(first + ".querySelector('[name=rtPriority]').value = 'high';" + first +
              ".querySelector('[name=rtDue]').value = '2027-01-20';" + first + ".querySelector('.rt-action-form').requestSubmit(); true")
    page.wait("window.__count('CreateRedTeamPreparationAction') === 1 && document.querySelector('[data-action]')")
    assert last(page, "CreateRedTeamPreparationAction") == [{"workspaceRoot": ROOT, "expectedRevision": 10, "runId": "run-1",
                                                             "cardId": "card-1", "cardRevision": 2, "priority": "high",
                                                             "dueAt": "2027-01-20"}]
    assert not page.eval("!!document.querySelector('[data-card=card-1] .rt-action-form')"), "a second action offered"
    set_reply(page, "GetRedTeamWorkspace", with_action)
    click(page, "[data-action] button", "转为案件办理项")
    page.wait("document.querySelector('.rt-convert')")
    conv = "document.querySelector('.rt-convert')"
    page.eval(conv + ".querySelector('[name=rtTaskPlanned]').value = '2027-02-01 09:30';" + conv + ".requestSubmit(); true")
    page.wait(conv + ".querySelector('.form-error').textContent.includes('请先确认办理项内容')")
    assert page.eval("window.__count('ConvertRedTeamPreparationAction')") == 0
    set_reply(page, "ConvertRedTeamPreparationAction", {"__error": "对应案件办理项已存在且内容不同，请在案件办理中核对"})
    page.eval(conv + ".querySelector('.rt-check input').click();" + conv + ".requestSubmit(); true")
    page.wait("document.querySelector('.notices').innerText.includes('对应案件办理项已存在且内容不同')")
    sent = last(page, "ConvertRedTeamPreparationAction")[0]
    assert sent["plannedAt"] == "2027-02-01T09:30:00+08:00" and sent["confirmedByLawyer"] is True, sent
    assert sent["actionId"] == "action-" + "f" * 32 and sent["expectedRevision"] == 11 and sent["priority"] == "high", sent
    assert sent["title"].startswith("应对红队卡片 1：") and "调取银行流水" in sent["description"], sent

    converted = dict(with_action, revision=12, actions=[dict(action, caseTaskId="task-" + "0" * 32)])
    set_reply(page, "ConvertRedTeamPreparationAction", {"workspace": converted, "task": {"id": "task-" + "0" * 32, "title": "应对" + XSS}})
    page.click_text("[data-action] button", "转为案件办理项") if page.eval("!document.querySelector('.rt-convert')") else None
    page.eval("document.querySelector('.rt-convert .rt-check input').checked = true; document.querySelector('.rt-convert').requestSubmit(); true")
    page.wait("document.querySelector('.notices').innerText.includes('已创建案件办理项「应对')")
    page.wait("document.querySelector('[data-card=card-1]').innerText.includes('已转为案件办理项')")

    # The report: its Chinese title and notice, only the cards the program put in it.
    set_reply(page, "BuildRedTeamReport", {"schemaVersion": "halvane-red-team-v1", "runId": "run-1", "titleCode": "red_team_report_title_v1",
                                           "noticeCode": "red_team_internal_notice_v1", "noticeVersion": "1",
                                           "cards": [card(1, cardRevision=2, lawyerStatus="accepted")],
                                           "generatedAt": "2026-12-28T05:00:00.123Z"})
    click(page, ".rt-run button", "生成报告")
    page.wait("document.querySelector('.rt-report')")
    report = page.eval("document.querySelector('.rt-report').closest('.dialog').innerText")
    assert "庭前红队准备报告" in report and "仅供当前代理律师内部准备" in report and "2026-12-28 13:00" in report, report
    assert "卡片 1 · 推论" in report and "卡片 2" not in report and "red_team_report_title_v1" not in report, report
    page.screenshot("redteam-report-1000x700.png")
    page.eval("document.querySelector('.rt-report').closest('.overlay').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); true")
    page.wait("!document.querySelector('.rt-report')")
    forget_notices(page)
    page.assert_quiet()
    page.close()


@case
def a_clarification_is_answered_with_frozen_sources_once():
    question = {"runId": "run-1", "questions": [
        {"questionId": "q1", "question": "借款是否有收条？" + XSS, "allowedSourceIds": ["M001-S0001", "L001"]},
        {"questionId": "q2", "question": "利息如何约定？", "allowedSourceIds": ["M001-S0001"]}]}
    paused = ws(5, material=MATERIAL, materialNames=NAMES, legal=LEGAL, runs=[run_record("awaiting_clarification", reasonCode="awaiting_clarification")],
                clarifications=[question])
    page = opened(replies(paused, AnswerRedTeamClarification=ws(6, material=MATERIAL, legal=LEGAL, runs=[run_record("running")])))
    text = page.eval("document.querySelector('.rt-clarify').innerText")
    # Each choice shows what it is: the file's name, number and segment with its text, or the article.
    for shown in ("借款是否有收条？" + XSS, NAME + " 第 1 段\n甲方向乙方出借十万元" + XSS,
                  "《中华人民共和国民法典》第五百七十七条\n当事人一方不履行合同义务"):
        assert shown in text, (shown, text)
    assert "M001" not in text and "L001" not in text, text
    page.eval("document.querySelector('.rt-clarify').scrollIntoView(); true")
    page.settle()
    page.screenshot("redteam-clarify-1000x700.png")
    reads = page.eval("window.__count('GetRedTeamWorkspace')")
    page.eval("new Promise(r => setTimeout(r, 2600))")
    assert page.eval("window.__count('GetRedTeamWorkspace')") == reads, "a paused run is waiting for the lawyer, not polled"
    click(page, ".rt-clarify button", "提交回答")
    page.wait("document.querySelector('.rt-clarify .form-error').textContent.includes('请为每个问题选择来源')")
    page.eval("document.querySelectorAll('.rt-question')[0].querySelectorAll('input')[1].click();"
              "document.querySelectorAll('.rt-question')[1].querySelectorAll('input')[1].click(); true")
    set_reply(page, "GetRedTeamWorkspace", ws(6, material=MATERIAL, legal=LEGAL, runs=[run_record("running")]))
    click(page, ".rt-clarify button", "提交回答")
    page.wait("window.__count('AnswerRedTeamClarification') === 1 && !document.querySelector('.rt-clarify')")
    assert last(page, "AnswerRedTeamClarification") == [{"workspaceRoot": ROOT, "runId": "run-1",
                                                         "selections": {"q1": ["L001"]}, "unavailable": ["q2"]}]
    assert "回答已提交" in notices(page)
    # Running again: read again, and it may be cancelled.
    page.wait("window.__count('GetRedTeamWorkspace') > %d" % reads)
    set_reply(page, "CancelRedTeamRun", None)
    set_reply(page, "GetRedTeamWorkspace", ws(7, material=MATERIAL, legal=LEGAL,
                                              runs=[run_record("canceled", reasonCode="canceled", completedAt="2026-12-28T03:02:00Z")]))
    click(page, ".rt-run button", "取消运行")
    page.wait("window.__count('CancelRedTeamRun') === 1 && document.querySelector('.rt-run').innerText.includes('已取消 · 律师取消')")
    assert last(page, "CancelRedTeamRun") == [ROOT, "run-1"]
    forget_notices(page)
    page.assert_quiet()
    page.close()


@case
def failures_halts_official_sources_and_the_purge():
    # A view that cannot be read says so in Chinese and offers a retry.
    page = opened(replies({"__error": "红队本地数据当前不可用"}), ready="document.querySelector('.case-redteam .form-error')")
    assert "红队本地数据当前不可用" in section(page)
    halted = ws(3, material=MATERIAL, legal=LEGAL, controlStatus={"available": False, "halted": True},
                runs=[run_record("interrupted", reasonCode="lease_expired", completedAt="2026-12-28T03:09:00Z")])
    set_reply(page, "GetRedTeamWorkspace", halted)
    click(page, ".case-redteam button", "重试")
    page.wait("document.querySelector('.rt-run')")
    text = section(page)
    assert "红队政策或试点授权当前不可用" in text and "已中断 · 运行中断后未能续期" in text, text
    assert "lease_expired" not in text and "interrupted" not in text
    assert page.eval("document.querySelector('.rt-disclosure-form button[type=submit]').disabled")

    # Official search: the program's refusal, then results with hostile titles, then the add.
    set_reply(page, "SearchRedTeamOfficialLegalAuthorities", {"__error": "请先确认检索词不含当事人、案号或案件敏感事实"})
    page.eval("document.querySelector('[name=rtQuery]').value = '违约责任'; document.querySelector('.rt-search').requestSubmit(); true")
    page.wait("document.querySelector('.notices').innerText.includes('请先确认检索词')")
    assert last(page, "SearchRedTeamOfficialLegalAuthorities") == [{"workspaceRoot": ROOT, "query": "违约责任", "confirmedSafeQuery": False}]
    set_reply(page, "SearchRedTeamOfficialLegalAuthorities", {"query": "违约责任", "searchedAt": "2026-12-28T03:00:00Z", "results": [
        {"id": "rec_1", "title": "中华人民共和国民法典" + XSS, "lawType": "法律", "authority": "全国人民代表大会", "validity": "现行有效",
         "publishDate": "2020-05-28", "outline": ["第五百七十七条 当事人一方不履行合同义务" + XSS]}]})
    tick(page, "我确认检索词不含")
    page.eval("document.querySelector('.rt-search').requestSubmit(); true")
    page.wait("document.querySelector('.rt-result')")
    click(page, ".rt-result button", "选用此法规")
    set_reply(page, "AddRedTeamOfficialLegalAuthority", {"__error": "所选条文无法在官方详情中逐字定位，未加入红队法律依据"})
    page.eval("document.querySelector('.rt-pick textarea').value = '第五百七十七条 当事人一方不履行合同义务';"
              "document.querySelector('.rt-pick .rt-check input').click(); true")
    click(page, ".rt-pick button", "加入法律依据")
    page.wait("document.querySelector('.notices').innerText.includes('无法在官方详情中逐字定位')")
    assert last(page, "AddRedTeamOfficialLegalAuthority") == [{"workspaceRoot": ROOT, "expectedRevision": 3, "officialRecordId": "rec_1",
                                                               "officialLocatorText": "第五百七十七条 当事人一方不履行合同义务",
                                                               "confirmedByLawyer": True}]

    # Purge asks once more; a stale view is refused; then the receipt's count is shown.
    set_reply(page, "PurgeRedTeamData", {"__error": "红队数据已变化，请重新加载后再清理"})
    click(page, ".rt-foot button", "清除本案红队数据")
    assert page.eval("window.__count('PurgeRedTeamData')") == 0
    click(page, ".rt-foot button", "确认清除（不可恢复）")
    page.wait("document.querySelector('.notices').innerText.includes('红队数据已变化，请重新加载后再清理')")
    assert last(page, "PurgeRedTeamData") == [ROOT, 3]
    set_reply(page, "PurgeRedTeamData", {"schemaVersion": "halvane-red-team-v1", "receiptId": "audit-" + "1" * 32,
                                         "caseIdHash": HEX, "deletedRecordCount": 17, "retentionPolicyDays": 180,
                                         "purgedAt": "2026-12-28T03:00:00Z"})
    set_reply(page, "GetRedTeamWorkspace", ws(4))
    page.wait("document.querySelector('.rt-foot button') && !document.querySelector('.rt-foot button').disabled")
    click(page, ".rt-foot button", "清除本案红队数据")
    click(page, ".rt-foot button", "确认清除（不可恢复）")
    page.wait("document.querySelector('.notices').innerText.includes('已清除本案红队数据（17 条记录）')")
    page.wait("document.querySelector('.case-redteam').innerText.includes('尚未冻结材料')")
    forget_notices(page)
    page.assert_quiet()
    page.close()


@case
def a_failed_run_says_why_and_a_stop_says_what_tripped_it():
    def ended(run_id, status, reason, **kw):
        return run_record(status, runId=run_id, reasonCode=reason, completedAt="2026-12-28T03:05:00Z", **kw)
    runs = [
        ended("run-9", "failed", "service_unavailable", reasonDetail="provider_busy"),
        ended("run-8", "failed", "service_unavailable", reasonDetail="provider_unreachable"),
        ended("run-7", "failed", "service_unavailable", reasonDetail="provider_not_model"),
        ended("run-6", "revoked", "request_limit_exceeded"),
        ended("run-5", "failed", "runner_failed", reasonDetail="unauthorized_tool", refusedTool="send_file"),
        ended("run-4", "failed", "source_rejected", reasonDetail="card_unsafe",
              machineValidation={"generated": 5, "passed": 4, "schemaRejected": 0, "sourceRejected": 1}),
        ended("run-3", "failed", "schema_rejected", reasonDetail="cards_rejected",
              machineValidation={"generated": 5, "passed": 3, "schemaRejected": 2, "sourceRejected": 0}),
        ended("run-2", "failed", "runner_failed", reasonDetail="output_too_long"),
        ended("run-1", "interrupted", "normal_shutdown"),
        ended("run-0", "interrupted", "interrupted"),
    ]
    stopped = {"available": False, "halted": True, "reason": "cost_exceeded",
               "message": "本次分配的费用上限已用尽，请联系管理员签发新的分配"}
    page = opened(replies(ws(8, material=MATERIAL, materialNames=NAMES, legal=LEGAL, runs=runs, controlStatus=stopped)),
                  width=1024, height=700)
    line = lambda run_id: page.eval("document.querySelector('[data-run=%s]').innerText" % run_id)  # noqa: E731
    assert "失败 · 模型请求了未授权的工具「send_file」，已终止" in line("run-5"), line("run-5")
    # A model service that was down or busy: its failure, said as such, never the policy's.
    for run_id, said in (("run-9", "模型服务繁忙，在本次运行允许的时间内重试后仍未恢复"), ("run-8", "无法连接到模型服务"),
                         ("run-7", "模型服务返回了错误页面，而不是模型的回答")):
        assert "失败 · 模型服务暂时不可用：" + said in line(run_id), line(run_id)
    assert "失败 · 卡片内容违反安全规则" in line("run-4") and "卡片来源未通过校验" not in line("run-4"), line("run-4")
    for run_id, rejected in (("run-4", 1), ("run-3", 2)):
        shown = line(run_id)
        assert "本次提交有 %d 张卡片未通过校验，整批未保存" % rejected in shown, shown
        assert "通过校验的卡片" not in shown, shown
    assert "失败 · 卡片格式未通过校验" in line("run-3"), line("run-3")
    assert "失败 · 模型回答超过上限" in line("run-2"), line("run-2")
    assert "已中断 · 程序退出" in line("run-1") and "已中断 · 运行被中断" in line("run-0"), line("run-0")
    # A run the policy's halt stopped names the limit, not a policy change.
    assert "已撤销 · 单次请求的用量超过策略上限" in line("run-6"), line("run-6")
    text = section(page)
    assert "红队暂不能开始运行：本次分配的费用上限已用尽，请联系管理员签发新的分配" in text, text
    for hidden in ("红队政策或试点授权", "其他原因", "红队政策已变化", "cost_exceeded", "request_limit_exceeded",
                   "unauthorized_tool", "runner_failed", "service_unavailable", "provider_", "红队策略不允许"):
        assert hidden not in text, (hidden, text)
    assert page.eval("document.querySelector('.rt-disclosure-form button[type=submit]').disabled")
    page.eval("document.querySelector('[data-run=run-9]').scrollIntoView(); true")
    page.settle()
    page.screenshot("redteam-failed-runs-1024x700.png")

    # Only a policy that does not verify is said with the policy sentence.
    unverified = {"available": False, "halted": False, "reason": "unverifiable",
                  "message": "策略签名无法验证：红队政策或试点授权不可验证，已禁止运行"}
    set_reply(page, "GetRedTeamWorkspace", ws(9, material=MATERIAL, materialNames=NAMES, legal=LEGAL, runs=runs,
                                              controlStatus=unverified))
    click(page, ".rt-foot button", "刷新")
    page.wait("document.querySelector('.rt-control').innerText.includes('策略签名无法验证')")
    forget_notices(page)
    page.assert_quiet()
    page.close()


@case
def an_older_card_cites_what_it_was_made_on_after_a_material_was_added():
    # A material added later sorts first: ids and numbers now name other files. Each old card shows
    # what its own bundle held for it (as the program sends it beside the card): the passage still
    # in the materials as it is, the one since replaced marked as an older version; never the new
    # file's text.
    added = {"sourceId": "M001", "providerName": "材料-001", "privateLocator": "", "fileIdentity": "", "bytes": 20, "segments": [
        {"sourceId": "M001", "segmentId": "M001-S0001", "segmentSha256": "9" * 64, "text": "证据三：被告出具的还款承诺书一份"}]}
    moved = copy.deepcopy(MATERIAL["sources"][0])
    moved.update(sourceId="M002", providerName="材料-002")
    for g in moved["segments"]:
        g.update(sourceId="M002", segmentId=g["segmentId"].replace("M001", "M002"))
    newer = dict(MATERIAL, sources=[added, moved], sha256="f" * 64)
    old = dict(lifecycleStatus="stale", materialBundleSha256=HEX)
    cards = [card(1, materialCitations=[{"segmentId": "M001-S0002", "excerptSha256": HEX}],
                  quoted={"M001-S0002": {"name": NAME, "at": 2, "text": "乙方于次月归还", "older": False}}, **old),
             card(2, materialCitations=[{"segmentId": "M001-S0001", "excerptSha256": "7" * 64}],
                  quoted={"M001-S0001": {"name": NAME, "at": 1, "text": "甲方向乙方出借五万元" + XSS, "older": True}}, **old)]
    stale = ws(12, material=newer, materialNames={"M001": "补充证据.md", "M002": NAME}, legal=LEGAL,
               runs=[run_record("stale", reasonCode="bundle_changed", completedAt="2026-12-28T03:05:00Z")], cards=cards)
    page = opened(replies(stale))
    page.wait("document.querySelectorAll('.rt-card').length === 2")
    first = page.eval("document.querySelector('[data-card=card-1]').innerText")
    assert "引用材料：\n" + NAME + " 第 2 段\n乙方于次月归还" in first, first
    assert "（已过期）" in first and "旧版本" not in first, first
    second = page.eval("document.querySelector('[data-card=card-2]').innerText")
    assert "引用材料：\n" + NAME + " 第 1 段（旧版本）\n甲方向乙方出借五万元" + XSS in second, second
    assert "不再可用" not in second, second
    for text in (first, second):
        for hidden in ("补充证据.md", "证据三", "材料-00", "M001", "M002", "十万元"):
            assert hidden not in text, (hidden, text)
    page.eval("document.querySelector('[data-card=card-2]').scrollIntoView(); true")
    page.settle()
    page.screenshot("redteam-older-cards-1000x700.png")
    forget_notices(page)
    page.assert_quiet()
    page.close()


@case
def a_run_a_restart_left_says_when_it_closes_and_her_cancel_closes_it():
    # An open run no job of this program runs: the program says its lease closes it at a time
    # (shown in her local time), and 取消运行 is offered and asks the program to close it. A run
    # whose model service is busy says it tries again. No second start meanwhile.
    left = run_record("running", runId="run-2", leftByRestart=True, closesAt="2026-12-28T03:02:00Z")
    waiting = ws(13, material=MATERIAL, materialNames=NAMES, legal=LEGAL, runs=[left])
    page = opened(replies(waiting, CancelRedTeamRun=None), width=720, height=700)
    page.wait("document.querySelector('[data-run=run-2]')")
    shown = page.eval("document.querySelector('[data-run=run-2]').innerText")
    assert "程序已重新启动，这次运行已中断，将于 2026-12-28 11:02 自动关闭；也可以现在取消运行" in shown, shown
    assert "运行中，页面会自动刷新" not in shown, shown
    assert page.eval("document.querySelector('.rt-disclosure-form button[type=submit]').disabled")
    page.eval("document.querySelector('[data-run=run-2]').scrollIntoView(); true")
    page.settle()
    page.screenshot("redteam-left-by-restart-720x700.png")
    closed = ws(14, material=MATERIAL, materialNames=NAMES, legal=LEGAL,
                runs=[run_record("canceled", runId="run-2", reasonCode="canceled", completedAt="2026-12-28T03:01:00Z")])
    set_reply(page, "GetRedTeamWorkspace", closed)
    click(page, "[data-run=run-2] button", "取消运行")
    page.wait("window.__count('CancelRedTeamRun') === 1 && document.querySelector('[data-run=run-2]').innerText.includes('律师取消')")
    assert last(page, "CancelRedTeamRun") == [ROOT, "run-2"]
    assert not page.eval("document.querySelector('.rt-disclosure-form button[type=submit]').disabled")

    set_reply(page, "GetRedTeamWorkspace", ws(15, material=MATERIAL, materialNames=NAMES, legal=LEGAL,
                                              runs=[run_record("running", runId="run-3", serviceRetrying=True)]))
    click(page, ".rt-foot button", "刷新")
    page.wait("document.querySelector('[data-run=run-3]')")
    shown = page.eval("document.querySelector('[data-run=run-3]').innerText")
    assert "模型服务繁忙，正在重试，页面会自动刷新" in shown, shown

    # Killed while a question waited for her: the question went with the program. The run says so
    # as a running one does, asks nothing, and the page reads on until its lease closed it.
    question = {"runId": "run-4", "questions": [{"questionId": "q1", "question": "借款是否有收条？", "allowedSourceIds": ["M001-S0001"]}]}
    set_reply(page, "GetRedTeamWorkspace", ws(16, material=MATERIAL, materialNames=NAMES, legal=LEGAL, clarifications=[question],
                                              runs=[run_record("awaiting_clarification", runId="run-4", leftByRestart=True,
                                                               closesAt="2026-12-28T03:02:00Z")]))
    click(page, ".rt-foot button", "刷新")
    page.wait("document.querySelector('[data-run=run-4]')")
    shown = page.eval("document.querySelector('[data-run=run-4]').innerText")
    assert "等待澄清" in shown and "程序已重新启动，这次运行已中断，将于 2026-12-28 11:02 自动关闭；也可以现在取消运行" in shown, shown
    assert "借款是否有收条" not in shown and not page.eval("!!document.querySelector('.rt-clarify')"), shown
    reads = page.eval("window.__count('GetRedTeamWorkspace')")
    set_reply(page, "GetRedTeamWorkspace", ws(17, material=MATERIAL, materialNames=NAMES, legal=LEGAL,
                                              runs=[run_record("interrupted", runId="run-4", reasonCode="lease_expired",
                                                               completedAt="2026-12-28T03:02:00Z")]))
    page.wait("window.__count('GetRedTeamWorkspace') > %d && document.querySelector('[data-run=run-4]').innerText.includes('运行中断后未能续期')"
              % reads)
    forget_notices(page)
    page.assert_quiet()
    page.close()


run()
