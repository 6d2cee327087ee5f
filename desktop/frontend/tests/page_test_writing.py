"""The case page as a view of its own (its navigation, its repair action) and its writing panel:
a document request prepared from a redacted case, armed for the case's conversation and sent
from the composer exactly as armed; an edited request refused, with the way back; a template
whose redaction changed meanwhile stops the panel; against the scripted bridge.

usage: page_test_writing.py CHROMIUM DIST OUT
"""
import copy
import json

from page_case_page import CASE_PAGE, ROOT
from page_cases import XSS, case, case_section, run, signed_in_page
from page_fixtures import TABS, TREE

DIGEST = "ab" * 32
LONG = "北京某某科技有限公司诉上海某某房地产开发有限公司房屋租赁合同纠纷一案" * 3
# The redacted bundle as the program gives it; a line end of another editor inside, which a text
# box would rewrite.
BUNDLE = ("===== 民事起诉状.md =====\n原告当事人甲诉被告当事人乙借款合同纠纷。\r\n被告当事人乙于 2025 年 3 月借款人民币伍万元。\n\n"
          "===== 借条.md =====\n今借到当事人甲人民币伍万元整。" + XSS)
TEMPLATE = {"id": "user-" + "b" * 32, "name": "答辩状（本所格式）", "description": "", "category": "custom",
            "content": "答辩人：{{答辩人}}", "fields": [], "sourceOriginalName": "答辩状.md",
            "sourceStoredName": "user-" + "b" * 32 + ".source.md", "sourceSha256": "c" * 64, "sourceType": "md",
            "hasSourceDocument": False, "createdAt": "2026-12-20T10:00:00+08:00", "updatedAt": "2026-12-20T10:00:00+08:00"}
PREPARED_TEMPLATE = {"templateId": TEMPLATE["id"], "name": "我的自定义模板", "content": "答辩人：{{模板字段1}}\n答辩意见：",
                     "fields": [{"id": "模板字段1", "label": "模板字段1", "type": "textarea", "required": False}],
                     "redactionEnabled": True, "redactedCount": 2, "contentSha256": "d" * 64}
LONG_TREE = copy.deepcopy(TREE)
LONG_TREE[1]["label"] = LONG
REDACTED = dict(CASE_PAGE, ListProjectTree=LONG_TREE,
                GetCaseProfile=dict(CASE_PAGE["GetCaseProfile"], displayLabel=LONG),
                GetCaseRedactionSettings={"enabled": True, "policy": "external_client", "revision": 3},
                ListUserDocumentTemplates={"templates": [TEMPLATE], "skippedCount": 0, "truncated": False},
                PrepareUserDocumentTemplateForWriting=PREPARED_TEMPLATE,
                PrepareDocumentWritingRedactedMaterials={"content": BUNDLE, "fileCount": 2, "sha256": DIGEST},
                ArmDocumentWritingSubmission=None, OpenCaseMainConversation=TABS[0], RebuildCaseDomain=CASE_PAGE["GetCaseDomainSnapshot"],
                ContextUsageForTab={"used": 0, "window": 0, "sessionTokens": 0},
                BalanceForTab={"available": False, "display": ""}, EffortForTab={"supported": False, "levels": []})
REFUSED = "文书写作请求已被修改，请回到文书写作面板重新准备"


def writing_page(replies, width=1024, height=700):
    page = signed_in_page(replies, width=width, height=height)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-view .case-writing') && document.querySelector('.writing-redaction').textContent")
    case_section(page, "writing")
    return page


def prepare(page, kind="defence", template="", instructions=""):
    page.eval("""(() => { document.querySelector('.writing-kind').value = %s;
        document.querySelector('.writing-template').value = %s;
        document.querySelector('.writing-instructions').value = %s;
        document.querySelector('.writing-form').requestSubmit(); return true; })()""" % (
        json.dumps(kind), json.dumps(template), json.dumps(instructions)))


def composer(page):
    return page.eval("document.querySelector('.composer textarea').value")


