"""The case page's analysis, progress report, rename, material folder and search cancel, the
identity-conflict dialog's second look, and the first-run guide, against the scripted bridge.

usage: page_test_casework.py CHROMIUM DIST OUT
"""
import json

from page_cases import XSS, case, case_section, run, signed_in_page
from page_fixtures import SIGNED_IN, TABS, TREE

ROOT = "/cases/合同纠纷"
DIGEST = "ab" * 32
LONG = "北京某某科技有限公司诉上海某某房地产开发有限公司房屋租赁合同纠纷一案证据目录第三版" * 3
SOURCES = [{"id": "M001", "name": XSS + ".md", "sha256": "1" * 64, "bytes": 30, "redacted": False},
           {"id": "M002", "name": LONG + ".md", "sha256": "2" * 64, "bytes": 40, "redacted": False}]
CONTENT = ("===== 来源 M001 | %s.md | SHA256 %s =====\n甲方借款十万元。\n\n"
           "===== 来源 M002 | %s.md | SHA256 %s =====\n乙方到期未还。") % (XSS, "1" * 64, LONG, "2" * 64)
PREPARED = {"content": CONTENT, "sources": SOURCES, "fileCount": 2, "sha256": DIGEST, "redactionEnabled": False}
VALID = {"valid": True, "snapshotMatched": True, "sourceCount": 2, "referencedCount": 2, "missingSourceIds": None,
         "unknownSourceIds": None, "missingFields": None, "issues": None}
INVALID = {"valid": False, "snapshotMatched": False, "sourceCount": 2, "referencedCount": 1, "missingSourceIds": ["M002"],
           "unknownSourceIds": [XSS], "missingFields": ["第1行来源定位", "提交前检查清单"],
           "issues": ["案件材料快照已变化或结果不属于当前快照", "并非所有冻结材料来源都已在结果中覆盖"]}
SAVED = {"id": "evidence-catalog:" + DIGEST, "mode": "evidence-catalog", "snapshotSha256": DIGEST,
         "markdown": "<!-- m -->\n| 序号 |\n|---|\n| 1 " + XSS + " |", "sources": SOURCES,
         "savedAt": "2026-12-28T02:00:00Z"}
DOMAIN = {"version": 1, "revision": 2, "path": ROOT + "/legal-case.json", "matter": {}, "documents": [], "parties": [],
          "entities": [], "analyses": [SAVED]}
EXPORTED = {"canceled": False, "path": "/home/张律师/报告/" + LONG + ".docx", "format": "docx", "bytes": 12034,
            "exportedAt": "2026-12-28T02:00:00Z", "snapshotSha256": "c" * 64}
CASE = dict(SIGNED_IN,
            GetCaseProfile={"version": 1, "caseId": "case-" + "a" * 32, "displayLabel": "合同纠纷（张三诉李四）",
                            "workspaceRoot": ROOT},
            GetCaseTasks={"version": 1, "revision": 1, "tasks": []},
            GetCaseDomainSnapshot=DOMAIN, ListCaseParties=[],
            GetCaseActivityTimeline={"records": [], "coverage": [], "truncated": False, "unavailableSources": []},
            OpenCaseMainConversation=TABS[0],
            ListCaseMaterialFailures=[], InspectCaseMaterialImportRecovery={"pending": False},
            MaterialOCRRuntimeStatus={"state": "ready"},
            GetCaseRedactionSettings={"enabled": False, "revision": 0}, ListCaseRedactionDocuments=[],
            ListUserDocumentTemplates=[], ListLegalWorkflowPresets=[],
            GetLegalSchedule={"version": 1, "revision": 0, "deadlines": [], "alerts": []},
            ResolveCollaborationCaseBindingForWorkspace={"found": False},
            ListCollaborationCaseBindings={"bindings": [], "legacyUnclaimedCount": 0},
            PrepareCaseAnalysisMaterials=PREPARED, ArmCaseAnalysisSubmission=None,
            ValidateCaseAnalysisResult=VALID, SaveValidatedCaseAnalysisResult=SAVED,
            ExportCaseProgressReport=EXPORTED, RenameCase=None, CaseMaterialsPath="案件材料", RevealCasePath=None,
            SearchCaseMaterials={"results": [], "skipped": [], "skippedCount": 0}, CancelCaseSearch=True)
# An error the program words in English must reach the lawyer in Chinese.
ENGLISH = "opendir: permission denied"


def case_page(replies, **kw):
    page = signed_in_page(replies, **kw)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-view .case-analysis') && document.querySelector('.case-view .saved-analysis')")
    case_section(page, "analysis")
    return page


def text_of(page, selector):
    return page.eval("(document.querySelector(%s) || {}).innerText || ''" % json.dumps(selector))


def fill(page, selector, value):
    page.eval("""(() => { const el = document.querySelector(%s); el.value = %s;
                 el.dispatchEvent(new Event('input')); return true; })()""" % (json.dumps(selector), json.dumps(value)))


def assert_chinese(shown, what):
    for english in ("permission", "open ", "Error", "undefined", "null"):
        assert english not in shown, "%s shows %r: %r" % (what, english, shown)


OVER = {"overLimit": {"materials": 15, "bytes": 1142947, "maxMaterials": 500, "maxBytes": 1048576},
        "choices": [{"name": "卷宗（第一册）.pdf", "bytes": 828416, "pages": 300},
                    {"name": "微信聊天记录导出.txt", "bytes": 309000},
                    {"name": LONG + ".txt", "bytes": 1200000, "overAlone": True}],
        "selected": False, "leftOut": [], "redactionEnabled": False}