@case
def the_case_page_is_a_view_with_its_sections_in_a_navigation_at_both_sizes():
    page = signed_in_page(REDACTED)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-view .case-profile dd')")
    # In the conversation's place, the tree beside it; one section shows at a time.
    assert page.eval("!!document.querySelector('.workspace > .case-view') && document.querySelector('.workspace > .main').hidden")
    assert page.eval("getComputedStyle(document.querySelector('.sidebar')).display") != "none"
    names = page.eval("[...document.querySelectorAll('.case-nav-item')].map(b => b.textContent)")
    assert names == ["概况", "材料", "任务与期限", "案件梳理", "文书写作", "法律调研", "红队演练", "协作", "动态"], names
    shown = page.eval("[...document.querySelectorAll('.case-section')].filter(s => !s.hidden).map(s => s.dataset.section)")
    assert shown == ["overview"], shown
    assert page.eval("document.querySelector('.case-view-title').textContent") == LONG
    for width, height in ((1024, 700), (1920, 1080)):
        page.size(width, height)
        for section in ("overview", "materials", "tasks", "analysis", "writing"):
            case_section(page, section)
            page.settle()
            # Nothing wider than the window; the long name is cut with its whole text on hover.
            assert page.eval("document.documentElement.scrollWidth <= window.innerWidth"), (section, width)
            assert page.eval("document.querySelector('.case-sections').scrollWidth <= "
                             "document.querySelector('.case-sections').clientWidth + 1"), (section, width)
            assert page.eval("document.querySelector('.case-view').getBoundingClientRect().bottom <= window.innerHeight")
            page.screenshot("case-view-%s-%dx%d.png" % (section, width, height))
    assert page.eval("document.querySelector('.case-view-title').title") == LONG
    # Back to the conversation: it shows again where it was.
    page.click_text(".case-view-head button", "返回会话")
    page.wait("!document.querySelector('.case-view') && !document.querySelector('.workspace > .main').hidden")
    # A topic opened from the tree takes the case page's place too.
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-view')")
    page.eval("document.querySelector('.tree .open-link').click(); true")
    page.wait("!document.querySelector('.case-view') && !document.querySelector('.workspace > .main').hidden")
    page.assert_quiet()
    page.close()


@case
def a_defence_is_written_from_the_redacted_copies_armed_and_sent_exactly_as_armed():
    page = writing_page(REDACTED)
    assert "已开启程序化脱敏" in page.eval("document.querySelector('.writing-redaction').textContent")
    kinds = page.eval("[...document.querySelectorAll('.writing-kind option')].map(o => o.textContent)")
    assert "答辩状" in kinds and page.eval("document.querySelector('.writing-kind').value") == "defence", kinds
    prepare(page, "defence", TEMPLATE["id"], "重点反驳利息过高的主张 " + XSS)
    page.wait("window.__count('ArmDocumentWritingSubmission') === 1 && !document.querySelector('.case-view')")
    methods = [c for c in page.eval("window.__calls.map(c => c.method)") if c in (
        "GetCaseRedactionSettings", "PrepareUserDocumentTemplateForWriting", "PrepareDocumentWritingRedactedMaterials",
        "OpenCaseMainConversation", "ArmDocumentWritingSubmission")]
    # The setting read when the panel opened, then again in the order of a preparation.
    assert methods[-5:] == ["GetCaseRedactionSettings", "PrepareUserDocumentTemplateForWriting",
                            "PrepareDocumentWritingRedactedMaterials", "OpenCaseMainConversation",
                            "ArmDocumentWritingSubmission"], methods
    assert page.calls("PrepareUserDocumentTemplateForWriting") == [[ROOT, TEMPLATE["id"]]]
    tab, root, redaction, digest, prompt, answer = page.calls("ArmDocumentWritingSubmission")[0]
    assert (tab, root, redaction, digest, answer) == (TABS[0]["id"], ROOT, True, DIGEST, None)
    # One heading per part, in order; the bundle verbatim and once; no white space around it.
    heads = [line for line in prompt.split("\n") if line.startswith("#")]
    assert heads == ["# 文书写作任务", "## 文书类型", "## 文书模板", "## 律师的写作要求", "## 案件材料"], heads
    assert prompt.count(BUNDLE) == 1 and prompt == prompt.strip()
    for part in ("一份完整的答辩状", "答辩意见（逐项回应", "我的自定义模板", "答辩人：{{模板字段1}}", "重点反驳利息过高的主张 " + XSS,
                 "2 份材料的脱敏副本", "不要调用任何工具"):
        assert part in prompt, part
    assert "答辩状（本所格式）" not in prompt, "the template's own name went out with redaction on"
    # The case conversation shows, its composer holding the request for the lawyer to read.
    page.wait("document.querySelector('.composer textarea').value.startsWith('# 文书写作任务')")
    assert page.eval("document.querySelector('.composer textarea').selectionStart") == 0
    page.screenshot("writing-armed-1024x700.png")
    note = page.eval("document.querySelector('.armed-note').innerText")
    assert "原样发送" in note and "放弃准备好的请求" in note, note
    page.click_text(".composer-actions button", "发送")
    page.wait("window.__count('SubmitToTab') === 1")
    # Byte for byte as armed: the box's own line ends did not reach the program.
    assert page.calls("SubmitToTab") == [[TABS[0]["id"], prompt]]
    assert composer(page) == ""
    assert page.eval("window.__pwned === undefined") is True
    page.assert_quiet()
    page.close()


WORKFLOW_MARKER = ("<!-- halvane-legal-workflow preset=case-intake case_revision=7 schedule_revision=3 snapshot=%s -->"
                   % DIGEST)
WORKFLOW_PROMPT = WORKFLOW_MARKER + "\n请基于当前案件执行法律工作流。\n\n<case_snapshot_data format=\"json\">\n{}\n</case_snapshot_data>"
WORKFLOW = dict(REDACTED, ListLegalWorkflowPresets=[{"id": "case-intake", "requiresMaterials": False,
                                                     "requiresDeadlines": False, "ready": True}],
                PrepareLegalWorkflowPreset={"runId": "run-1", "presetId": "case-intake", "prompt": WORKFLOW_PROMPT,
                                            "snapshotSha256": DIGEST, "caseRevision": 7, "sourceScheduleRevision": 3,
                                            "domainRevision": 1, "preparedAt": "2026-12-31T04:00:00Z"},
                ArmLegalWorkflowSubmission=None)


@case
def a_workflow_request_waits_in_words_and_goes_with_its_marker():
    page = signed_in_page(WORKFLOW)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-view')")
    case_section(page, "tasks")
    page.wait("document.querySelector('.schedule-presets button:not([disabled])')")
    page.click_text(".schedule-presets button", "案件梳理")
    page.wait("window.__count('ArmLegalWorkflowSubmission') === 1 && !document.querySelector('.case-view')")
    assert page.calls("ArmLegalWorkflowSubmission")[0][2]["prompt"] == WORKFLOW_PROMPT
    # The composer holds the request in words; its whole text waits folded, without the marker.
    page.wait("document.querySelector('.composer textarea').value === '法律工作流：案件梳理'")
    box = page.eval("document.querySelector('.composer-box').innerText + document.querySelector('.composer textarea').value")
    folded = page.eval("document.querySelector('.armed-note details .analysis-request-text').textContent")
    assert "null" not in box, box
    for seen in (box, folded):
        assert "halvane" not in seen and "<!--" not in seen and DIGEST not in seen, seen
    assert folded.startswith("请基于当前案件执行法律工作流。"), folded
    assert page.eval("document.querySelector('.armed-note details').open") is False
    page.screenshot("workflow-armed-1024x700.png")
    # An edit goes with the marker, so the program knows it for an edited request and refuses it.
    page.eval("window.__FAKE__.replies.SubmitToTab = {__error: '法律日程工作流请求已被修改，请重新准备'}; true")
    page.eval("(() => { const b = document.querySelector('.composer textarea'); b.value += '，另请列出证据'; return true; })()")
    page.click_text(".composer-actions button", "发送")
    page.wait("window.__count('SubmitToTab') === 1 && !document.querySelector('.armed-note').hidden")
    assert page.calls("SubmitToTab")[0][1] == WORKFLOW_MARKER + "\n法律工作流：案件梳理，另请列出证据", page.calls("SubmitToTab")
    page.wait("document.querySelector('.armed-note').innerText.includes('重新准备')")
    # Sent as prepared: byte for byte as armed; the conversation says it in words.
    page.click_text(".armed-note button", "恢复准备好的请求")
    assert page.eval("document.querySelector('.composer textarea').value") == "法律工作流：案件梳理"
    page.eval("window.__FAKE__.replies.SubmitToTab = null; true")
    page.click_text(".composer-actions button", "发送")
    page.wait("window.__count('SubmitToTab') === 2")
    assert page.calls("SubmitToTab")[1] == [TABS[0]["id"], WORKFLOW_PROMPT]
    page.wait("document.querySelector('.log .analysis-request')")
    log = page.eval("document.querySelector('.log').innerText")
    assert "法律工作流：案件梳理" in log and "halvane" not in log and "<!--" not in log and DIGEST not in log, log
    assert page.eval("document.querySelector('.log .analysis-request details').open") is False
    page.screenshot("workflow-sent-1024x700.png")
    page.close()

    # Read again from the history: the same line, the marker nowhere (the program names the
    # conversation in words too: TopicTitles.AutomaticTitlesAreShortCleanAndNeverTheDefault).
    history = [{"role": "user", "content": WORKFLOW_PROMPT}, {"role": "assistant", "content": "案件概览：借款纠纷。"}]
    page = signed_in_page(dict(WORKFLOW, HistoryForTab=history))
    page.wait("document.querySelector('.log .analysis-request')")
    shown = page.eval("document.body.innerText")
    assert "法律工作流：案件梳理" in shown and "halvane" not in shown and "<!--" not in shown, shown
    page.assert_quiet()
    page.close()