@case
def past_the_snapshots_limits_she_chooses_the_materials_or_pages_and_is_told_which_are_over():
    chosen = dict(PREPARED, selected=True, leftOut=[{"name": "微信聊天记录导出.txt", "reason": "未选入本次梳理"}])
    page = case_page(dict(CASE, PrepareCaseAnalysisMaterials={"__sequence": [OVER, chosen, OVER]},
                          SetCaseAnalysisSelection=None))
    page.eval("document.querySelector('.analysis-form').requestSubmit(); true")
    page.wait("document.querySelectorAll('.analysis-choice').length === 3")
    said = text_of(page, ".analysis-over")
    assert "15 份" in said and "1.09 MB" in said and "1 MB" in said and "请拆分案件" not in said, said
    rows = page.eval("[...document.querySelectorAll('.analysis-choice')].map(li => li.innerText)")
    assert "809 KB，共 300 页" in rows[0] and "单份已超过上限" not in rows[0], rows
    assert "单份已超过上限，无法整份冻结" in rows[2], rows
    # Nothing chosen yet: nothing to freeze.
    assert page.eval("document.querySelector('.analysis-freeze-chosen').disabled")
    # The scan's first 120 pages and the chat log: within the limit.
    page.eval("""(() => { const li = document.querySelectorAll('.analysis-choice');
        const pick = (el) => { el.checked = true; el.dispatchEvent(new Event('input')); };
        pick(li[0].querySelector('input[type=checkbox]')); pick(li[1].querySelector('input[type=checkbox]'));
        const to = li[0].querySelectorAll('.analysis-page')[1]; to.value = '120'; to.dispatchEvent(new Event('input'));
        return true; })()""")
    assert "已选 2 份" in text_of(page, ".analysis-chosen"), text_of(page, ".analysis-chosen")
    assert not page.eval("document.querySelector('.analysis-freeze-chosen').disabled")
    page.eval("document.querySelector('.case-analysis').scrollIntoView(); true")
    page.size(1024, 700)
    page.settle()
    page.screenshot("casework-analysis-choose-1024x700.png")
    page.click_text(".analysis-chooser button", "冻结所选材料")
    page.wait("document.querySelectorAll('.analysis-sources li').length === 2")
    assert page.calls("SetCaseAnalysisSelection") == [[ROOT, [{"name": "卷宗（第一册）.pdf", "from": 1, "to": 120},
                                                               {"name": "微信聊天记录导出.txt"}]]]
    assert "未选入本次梳理" in text_of(page, ".analysis-left-out")
    # Choosing again clears her choice and asks anew.
    page.click_text(".analysis-snapshot button", "重新选择材料")
    page.wait("document.querySelectorAll('.analysis-choice').length === 3")
    assert page.calls("SetCaseAnalysisSelection")[1] == [ROOT, None]
    page.assert_quiet()
    page.close()


@case
def in_a_case_of_two_thousand_materials_she_chooses_hundreds_by_their_names():
    many = {"overLimit": {"materials": 2000, "bytes": 291840, "maxMaterials": 500, "maxBytes": 1048576},
            "choices": [{"name": "送货单%04d.txt" % n, "bytes": 146} for n in range(1, 2001)],
            "selected": False, "leftOut": [], "redactionEnabled": False}
    chosen = dict(PREPARED, selected=True)
    page = case_page(dict(CASE, PrepareCaseAnalysisMaterials={"__sequence": [many, chosen]}, SetCaseAnalysisSelection=None))
    page.eval("document.querySelector('.analysis-form').requestSubmit(); true")
    page.wait("document.querySelectorAll('.analysis-choice').length === 2000")
    assert "已选 0 份，约 0 KB" in text_of(page, ".analysis-chosen"), text_of(page, ".analysis-chosen")
    shown = "[...document.querySelectorAll('.analysis-choice')].filter(li => !li.hidden).length"
    # Every one shown ticked at once is over the limit: said so, nothing to freeze.
    page.click_text(".analysis-choice-tools button", "选中显示的材料")
    assert "已选 2000 份" in text_of(page, ".analysis-chosen")
    assert page.eval("document.querySelector('.analysis-chosen').classList.contains('over')")
    assert page.eval("document.querySelector('.analysis-freeze-chosen').disabled")
    page.click_text(".analysis-choice-tools button", "全部不选")
    assert "已选 0 份" in text_of(page, ".analysis-chosen")
    # Her words name a hundred of them, all ticked with one click and frozen.
    fill(page, ".analysis-choice-filter", "送货单01")
    assert page.eval(shown) == 100
    page.click_text(".analysis-choice-tools button", "选中显示的材料")
    assert "已选 100 份" in text_of(page, ".analysis-chosen")
    fill(page, ".analysis-choice-filter", "")
    assert page.eval(shown) == 2000 and "已选 100 份" in text_of(page, ".analysis-chosen")
    page.size(1024, 700)
    page.settle()
    page.screenshot("casework-analysis-choose-many-1024x700.png")
    page.click_text(".analysis-chooser button", "冻结所选材料")
    page.wait("document.querySelectorAll('.analysis-sources li').length === 2")
    picked = page.calls("SetCaseAnalysisSelection")[0][1]
    assert picked == [{"name": "送货单%04d.txt" % n} for n in range(100, 200)], picked[:3]
    page.assert_quiet()
    page.close()


@case
def a_moved_case_folder_is_named_with_how_to_find_it_again():
    # Every call about the case fails as the program answers them then.
    gone = {method: {"__error": "本机案件当前不可用"} for method in CASE if method not in SIGNED_IN}
    page = signed_in_page(dict(CASE, **gone, GetCaseFolderState={"registered": True, "present": False, "path": ROOT}))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-folder-missing')")
    page.wait("window.__count('ListLegalWorkflowPresets') > 0")
    page.settle()
    shown = text_of(page, ".case-view")
    assert "案件文件夹“%s”已不存在" % ROOT in shown and "登记已有案件文件夹" in shown, shown
    # Said once, in its place: no section's failure above the page either.
    shown = page.eval("document.body.innerText")
    assert "本机案件当前不可用" not in shown, shown
    assert page.eval("document.querySelector('.case-nav').hidden")
    page.size(1024, 700)
    page.settle()
    page.screenshot("casework-folder-missing-1024x700.png")
    page.close()