@case
def an_edited_request_is_refused_and_the_composer_shows_the_way_back():
    page = writing_page(dict(REDACTED, SubmitToTab={"__error": REFUSED}))
    prepare(page)
    page.wait("document.querySelector('.composer textarea').value.startsWith('# 文书写作任务')")
    armed = page.calls("ArmDocumentWritingSubmission")[0][4]
    assert "未选用模板" in armed and "（律师没有写额外的要求。）" in armed
    page.eval("""(() => { const box = document.querySelector('.composer textarea');
        box.value = box.value + '\\n另外请加上管辖异议。'; return true; })()""")
    page.click_text(".composer-actions button", "发送")
    page.wait("document.querySelector('.armed-note').innerText.includes('只能原样发送')")
    sent = page.calls("SubmitToTab")[0][1]
    assert sent != armed and sent.endswith("另外请加上管辖异议。")
    # The program's refusal in its words; the typed text is kept; the conversation shows no line
    # for a message that was not sent.
    assert page.eval("document.querySelectorAll('.notice-line').length") == 0
    assert composer(page).endswith("另外请加上管辖异议。")
    assert "管辖异议" not in page.eval("document.querySelector('.log').innerText")
    note = page.eval("document.querySelector('.armed-note').innerText")
    assert REFUSED in note and "只能原样发送" in note and "放弃准备好的请求" in note, note
    page.screenshot("writing-refused-1024x700.png")
    # The prepared request comes back as armed, and is sent as armed.
    page.click_text(".armed-note button", "恢复准备好的请求")
    assert composer(page) == page.eval("(() => { const t = document.createElement('textarea'); t.value = %s; return t.value; })()"
                                       % json.dumps(armed))
    page.eval("window.__FAKE__.replies.SubmitToTab = null; true")
    page.click_text(".composer-actions button", "发送")
    page.wait("window.__count('SubmitToTab') === 2")
    assert page.calls("SubmitToTab")[1] == [TABS[0]["id"], armed]
    page.emit("agent:event", {"kind": "turn_done", "tabId": TABS[0]["id"]})
    # Once it went, a message is an ordinary one again.
    page.eval("document.querySelector('.composer textarea').value = '随便写的'; true")
    page.click_text(".composer-actions button", "发送")
    page.wait("window.__count('SubmitToTab') === 3")
    page.settle()
    assert page.calls("SubmitToTab")[2] == [TABS[0]["id"], "随便写的"]
    assert page.eval("document.querySelector('.armed-note').hidden") is True, "a send after the armed one went is not armed"
    page.assert_quiet()
    page.close()


@case
def another_message_goes_while_the_prepared_request_waits_and_one_click_drops_it():
    page = writing_page(REDACTED)
    prepare(page)
    page.wait("document.querySelector('.composer textarea').value.startsWith('# 文书写作任务')")
    armed = page.calls("ArmDocumentWritingSubmission")[0][4]
    # She clears the box and asks something else first: it goes as her own message.
    page.eval("document.querySelector('.composer textarea').value = '先问一个问题：违约金调减的标准是什么？'; true")
    page.click_text(".composer-actions button", "发送")
    page.wait("window.__count('SubmitToTab') === 1")
    assert page.calls("SubmitToTab") == [[TABS[0]["id"], "先问一个问题：违约金调减的标准是什么？"]]
    assert "违约金调减" in page.eval("document.querySelector('.log').innerText")
    page.emit("agent:event", {"kind": "turn_done", "tabId": TABS[0]["id"]})
    page.wait("document.querySelector('.armed-note').innerText.includes('仍在等待')")
    page.screenshot("writing-waiting-1024x700.png")
    # The prepared request is still there for her, whole.
    page.click_text(".armed-note button", "恢复准备好的请求")
    assert composer(page).startswith("# 文书写作任务") and composer(page).count("## 案件材料") == 1
    # Dropped with one action: the program lets go of it, the box is empty, the note gone.
    page.click_text(".armed-note button", "放弃准备好的请求")
    page.wait("window.__count('DiscardPreparedForTab') === 1")
    assert page.calls("DiscardPreparedForTab") == [[TABS[0]["id"]]]
    page.wait("document.querySelector('.armed-note').hidden")
    assert composer(page) == ""
    assert "已放弃准备好的请求" in page.eval("document.querySelector('.log').innerText")
    # Dropped, it is no longer offered: a refusal of a later send offers no way back to it.
    page.eval("window.__FAKE__.replies.SubmitToTab = {__error: '模型服务暂时不可用'}; true")
    page.eval("document.querySelector('.composer textarea').value = %s; true" % json.dumps(armed))
    page.click_text(".composer-actions button", "发送")
    page.wait("window.__count('SubmitToTab') === 2")
    page.settle()
    assert page.eval("document.querySelector('.armed-note').hidden") is True
    page.assert_quiet()
    page.close()


@case
def the_way_back_opens_the_writing_panel_of_the_case():
    page = writing_page(dict(REDACTED, SubmitToTab={"__error": "案件材料快照已变化，请重新从文书写作面板准备本次写作"}))
    prepare(page)
    page.wait("document.querySelector('.composer textarea').value.startsWith('# 文书写作任务')")
    page.click_text(".composer-actions button", "发送")
    page.wait("!document.querySelector('.armed-note').hidden")
    page.click_text(".armed-note button", "回到文书写作重新准备")
    page.wait("document.querySelector('.case-view') && !document.querySelector('.case-section-writing').hidden")
    assert page.eval("document.querySelector('.case-view-title').textContent") == LONG
    page.assert_quiet()
    page.close()


@case
def what_stays_in_clear_is_named_before_it_goes_with_one_action_to_redact_it_too():
    notice = "以下识别项未脱敏，将发送给模型：案号 （2022）京0105民初6789号"
    told = {"content": BUNDLE, "fileCount": 2, "sha256": DIGEST, "leftInClear": ["案号 （2022）京0105民初6789号"],
            "leftInClearNotice": notice}
    clean = {"content": BUNDLE, "fileCount": 2, "sha256": DIGEST, "leftInClear": []}
    # (her choice, the second preparation, the case-number switch set, her answer as the program
    # gets it: none once nothing stays in clear, else the very notice she saw)
    for choice, again, switched, answer in (("一并脱敏", clean, [[ROOT, True]], None),
                                            ("仍按原文发送", told, [], {"answer": "send", "notice": notice})):
        page = writing_page(dict(REDACTED, PrepareDocumentWritingRedactedMaterials={"__sequence": [told, again]},
            SetCaseRedactionCaseNumbers={"enabled": True, "policy": "external_client", "revision": 4, "redactCaseNumbers": True}))
        prepare(page)
        page.wait("!document.querySelector('.writing-left-in-clear').hidden")
        assert page.eval("document.querySelector('.writing-left-in-clear').textContent") == notice + "一并脱敏仍按原文发送"
        # Nothing is armed or put in the composer before she chose.
        assert page.eval("window.__count('ArmDocumentWritingSubmission')") == 0
        if choice == "一并脱敏":
            page.settle()
            page.eval("document.querySelector('.writing-left-in-clear').scrollIntoView(); true")
            page.screenshot("writing-left-in-clear.png")
        page.click_text(".writing-left-in-clear button", choice)
        page.wait("window.__count('ArmDocumentWritingSubmission') === 1")
        assert page.calls("SetCaseRedactionCaseNumbers") == switched, choice
        assert page.eval("window.__count('PrepareDocumentWritingRedactedMaterials')") == 2, choice
        assert page.calls("ArmDocumentWritingSubmission")[0][5] == answer, choice
        page.close()