@case
def an_analysis_is_frozen_bound_and_sent_to_the_case_conversation_exactly_as_armed():
    page = case_page(CASE)
    page.eval("document.querySelector('.analysis-mode').value = 'legal-elements'; "
              "document.querySelector('.analysis-mode').dispatchEvent(new Event('change')); true")
    fill(page, ".analysis-extra", "重点关注 " + XSS)
    page.eval("document.querySelector('.analysis-form').requestSubmit(); true")
    page.wait("document.querySelectorAll('.analysis-sources li').length === 2")
    assert page.calls("PrepareCaseAnalysisMaterials") == [[ROOT]]
    listed = text_of(page, ".analysis-snapshot")
    assert "已冻结 2 份材料" in listed and DIGEST[:12] not in listed and XSS + ".md" in listed, listed
    # A long name is cut with an ellipsis and kept whole in its title.
    cut = page.eval("(() => { const e = document.querySelectorAll('.analysis-source-name')[1];"
                    " return [getComputedStyle(e).textOverflow, e.scrollWidth > e.clientWidth, e.title]; })()")
    assert cut[0] == "ellipsis" and cut[1] and cut[2] == LONG + ".md", cut
    page.eval("document.querySelector('.case-analysis').scrollIntoView(); true")
    for w, hh in ((1024, 700), (1920, 1080)):
        page.size(w, hh)
        page.settle()
        page.screenshot("casework-analysis-%dx%d.png" % (w, hh))
    page.click_text(".analysis-snapshot button", "发送到案件会话")
    page.wait("window.__count('SubmitToTab') === 1 && !document.querySelector('.case-view')")
    tab, root, redaction, digest, request, answer = page.calls("ArmCaseAnalysisSubmission")[0]
    assert (tab, root, redaction, digest, answer) == ("t1", ROOT, False, DIGEST, None)
    # What the program checks: the marker first, the snapshot once, every source line before it.
    lines = request.split("\n")
    assert lines[0] == "<!-- halvane-case-analysis mode=legal-elements snapshot=%s -->" % DIGEST, lines[0]
    assert "案件要素" in lines[1], lines[1]
    assert request.count(CONTENT) == 1
    head = request[:request.index(CONTENT)]
    for s in SOURCES:
        assert head.count("- %s | %s | SHA256 %s" % (s["id"], s["name"], s["sha256"])) == 1, s["id"]
    for column in ("可能的法律关系/争点", "证据来源与定位", "缺口", "主体事实", "建议补充的材料"):
        assert column in head, column
    assert "重点关注 " + XSS in head and request == request.strip()
    # Sent as bound, not through the composer (which trims and rewrites line ends).
    assert page.calls("SubmitToTab") == [["t1", request]]
    # The conversation was the one shown: the request is drawn at once, and its answer gets the
    # way back to 核验 as soon as it is whole, without a tab switch.
    assert page.eval("window.__count('HistoryForTab')") == 1
    page.wait("document.querySelector('.log').innerText.includes('案件梳理：案件要素（2 份材料）')")
    answer = lines[0] + "\n| 可能的法律关系/争点 |\n|---|\n| 借贷 |"
    for ev in ({"kind": "turn_started"}, {"kind": "text", "text": answer}, {"kind": "message", "text": answer},
               {"kind": "turn_done"}):
        page.emit("agent:event", dict(ev, tabId="t1"))
    page.wait("document.querySelector('.log .analysis-check-link')")
    shown = page.eval("document.querySelector('.log').innerText")
    assert "halvane" not in shown and DIGEST not in shown, shown
    assert shown.index("案件梳理：案件要素") < shown.index("借贷"), shown
    page.screenshot("casework-analysis-first-send-1000x700.png")
    page.assert_quiet()
    page.close()


@case
def a_redacted_analysis_names_what_stays_in_clear_before_it_can_be_sent():
    notice = "以下识别项未脱敏，将发送给模型：案号 （2022）京0105民初6789号"
    told = dict(PREPARED, redactionEnabled=True, leftInClear=["案号 （2022）京0105民初6789号"], leftInClearNotice=notice)
    clean = dict(PREPARED, redactionEnabled=True, leftInClear=[])
    # (her choice, the preparations the program is asked for, the case-number switch set, her
    # answer as the program gets it: none once nothing stays in clear)
    for choice, prepared, switched, answer in (("一并脱敏", 2, [[ROOT, True]], None),
                                              ("仍按原文发送", 1, [], {"answer": "send", "notice": notice})):
        page = case_page(dict(CASE, GetCaseRedactionSettings={"enabled": True, "revision": 3},
                              PrepareCaseAnalysisMaterials={"__sequence": [told, clean]},
                              SetCaseRedactionCaseNumbers={"enabled": True, "policy": "external_client", "revision": 4,
                                                           "redactCaseNumbers": True}))
        page.eval("document.querySelector('.analysis-form').requestSubmit(); true")
        page.wait("document.querySelector('.analysis-left-in-clear') && !document.querySelector('.analysis-left-in-clear').hidden")
        assert text_of(page, ".analysis-left-in-clear p") == notice
        # Nothing to send before she chose.
        assert not page.eval("[...document.querySelectorAll('.analysis-snapshot button')].some(b => b.textContent === '发送到案件会话')")
        if choice == "一并脱敏":
            page.eval("document.querySelector('.case-analysis').scrollIntoView(); true")
            page.settle()
            page.screenshot("casework-analysis-left-in-clear.png")
        page.click_text(".analysis-left-in-clear button", choice)
        page.wait("[...document.querySelectorAll('.analysis-snapshot button')].some(b => b.textContent === '发送到案件会话')")
        assert page.eval("window.__count('PrepareCaseAnalysisMaterials')") == prepared, choice
        assert page.calls("SetCaseRedactionCaseNumbers") == switched, choice
        assert page.eval("!document.querySelector('.analysis-left-in-clear') || document.querySelector('.analysis-left-in-clear').hidden")
        page.click_text(".analysis-snapshot button", "发送到案件会话")
        page.wait("window.__count('ArmCaseAnalysisSubmission') === 1")
        assert page.calls("ArmCaseAnalysisSubmission")[0][2] is True
        assert page.calls("ArmCaseAnalysisSubmission")[0][5] == answer, choice
        page.assert_quiet()
        page.close()