@case
def without_redaction_the_request_names_the_case_folder_and_arms_no_digest():
    page = writing_page(dict(REDACTED, GetCaseRedactionSettings={"enabled": False, "revision": 1},
                             PrepareUserDocumentTemplateForWriting=dict(PREPARED_TEMPLATE, redactionEnabled=False,
                                                                        name="答辩状（本所格式）")))
    assert "未开启程序化脱敏" in page.eval("document.querySelector('.writing-redaction').textContent")
    prepare(page, "lawyerLetter", TEMPLATE["id"], "")
    page.wait("window.__count('ArmDocumentWritingSubmission') === 1")
    assert page.eval("window.__count('PrepareDocumentWritingRedactedMaterials')") == 0
    tab, root, redaction, digest, prompt, answer = page.calls("ArmDocumentWritingSubmission")[0]
    assert (redaction, digest, answer) == (False, "", None)
    assert "一份完整的律师函" in prompt and "案件材料/解析结果" in prompt and "答辩状（本所格式）" in prompt
    assert BUNDLE not in prompt
    page.assert_quiet()
    page.close()


@case
def each_failure_stops_the_panel_in_chinese_and_arms_nothing():
    # (what fails or answers wrongly, its reply, the text the panel shows)
    table = [
        ("PrepareUserDocumentTemplateForWriting", dict(PREPARED_TEMPLATE, redactionEnabled=False), "脱敏设置刚刚发生变化"),
        ("PrepareDocumentWritingRedactedMaterials", {"__error": "尚未生成可用于写作的脱敏副本"}, "尚未生成可用于写作的脱敏副本"),
        ("PrepareDocumentWritingRedactedMaterials", {"content": "", "fileCount": 0, "sha256": "x"}, "无法识别"),
        ("ArmDocumentWritingSubmission", {"__error": "程序化脱敏设置已变化，请重新准备写作"}, "程序化脱敏设置已变化"),
        ("OpenCaseMainConversation", {"__error": "opendir: permission denied"}, "没有访问权限"),
    ]
    for method, reply, shown in table:
        page = writing_page(dict(REDACTED, **{method: reply}))
        prepare(page, "defence", TEMPLATE["id"])
        page.wait("document.querySelector('.writing-error').textContent !== ''")
        got = page.eval("document.querySelector('.writing-error').textContent")
        assert shown in got, (method, got)
        for english in ("permission", "denied", "Error", "undefined"):
            assert english not in got, (method, got)
        if method != "ArmDocumentWritingSubmission":
            assert page.eval("window.__count('ArmDocumentWritingSubmission')") == 0, method
        assert page.eval("!!document.querySelector('.case-view')") and composer(page) == "", method
        page.assert_quiet()
        page.close()


@case
def the_case_record_is_rebuilt_only_after_a_yes():
    page = writing_page(REDACTED)
    case_section(page, "overview")
    page.click_text(".case-view button", "重建案件数据")
    page.wait("document.querySelector('.confirm-text')")
    assert "已保存的分析结果不受影响" in page.eval("document.querySelector('.confirm-text').textContent")
    page.click_text(".dialog button", "取消")
    page.settle()
    assert page.eval("window.__count('RebuildCaseDomain')") == 0
    page.click_text(".case-view button", "重建案件数据")
    page.wait("document.querySelector('.confirm-text')")
    page.click_text(".dialog button", "重建案件数据")
    page.wait("document.querySelector('.case-repaired')")
    assert page.calls("RebuildCaseDomain") == [[ROOT]]
    page.eval("window.__FAKE__.replies.RebuildCaseDomain = {__error: '本机案件当前不可用'}; true")
    page.click_text(".case-view button", "重建案件数据")
    page.wait("document.querySelector('.confirm-text')")
    page.click_text(".dialog button", "重建案件数据")
    page.wait("[...document.querySelectorAll('.notice-line')].some(n => n.textContent.includes('案件数据没有重建'))")
    page.assert_quiet()
    page.close()


run()