@case
def the_case_conversation_offers_its_analysis_answer_for_checking_with_one_click():
    marker = "<!-- halvane-case-analysis mode=timeline snapshot=%s -->" % DIGEST
    request = marker + "\n请梳理时间线\n- M001 | 借条.md | SHA256 %s\n- M002 | 转账.md | SHA256 %s" % ("1" * 64, "2" * 64)
    table = "| 时间 | 阶段 |\n|---|---|\n| 2024-01-02 | 借款 " + XSS + " |"
    # The model keeps the marker as the first line of its answer, as the request asks.
    answer = marker + "\n" + table
    history = [{"role": "user", "content": "请根据合同第十二条起草违约责任部分。"},
               {"role": "assistant", "content": "好的。"},
               {"role": "user", "content": request}, {"role": "assistant", "content": answer}]
    page = signed_in_page(dict(CASE, HistoryForTab=history))
    page.wait("document.querySelectorAll('.msg.assistant').length === 2")
    # Nothing internal on screen: the request is said in a line, the marker and digest nowhere.
    shown = page.eval("document.querySelector('.log').innerText")
    assert "halvane" not in shown and DIGEST not in shown and "<!--" not in shown, shown
    assert "案件梳理：事实时间线（2 份材料）" in shown, shown
    assert page.eval("document.querySelector('.analysis-request details').open") is False
    # Only the answer to the analysis request carries it.
    offered = page.eval("[...document.querySelectorAll('.msg.assistant')].map(m => !!m.querySelector('.analysis-check-link'))")
    assert offered == [False, True], offered
    page.click_text(".analysis-check-link", "到案件梳理中核验")
    page.wait("window.__count('ValidateCaseAnalysisResult') === 1")
    # The check gets the answer bound to its snapshot; the box shows it without the marker.
    assert page.calls("ValidateCaseAnalysisResult")[0] == [{"workspaceRoot": ROOT, "mode": "timeline", "markdown": answer}]
    page.wait("document.querySelector('.case-view .analysis-valid')")
    assert page.eval("document.querySelector('.case-view .analysis-answer').value") == table
    assert page.eval("document.querySelector('.case-view .analysis-mode').value") == "timeline"
    assert "合同纠纷（张三诉李四）" in text_of(page, ".case-view")
    page.screenshot("casework-analysis-checked-from-chat-1000x700.png")
    # Passed, it can be saved at once.
    page.click_text(".case-view .analysis-result button", "保存到案件")
    page.wait("window.__count('SaveValidatedCaseAnalysisResult') === 1")
    assert page.calls("SaveValidatedCaseAnalysisResult")[0][0]["markdown"] == answer
    page.assert_quiet()
    page.close()


@case
def the_analysis_shows_each_failure_where_it_happened_and_sends_nothing_unbound():
    # (what fails, its reply, the line that shows it, the text expected there)
    table = [
        ("PrepareCaseAnalysisMaterials", {"__error": "尚无可用于案件梳理的解析材料"}, ".analysis-error", "尚无可用于案件梳理的解析材料"),
        ("PrepareCaseAnalysisMaterials", {"__error": ENGLISH}, ".analysis-error", "没有访问权限"),
        ("PrepareCaseAnalysisMaterials", {"content": "", "sources": [], "sha256": "xyz"}, ".analysis-error", "无法识别"),
        ("ArmCaseAnalysisSubmission", {"__error": "案件材料或程序化脱敏设置已变化，请重新准备案件梳理"}, ".analysis-send-error",
         "请重新准备案件梳理"),
        ("OpenCaseMainConversation", {"__error": "本机案件当前不可用"}, ".analysis-send-error", "本机案件当前不可用"),
    ]
    for method, reply, where, shown in table:
        page = case_page(dict(CASE, **{method: reply}))
        page.eval("document.querySelector('.analysis-form').requestSubmit(); true")
        if method != "PrepareCaseAnalysisMaterials":
            page.wait("document.querySelector('.analysis-snapshot button')")
            page.click_text(".analysis-snapshot button", "发送到案件会话")
        page.wait("document.querySelector(%s).textContent !== ''" % json.dumps(where))
        got = text_of(page, where)
        assert shown in got, (method, got)
        assert_chinese(got, method)
        assert page.eval("window.__count('SubmitToTab')") == 0, method
        assert page.eval("!!document.querySelector('.case-view')"), "the case page stayed open: " + method
        page.assert_quiet()
        page.close()
    # While the program freezes the materials the page says so, and the button waits.
    page = case_page(dict(CASE, PrepareCaseAnalysisMaterials={"__delayMs": 800, "value": PREPARED}))
    page.eval("document.querySelector('.analysis-form').requestSubmit(); true")
    page.wait("document.querySelector('.analysis-snapshot').textContent.includes('正在冻结案件材料')")
    assert page.eval("document.querySelector('.analysis-form button[type=submit]').disabled")
    page.wait("document.querySelectorAll('.analysis-sources li').length === 2")
    page.assert_quiet()
    page.close()


@case
def only_an_answer_the_program_passed_can_be_saved_and_the_saved_list_is_read_again():
    page = case_page(dict(CASE, ValidateCaseAnalysisResult=INVALID))
    answer = "<!-- halvane-case-analysis mode=evidence-catalog snapshot=%s -->\n| 序号 |\n|---|\n| 1 |" % DIGEST
    page.eval("document.querySelector('.analysis-result').requestSubmit(); true")
    assert "请先粘贴梳理成果" in text_of(page, ".analysis-result-error")
    fill(page, ".analysis-answer", answer)
    page.eval("document.querySelector('.analysis-result').requestSubmit(); true")
    page.wait("document.querySelector('.analysis-invalid')")
    verdict = text_of(page, ".analysis-verdict")
    for shown in ("未通过核验：已定位 1 / 2 份冻结材料", "并非所有冻结材料来源都已在结果中覆盖", "未覆盖的来源：M002",
                  "清单之外的来源编号：" + XSS, "第1行来源定位、提交前检查清单", "不属于当前的材料快照"):
        assert shown in verdict, (shown, verdict)
    assert page.eval("document.querySelector('.analysis-result .primary').disabled"), "an invalid answer offered for saving"
    assert page.calls("ValidateCaseAnalysisResult") == [[{"workspaceRoot": ROOT, "mode": "evidence-catalog", "markdown": answer}]]
    page.eval("document.querySelector('.case-analysis').scrollIntoView(); true")
    page.screenshot("casework-verdict-1024x700.png")
    # Passed, then edited: saving waits for the next check.
    page.eval("window.__FAKE__.replies.ValidateCaseAnalysisResult = %s; true" % json.dumps(VALID))
    page.eval("document.querySelector('.analysis-result').requestSubmit(); true")
    page.wait("document.querySelector('.analysis-valid') && !document.querySelector('.analysis-result .primary').disabled")
    fill(page, ".analysis-answer", answer + "\n")
    assert page.eval("document.querySelector('.analysis-result .primary').disabled"), "an edited answer stayed savable"
    page.eval("document.querySelector('.analysis-result').requestSubmit(); true")
    page.wait("!document.querySelector('.analysis-result .primary').disabled")
    domain_reads = page.eval("window.__count('GetCaseDomainSnapshot')")
    # A failed save says why and can be tried again.
    page.eval("window.__FAKE__.replies.SaveValidatedCaseAnalysisResult = {__error: '案件材料在核验后已变化，拒绝保存过期梳理结果'}; true")
    page.click_text(".analysis-result button", "保存到案件")
    page.wait("document.querySelector('.analysis-result-error').textContent.includes('拒绝保存过期梳理结果')")
    assert not page.eval("document.querySelector('.analysis-result .primary').disabled")
    page.eval("window.__FAKE__.replies.SaveValidatedCaseAnalysisResult = %s; true" % json.dumps(SAVED))
    page.click_text(".analysis-result button", "保存到案件")
    page.wait("document.querySelector('.analysis-saved') && window.__count('GetCaseDomainSnapshot') > %d" % domain_reads)
    assert page.calls("SaveValidatedCaseAnalysisResult")[-1] == [
        {"workspaceRoot": ROOT, "mode": "evidence-catalog", "markdown": answer + "\n"}]
    assert "证据目录已保存到案件" in text_of(page, ".analysis-saved")
    # The saved analysis: its kind, local time, materials and text, the text without markup.
    saved = page.eval("document.querySelector('.saved-analysis').closest('li').innerText")
    for shown in ("证据目录", "2026-12-28 10:00", "2 份材料"):
        assert shown in saved, shown
    assert DIGEST[:12] not in saved, saved
    page.eval("document.querySelector('.saved-analysis-text').open = true; true")
    page.wait("document.querySelector('.analysis-markdown table')")
    assert XSS in text_of(page, ".analysis-markdown") and not page.eval("!!document.querySelector('.analysis-markdown img')")
    page.assert_quiet()
    page.close()


@case
def the_progress_report_goes_through_the_save_dialog_and_says_what_was_written():
    # (the program's answer, what the page then says, whether the timeline is read again)
    table = [
        (EXPORTED, "报告已导出（12034 字节）", True),
        (dict(EXPORTED, activityWarning="报告文件已保存，但本机案件活动记录写入失败，请稍后在全程记录中刷新确认"), "活动记录写入失败", True),
        ({"canceled": True}, "已取消导出", False),
        ({"__error": "客户阶段报告不得包含产品品牌字样"}, "客户阶段报告不得包含产品品牌字样", False),
        ({"__error": "write /home/x.docx: no space left on device"}, "磁盘空间不足", False),
        ({"__delayMs": 600, "value": EXPORTED}, "请在保存窗口中选择位置", True),
    ]
    for reply, shown, reread in table:
        page = case_page(dict(CASE, ExportCaseProgressReport=reply), width=1024, height=700)
        timeline_reads = page.eval("window.__count('GetCaseActivityTimeline')")
        fill(page, ".case-report input[name=lawFirm]", "北京某某律师事务所" + XSS)
        fill(page, ".case-report input[name=lawyer]", "张律师")
        fill(page, ".report-body", "## 本阶段工作\n\n已提交证据。")
        page.eval("document.querySelector('.case-report input[value=pdf]').click(); true")
        page.eval("document.querySelector('.report-form').requestSubmit(); true")
        page.wait("document.querySelector('.report-status').innerText.includes(%s)" % json.dumps(shown))
        assert page.calls("ExportCaseProgressReport") == [[{
            "workspaceRoot": ROOT, "markdown": "## 本阶段工作\n\n已提交证据。", "format": "pdf",
            "lawFirm": "北京某某律师事务所" + XSS, "lawyer": "张律师", "title": "案件阶段工作报告"}]]
        if "__delayMs" in reply:
            assert page.eval("document.querySelector('.report-form .primary').disabled")
            page.wait("document.querySelector('.report-done')")
            page.eval("document.querySelector('.case-report').scrollIntoView(); true")
            page.screenshot("casework-report-1024x700.png")
            page.size(1920, 1080)
            page.settle()
            page.screenshot("casework-report-1920x1080.png")
            path = page.eval("(() => { const e = document.querySelector('.report-path');"
                             " return [getComputedStyle(e).textOverflow, e.title]; })()")
            assert path == ["ellipsis", EXPORTED["path"]], path
        assert_chinese(text_of(page, ".report-status"), shown)
        page.wait("window.__count('GetCaseActivityTimeline') %s %d" % (">" if reread else "===", timeline_reads))
        page.assert_quiet()
        page.close()


@case
def a_case_is_renamed_in_place_and_a_refusal_keeps_the_form():
    page = case_page(CASE)
    case_section(page, "overview")
    page.click_text(".case-view button", "重命名")
    page.wait("document.querySelector('.case-rename-form input') === document.activeElement")
    assert page.eval("document.querySelector('.case-rename-form input').value") == "合同纠纷（张三诉李四）"
    # Escape leaves the name as it was.
    page.eval("document.querySelector('.case-rename-form input').dispatchEvent(new KeyboardEvent('keydown', "
              "{key: 'Escape', bubbles: true})); true")
    assert page.eval("!document.querySelector('.case-rename-form') && !document.querySelector('.case-name').hidden")
    assert page.eval("!!document.querySelector('.case-view')"), "Escape in the form closed the case page"
    page.eval("window.__FAKE__.replies.RenameCase = {__error: '案件路径与名称必填'}; true")
    page.click_text(".case-view button", "重命名")
    fill(page, ".case-rename-form input", XSS + LONG)
    page.eval("document.querySelector('.case-rename-form').requestSubmit(); true")
    page.wait("document.querySelector('.case-rename-form .form-error').textContent.includes('案件路径与名称必填')")
    page.eval("window.__FAKE__.replies.RenameCase = null; document.querySelector('.case-rename-form').requestSubmit(); true")
    page.wait("!document.querySelector('.case-rename-form')")
    assert page.calls("RenameCase")[-1] == [ROOT, XSS + LONG]
    assert page.eval("document.querySelector('.case-view-title').textContent") == XSS + LONG
    name = page.eval("(() => { const e = document.querySelector('.case-name');"
                     " return [e.textContent, e.title, getComputedStyle(e).textOverflow]; })()")
    assert name == [XSS + LONG, XSS + LONG, "ellipsis"], name
    page.screenshot("casework-renamed-1024x700.png")
    page.assert_quiet()
    page.close()


@case
def the_material_folder_opens_and_a_running_search_can_be_cancelled():
    page = case_page(dict(CASE, SearchCaseMaterials={"__delayMs": 1500, "value": {"results": []}}))
    case_section(page, "materials")
    page.click_text(".case-view button", "在文件管理器中显示")
    page.wait("window.__count('RevealCasePath') === 1")
    assert page.calls("CaseMaterialsPath") == [[ROOT]] and page.calls("RevealCasePath") == [[ROOT, "案件材料"]]
    page.eval("document.querySelector('.case-search input').value = '违约金'; "
              "document.querySelector('form.case-search').requestSubmit(); true")
    page.wait("!document.querySelector('.case-search-cancel').hidden")
    page.click_text(".case-search button", "取消检索")
    page.wait("window.__count('CancelCaseSearch') === 1")
    assert page.calls("CancelCaseSearch") == [[ROOT]]
    page.wait("document.querySelector('.case-search-cancel').hidden")
    # A folder that cannot be used safely is said so, and nothing is revealed.
    page.eval("window.__FAKE__.replies.CaseMaterialsPath = {__error: '案件材料目录不可安全使用'}; true")
    page.click_text(".case-view button", "在文件管理器中显示")
    page.wait("[...document.querySelectorAll('.notice-line')].some(n => n.textContent.includes('案件材料目录不可安全使用'))")
    assert page.eval("window.__count('RevealCasePath')") == 1
    page.assert_quiet()
    page.close()


CONFLICT = {"expectedCaseId": "case-" + "a" * 32, "fingerprint": "case-identity-conflict-" + "b" * 32,
            "existingProjectLabel": XSS, "existingRootStatus": "available", "canMove": True, "canCopy": False,
            "copyBlockedReasonCode": "collaboration_state_present"}
REGISTER = dict(SIGNED_IN, CancelCaseFolderGrant=None,
                PickExistingCaseFolderGrant={"grantId": "g-2", "displayPath": "/home/张律师/旧案", "suggestedName": "旧案",
                                             "expiresAt": "2026-12-27T18:00:00Z", "purpose": "claim_existing_case"},
                RegisterExistingCaseFolderWithGrant={"kind": "identity_conflict",
                                                     "inspection": {"status": "duplicate", "conflict": CONFLICT}},
                ResolveCaseIdentityConflict={"action": "moved", "tab": TABS[0]})


def conflict_dialog(replies):
    page = signed_in_page(replies)
    page.click_text(".case-buttons button", "登记已有案件文件夹")
    page.wait("document.querySelector('.dialog form.case-form')")
    page.eval("document.querySelector('.dialog form').requestSubmit(); true")
    page.wait("[...document.querySelectorAll('.dialog button')].some(b => b.textContent === '重新检查')")
    return page


@case
def a_second_look_at_an_identity_conflict_decides_on_what_the_program_found_now():
    again = dict(CONFLICT, fingerprint="case-identity-conflict-" + "c" * 32, canCopy=True, pendingAction="copy",
                 copyBlockedReasonCode="")
    page = conflict_dialog(dict(REGISTER, InspectCaseIdentityConflict={"status": "duplicate", "conflict": again}))
    shown = text_of(page, ".dialog")
    assert XSS in shown and "该文件夹带有协作数据，暂不能作为副本登记" in shown, shown
    page.click_text(".dialog button", "重新检查")
    page.wait("document.querySelector('.conflict-pending')")
    assert page.calls("InspectCaseIdentityConflict") == [[{"name": "旧案", "grantId": "g-2"}]]
    assert "上次的处理尚未完成：作为副本登记" in text_of(page, ".dialog") or "上次的处理尚未完成" in text_of(page, ".dialog")
    page.click_text(".dialog button", "这是移动后的同一案件")
    page.wait("window.__count('ResolveCaseIdentityConflict') === 1 && !document.querySelector('.dialog')")
    assert page.calls("ResolveCaseIdentityConflict")[0][0]["fingerprint"] == again["fingerprint"]
    page.assert_quiet()
    page.close()
    # (the inspection's answer, what the dialog says)
    for reply, said in (({"status": "ready"}, "已没有案件身份冲突"), ({"__error": "案件身份处理记录损坏；为避免串案，已停止处理"}, "已停止处理"),
                        ({"__error": ENGLISH}, "没有访问权限")):
        page = conflict_dialog(dict(REGISTER, InspectCaseIdentityConflict=reply))
        page.click_text(".dialog button", "重新检查")
        page.wait("document.querySelector('.dialog').innerText.includes(%s)" % json.dumps(said))
        assert_chinese(text_of(page, ".dialog"), said)
        if reply.get("status") == "ready":
            page.eval("window.__FAKE__.replies.RegisterExistingCaseFolderWithGrant = {kind: 'opened', tab: %s}; true"
                      % json.dumps(TABS[0]))
            page.click_text(".dialog button", "登记已有案件文件夹")
            page.wait("!document.querySelector('.dialog')")
            assert page.calls("RegisterExistingCaseFolderWithGrant")[-1] == ["旧案", "g-2"]
        page.assert_quiet()
        page.close()


NEW_TREE = [TREE[0]]
FIRST = dict(SIGNED_IN, NeedsOnboarding=True, ListProjectTree=NEW_TREE, ConnectKey="", SetDefaultModel=None,
             PickCaseParentFolderGrant=None,
             Settings={"defaultModel": "nokey", "providers": [
                 {"name": "fake", "added": True, "configured": True, "models": ["m-fake"]},
                 {"name": XSS, "added": True, "configured": True, "models": [LONG]},
                 {"name": "nokey", "added": True, "configured": False, "models": ["m"]}]})


@case
def a_new_lawyer_is_led_to_a_first_case_and_a_model():
    page = signed_in_page(FIRST, width=1024, height=700)
    page.wait("document.querySelector('.first-run-step')")
    guide = text_of(page, ".first-run")
    for shown in ("首次使用向导", "登录事务所账号", "已完成", "建立第一个案件", "选择模型", "DeepSeek"):
        assert shown in guide, shown
    # Only models with a key are offered.
    options = page.eval("[...document.querySelectorAll('.first-run select option')].map(o => o.value)")
    assert options == ["fake/m-fake", XSS + "/" + LONG], options
    page.screenshot("casework-first-run-1024x700.png")
    page.size(1920, 1080)
    page.settle()
    page.screenshot("casework-first-run-1920x1080.png")
    # The composer stays usable beneath the guide.
    assert page.eval("(() => { const r = document.querySelector('.composer textarea').getBoundingClientRect();"
                     " return r.bottom <= innerHeight && r.height > 0; })()")
    # A message sent before a model is connected: her text waits in the composer, and she is
    # told, in Chinese, to connect a model and where.
    page.eval("window.__FAKE__.replies.SubmitToTab = {__error: 'tab child ended at start: provider \"deepseek-flash\": "
              "missing env DEEPSEEK_API_KEY — 请把 DEEPSEEK_API_KEY=<密钥> 写入凭据文件 ~/.vusk/.env'}; true")
    fill(page, ".composer textarea", "你好")
    page.click_text(".composer button", "发送")
    page.wait("[...document.querySelectorAll('.notice-line')].some(n => n.textContent.includes('还没有连接模型'))")
    notice = page.eval("[...document.querySelectorAll('.notice-line')].map(n => n.textContent).join(' ')")
    assert "选择模型" in notice and "程序内部错误" not in notice and "DEEPSEEK_API_KEY" not in notice, notice
    assert page.eval("document.querySelector('.composer textarea').value") == "你好"
    assert "你好" not in text_of(page, ".chat .log"), "an unsent line stays in the conversation"
    page.screenshot("casework-first-run-no-model.png")
    page.click_text(".first-run button", "新建案件")
    page.wait("window.__count('PickCaseParentFolderGrant') === 1")
    # A key the provider refuses is said so in Chinese; an empty one is not sent.
    page.eval("document.querySelector('.first-run-key').requestSubmit(); true")
    assert "请输入密钥" in text_of(page, ".first-run-model-error") and page.eval("window.__count('ConnectKey')") == 0
    page.eval("window.__FAKE__.replies.ConnectKey = {__error: 'key refused: balance: status 401: denied'}; true")
    fill(page, ".first-run-key input", "sk-wrong")
    page.eval("document.querySelector('.first-run-key').requestSubmit(); true")
    page.wait("document.querySelector('.first-run-model-error').textContent.includes('密钥未通过服务商核验')")
    assert page.calls("ConnectKey") == [["sk-wrong"]]
    assert_chinese(text_of(page, ".first-run"), "refused key")
    # A provider out of reach is not a refused key.
    page.eval("window.__FAKE__.replies.ConnectKey = {__error: 'provider unreachable: connection refused'}; true")
    fill(page, ".first-run-key input", "sk-right")
    page.eval("document.querySelector('.first-run-key').requestSubmit(); true")
    page.wait("document.querySelector('.first-run-model-error').textContent.includes('无法连接 DeepSeek')")
    assert "未通过" not in text_of(page, ".first-run-model-error")
    page.eval("window.__FAKE__.replies.SetDefaultModel = {__error: 'model fake/m-fake has no key'}; true")
    page.eval("document.querySelector('.first-run-choice').requestSubmit(); true")
    page.wait("document.querySelector('.first-run-model-error').textContent !== ''")
    assert_chinese(text_of(page, ".first-run-model-error"), "model refused")
    page.eval("window.__FAKE__.replies.SetDefaultModel = null; true")
    page.eval("document.querySelector('.first-run-choice').requestSubmit(); true")
    page.wait("window.__count('SetDefaultModel') === 2")
    assert page.calls("SetDefaultModel")[-1] == ["fake/m-fake"]
    # The program now has both: the guide says so and can be closed.
    page.eval("window.__FAKE__.replies.ListProjectTree = %s; window.__FAKE__.replies.Settings.defaultModel = 'fake/m-fake'; true"
              % json.dumps(TREE))
    page.emit("project-tree:changed")
    page.wait("document.querySelector('.first-run-finished')")
    page.click_text(".first-run button", "关闭")
    assert page.eval("document.querySelector('.first-run').hidden")
    page.assert_quiet()
    page.close()


@case
def a_key_connected_first_offers_its_model_at_once_and_still_leads_to_the_first_case():
    no_model = "tab child ended at start: provider \"deepseek-flash\": missing env DEEPSEEK_API_KEY"
    page = signed_in_page(dict(FIRST, ModelsForTab=[], SubmitToTab={"__error": no_model}), width=1024, height=700)
    page.wait("document.querySelector('.first-run-step')")
    fill(page, ".composer textarea", "请帮我看一下这份借款合同")
    page.click_text(".composer button", "发送")
    page.wait("document.querySelector('.notice-line')")
    notice = text_of(page, ".notices")
    assert "首次使用向导" in notice and "设置 › 模型服务商与密钥" in notice, notice
    # Connected: the program needs nothing more, the composer offers the model, the hint goes;
    # the guide still leads to the first case.
    page.eval("""window.__FAKE__.replies.NeedsOnboarding = false;
        window.__FAKE__.replies.ModelsForTab = [{ref: 'deepseek-flash/deepseek-v4-flash', label: 'DeepSeek / deepseek-v4-flash',
          current: true}]; window.__FAKE__.replies.Settings.defaultModel = 'fake/m-fake'; true""")
    fill(page, ".first-run-key input", "sk-right")
    page.eval("document.querySelector('.first-run-key').requestSubmit(); true")
    page.wait("window.__count('ConnectKey') === 1")
    page.wait("[...document.querySelectorAll('.toolbar select option')].some(o => o.textContent.includes('deepseek-v4-flash'))")
    page.wait("!document.querySelector('.notice-line')")
    page.wait("document.querySelector('.first-run-step.done') && text_of_steps()".replace(
        "text_of_steps()", "document.querySelector('.first-run').innerText.includes('建立第一个案件')"))
    assert not page.eval("document.querySelector('.first-run').hidden")
    assert page.eval("[...document.querySelectorAll('.first-run-step')].filter(s => !s.classList.contains('done')).length") == 1
    page.screenshot("casework-first-run-connected-1024x700.png")
    # Put aside, the hint names only the settings' section.
    page.click_text(".first-run button", "稍后再说")
    page.click_text(".composer button", "发送")
    page.wait("window.__count('SubmitToTab') === 2 && document.querySelector('.notice-line')")
    notice = text_of(page, ".notices")
    assert "首次使用向导" not in notice and "设置 › 模型服务商与密钥" in notice, notice
    page.assert_quiet()
    page.close()


@case
def the_guide_stays_away_when_nothing_is_missing_or_the_check_fails():
    # (the replies, why the guide stays hidden)
    for replies, why in ((dict(FIRST, NeedsOnboarding=False), "a key is stored"),
                         ({k: v for k, v in FIRST.items() if k != "NeedsOnboarding"}, "a build without the check"),
                         (dict(FIRST, NeedsOnboarding={"__error": ENGLISH}), "the check failed"),
                         (dict(FIRST, ListProjectTree=TREE, Settings=dict(FIRST["Settings"], defaultModel="fake/m-fake")),
                          "a case and a model are there"),
                         (dict(FIRST, ListProjectTree=TREE, Settings=dict(FIRST["Settings"], defaultModel="fake")),
                          "a case and a model named by its provider entry alone"),
                         (dict(FIRST, ListProjectTree=TREE, Settings=dict(FIRST["Settings"], defaultModel=LONG)),
                          "a case and a model named by its own name alone")):
        page = signed_in_page(replies)
        page.settle()
        page.settle()
        assert page.eval("document.querySelector('.first-run').hidden"), why
        page.assert_quiet()
        page.close()
    # Put aside, it stays away for the run, also after the settings page was closed.
    page = signed_in_page(FIRST)
    page.wait("document.querySelector('.first-run-step')")
    page.click_text(".first-run button", "稍后再说")
    page.emit("project-tree:changed")
    page.settle()
    assert page.eval("document.querySelector('.first-run').hidden")
    # While the program reads the settings the guide says so.
    page.close()
    page = signed_in_page(dict(FIRST, Settings={"__delayMs": 1500, "value": FIRST["Settings"]}))
    page.wait("document.querySelector('.first-run').textContent.includes('正在读取首次使用的设置')")
    page.wait("document.querySelector('.first-run-step')")
    page.assert_quiet()
    page.close()


PARTIES = [
    {"name": "周丽华", "roles": ["原告", "卖方"], "group": "party", "review": False, "variants": ["周丽"]},
    {"name": "杭州恒通建材有限公司", "roles": ["被告"], "group": "party", "review": False},
    {"name": "周明华", "roles": ["原告"], "group": "party", "review": True, "similarTo": "周丽华"},
    {"name": LONG, "roles": ["第三人"], "group": "party", "review": True},
    {"name": "李志强", "roles": ["委托诉讼代理人"], "group": "agent", "review": False},
    {"name": "黄美玲", "roles": ["证人"], "group": "witness", "review": False},
]


@case
def the_parties_are_listed_once_with_agents_apart_and_a_misread_confirmed_in_one_click():
    page = signed_in_page(dict(CASE, ListCaseParties=PARTIES,
                               ConfirmCasePartyName=[p for p in PARTIES if p["name"] != "周明华"]))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelectorAll('.case-party').length === 6")
    case_section(page, "overview")
    shown = text_of(page, ".case-parties")
    for want in ("周丽华 · 原告、卖方", "周明华 · 原告需复核 可能与“周丽华”为同一当事人（识别差异）",
                 "第三人需复核 仅见于一份扫描件的识别文字，请核对原件", "代理人", "李志强 · 委托诉讼代理人",
                 "证人", "黄美玲 · 证人"):
        assert want in shown, (want, shown)
    # The parties first, then each group under its heading.
    assert shown.index("周明华") < shown.index("代理人") < shown.index("李志强") < shown.index("证人"), shown
    assert_chinese(shown, "the parties")
    for w, hh in ((1024, 700), (800, 600)):
        page.size(w, hh)
        page.settle()
        page.screenshot("casework-parties-%dx%d.png" % (w, hh))
    page.click_text(".case-party-confirm", "是同一当事人")
    page.wait("document.querySelectorAll('.case-party').length === 5")
    assert page.calls("ConfirmCasePartyName") == [[ROOT, "周明华", "周丽华"]]
    assert "周明华" not in text_of(page, ".case-parties")
    page.assert_quiet()
    page.close()


run()
