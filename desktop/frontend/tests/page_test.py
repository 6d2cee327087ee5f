"""Checks the desktop page in headless Chromium against a scripted bridge: each case plays
replies and window events and reads what the page did. Screenshots go to OUT. Exit 0 when every
case holds, 1 otherwise, 77 when there is no Chromium.

usage: page_test.py CHROMIUM DIST OUT
"""
import json
import time

from page_harness import Page, base, dist, logins, notification_pages, notification_requests, out, shutdown  # noqa: F401

from page_fixtures import HISTORY, SIGNED_IN, TABS, TREE  # noqa: E402,F401
from page_cases import XSS, case, case_page_text, case_section, run, signed_in_page  # noqa: E402,F401


@case
def start_restores_then_syncs_the_stored_sign_in():
    page = signed_in_page()
    methods = page.eval("window.__calls.map(c => c.method)")
    assert methods.index("RestoreGatewayToken") < methods.index("SyncGatewayToken"), methods
    assert page.calls("SyncGatewayToken") == [["tok-stored"]]
    assert "1.4.0" in page.eval("document.querySelector('header').textContent")
    assert page.calls("HistoryForTab") == [["t1"]], page.calls("HistoryForTab")
    assert "null" not in page.eval("document.body.innerText")
    page.screenshot("page-1000x700.png")
    page.size(600, 500)
    page.settle()
    page.screenshot("page-600x500.png")
    page.close()


@case
def a_narrow_window_keeps_the_conversation_and_the_composer_usable():
    # 320 pixels (a zoomed window): the case list goes above the conversation, the composer
    # stays on screen and wide enough to type in, and only the tab strip scrolls sideways.
    long_name = "北京市朝阳区人民法院（2026）京0105民初第12345号房屋租赁合同纠纷" * 3
    replies = dict(SIGNED_IN, ListTabs=[dict(TABS[0], topicTitle=long_name), TABS[1]])
    page = Page(replies, width=320, height=640)
    page.wait("document.querySelector('.md')")
    page.emit("agent:event", {"kind": "approval_request", "tabId": "t1",
                              "approval": {"id": "a", "tool": "bash", "subject": "rm -rf " + long_name}})
    page.settle()
    page.screenshot("page-320x640.png")
    box = page.eval("JSON.parse(JSON.stringify(document.querySelector('.composer textarea').getBoundingClientRect()))")
    assert box["bottom"] <= 640 and box["width"] >= 200, box
    log = page.eval("document.querySelector('.log').getBoundingClientRect().height")
    assert log >= 100, log
    outside = page.eval("""[...document.querySelectorAll('body *')].filter(e => e.getBoundingClientRect().right > innerWidth + 1
        && !e.closest('.tab-strip') && e.getClientRects().length).map(e => e.tagName + '.' + e.className)""")
    assert outside == [], outside
    page.close()


@case
def without_a_token_the_form_signs_in_with_the_identity_service():
    replies = dict(SIGNED_IN, RestoreGatewayToken="")
    page = Page(replies, auth_url=base + "/identity/")
    page.wait("document.querySelector('form.signin')")
    assert page.calls("SyncGatewayToken") == []
    page.screenshot("signin-1000x700.png")

    def submit(account, password):
        page.eval("""(() => { const f = document.querySelector('form.signin');
            f.account.value = %s; f.password.value = %s; f.requestSubmit(); return true; })()"""
                  % (json.dumps(account), json.dumps(password)))

    submit("张律师", "错误")
    page.wait("document.querySelector('.form-error').textContent.includes('账号或密码错误')")
    assert page.calls("SyncGatewayToken") == []
    submit("张律师", "正确的密码")
    page.wait("window.__count('SyncGatewayToken') === 1 && document.querySelector('.workspace')")
    assert page.calls("SyncGatewayToken") == [["tok-from-form"]]
    assert logins[-1] == {"account": "张律师", "password": "正确的密码"}, logins
    page.close()


@case
def the_password_never_goes_over_plain_http_to_another_machine():
    for address, shown in (("http://auth.example.com", "必须使用 HTTPS"), ("not a url", "地址无效"),
                           ("https://user:pw@auth.example.com", "必须使用 HTTPS")):
        page = Page(dict(SIGNED_IN, RestoreGatewayToken=""), auth_url=address)
        page.wait("document.querySelector('form.signin')")
        page.eval("""(() => { const f = document.querySelector('form.signin');
            f.account.value = 'a'; f.password.value = 'b'; f.requestSubmit(); return true; })()""")
        page.wait("document.querySelector('.form-error').textContent.includes(%s)" % json.dumps(shown))
        assert page.eval("performance.getEntriesByType('resource').some(e => e.name.includes('/api/auth/'))") is False
        page.close()


@case
def sign_out_hands_the_program_an_empty_token():
    page = signed_in_page()
    # The program waits for the conversations to save: the lawyer is told so meanwhile.
    page.eval("window.__FAKE__.replies.SyncGatewayToken = {__delayMs: 1500, value: null}; true")
    page.click_text("header button", "退出登录")
    page.wait("document.body.innerText.includes('正在退出登录，等待会话保存…')")
    page.wait("document.querySelector('form.signin')")
    assert "正在退出登录" not in page.eval("document.body.innerText")
    assert page.calls("SyncGatewayToken") == [["tok-stored"], [""]]
    page.close()


@case
def deltas_render_one_answer_in_order_and_other_tabs_stay_out():
    page = signed_in_page()
    page.emit("agent:event", {"kind": "turn_started", "tabId": "t1"})
    expected = ""
    for i in range(200):
        piece = "第%d段 " % i
        expected += piece
        page.emit("agent:event", {"kind": "text", "text": piece, "tabId": "t1"})
        if i % 50 == 0:
            page.emit("agent:event", {"kind": "text", "text": "别的标签页", "tabId": "t2"})
            page.emit("agent:event", {"kind": "notice", "text": "别的标签页的通知", "tabId": "t2"})
    page.emit("agent:event", {"kind": "turn_done", "tabId": "t1",
                              "deliverables": [{"path": "案件材料/起诉状.docx", "tool": "write_docx"}]})
    page.settle()
    assert "本轮生成的文件：案件材料/起诉状.docx" in page.eval("document.querySelector('.log').textContent")
    answers = page.eval("[...document.querySelectorAll('.msg.assistant .md')].map(e => e.textContent.trim())")
    assert len(answers) == 3, answers  # two from the history, one streamed
    assert answers[-1] == expected.strip(), answers[-1][:200]
    assert "别的标签页" not in page.eval("document.querySelector('.log').textContent")
    page.close()


@case
def the_missing_key_notice_reads_in_chinese_and_other_notices_as_they_are():
    page = signed_in_page()
    page.emit("agent:event", {"kind": "notice", "tabId": "t1", "level": "info",
                              "text": 'model "deepseek-chat" is selected but its API key DEEPSEEK_API_KEY is not set'
                                      " — requests will fail until you set it"})
    page.emit("agent:event", {"kind": "notice", "tabId": "t1", "text": "已恢复上次的会话"})
    page.settle()
    notices = page.eval("[...document.querySelectorAll('.msg.notice')].map(e => e.textContent)")
    assert "已选用模型 deepseek-chat，但还没有填写它的密钥：请在“设置”中填写密钥，否则无法发送请求" in notices, notices
    assert "已恢复上次的会话" in notices, notices
    assert not any("requests will fail" in n for n in notices), notices
    # The engine's notices of a withdrawn prompt, of a shortened output and of an empty answer
    # asked for again, without the inner id or the provider's internals.
    for raw, shown in (("approval request ap-7 withdrawn: context canceled", "许可请求已撤回：已停止"),
                       ("empty final answer blocked: deepseek returned no visible answer text (finish=stop, "
                        "reasoning=0 chars); retrying", "模型这次没有给出回答，正在请它重新回答…"),
                       ("question q-2 withdrawn: session closed", "提问已撤回：程序未能完成操作：程序内部错误"),
                       ("tool output truncated: 26179 of 58947 bytes elided; full output saved to /c/输出.txt",
                        "工具输出过长，已省略 26179 字节（共 58947 字节）；完整输出已保存到 /c/输出.txt"),
                       ("tool output truncated: 10 of 20 bytes elided", "工具输出过长，已省略 10 字节（共 20 字节）")):
        page.emit("agent:event", {"kind": "notice", "tabId": "t1", "text": raw})
        page.settle()
        notices = page.eval("[...document.querySelectorAll('.msg.notice')].map(e => e.textContent)")
        assert notices[-1] == shown, (raw, notices[-1])
    page.close()


@case
def a_send_that_fails_keeps_her_text_and_says_its_cause_in_chinese():
    # The C library's words on a Chinese desktop (zh_CN) and in English, behind the program's
    # English steps, paths and temporary names; a conversation that could not start says why.
    rows = [
        ("保存交付文件：create tmp for /cases/合同纠纷/只读/律师函.pdf: open /cases/合同纠纷/只读/.atomic-3658355640.tmp: "
         "只读文件系统", "保存交付文件：该文件夹只读"),
        ("write desktop-topic-title-sources.json at write_temp (published=false durable=false): "
         "write .desktop-topic-title-sources.json.tmp-de5058: 设备上没有空间", "无法保存：磁盘空间不足"),
        ("the conversation could not be saved before the request: write /home/u/.vusk/projects/a/.branch.b.tmp: "
         "no space left on device", "无法保存：磁盘空间不足"),
        ("filesystem error: cannot create directories: 超出磁盘限额 [/home/u/.vusk/projects/a]", "无法保存：磁盘空间不足"),
        ("create tmp for /x/y.pdf: open /x/.atomic-1.tmp: read-only file system", "无法保存：该文件夹只读"),
        ("open /home/u/.vusk/a.json: 权限不够", "程序未能完成操作：没有访问权限"),
        ("tab could not start: config /home/u/.vusk/config.toml: line 10, column 9: Error while parsing table "
         "header: expected ']'", "配置文件 config.toml 第 10 行有误"),
        ("session runtime missing: vusk binary not found", "找不到会话程序：本程序旁边缺少 vusk-runtime/vusk"),
        ("session runtime missing: bundled vusk runtime is unavailable", "会话程序 vusk-runtime/vusk 不能安全运行"),
        ("tab could not start: open /home/u/.vusk/projects: 设备上没有空间", "会话未能启动，消息未发送：磁盘空间不足"),
        ("tab child ended at start: write /home/u/.vusk/x.tmp: 设备上没有空间", "会话程序启动后随即退出，消息未发送：无法保存：磁盘空间不足"),
    ]
    page = signed_in_page()
    for raw, shown in rows:
        page.eval("window.__FAKE__.replies.SubmitToTab = {__error: %s}; "
                  "document.querySelectorAll('.notice-line').forEach(n => n.remove()); true" % json.dumps(raw))
        page.eval("""(() => { const i = document.querySelector('.composer textarea'); i.value = '请帮我看一下这份借款合同';
            i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true; })()""")
        page.wait("document.querySelector('.notice-line')")
        notice = page.eval("document.querySelector('.notice-line span').textContent")
        assert notice.startswith("操作失败：" + shown), (raw, notice)
        said = notice.replace("vusk-runtime/vusk", "").replace("./run.sh desktop", "").replace("cmake --install", "")
        said = said.replace("config.toml", "")
        assert not any(c.isascii() and c.isalpha() for c in said) and "/" not in said, (raw, notice)
        assert page.eval("document.querySelector('.composer textarea').value") == "请帮我看一下这份借款合同", raw
        assert "请帮我看一下这份借款合同" not in page.eval("document.querySelector('.log').innerText"), raw
        assert page.eval("document.querySelector('.stop-button').hidden") is True, raw
    page.assert_quiet()
    page.close()


@case
def a_page_loaded_again_mid_answer_shows_it_from_its_first_line_and_exports_it_whole():
    # The web process died while the model wrote: the history gives the answer so far, numbered
    # by the last event it holds; the events of it that also arrive live are not drawn twice.
    head = "# 民事起诉状\n\n原告：钱七\n\n## 诉讼请求\n\n判令被告偿还借款本金人民币50,000元"
    history = HISTORY + [{"role": "user", "content": "请起草民事起诉状"},
                         {"role": "assistant", "content": head, "streaming": True, "seq": 41}]
    tabs = [dict(TABS[0], running=True)] + TABS[1:]
    page = Page(dict(SIGNED_IN, ListTabs=tabs, HistoryForTab={"__delayMs": 500, "value": history},
                     ExportLegalDocument={"path": "/cases/起诉状.docx"}))
    page.wait("window.__count('HistoryForTab') === 1")
    page.emit("agent:event", {"kind": "text", "tabId": "t1", "seq": 40, "text": "元"})
    page.emit("agent:event", {"kind": "text", "tabId": "t1", "seq": 42, "text": "。\n\n## 事实与理由"})
    page.wait("document.querySelectorAll('.msg.assistant .md').length === 3")
    page.emit("agent:event", {"kind": "text", "tabId": "t1", "seq": 43, "text": "\n\n2024年3月1日，被告向原告借款。"})
    page.emit("agent:event", {"kind": "message", "tabId": "t1", "seq": 44})
    page.emit("agent:event", {"kind": "turn_done", "tabId": "t1", "seq": 45})
    page.settle()
    answers = page.eval("[...document.querySelectorAll('.msg.assistant .md')].map(e => e.textContent)")
    assert len(answers) == 3, answers
    whole = head + "。\n\n## 事实与理由\n\n2024年3月1日，被告向原告借款。"
    shown = answers[-1]
    for part in ("民事起诉状", "原告：钱七", "诉讼请求", "50,000元。", "事实与理由", "被告向原告借款。"):
        assert shown.count(part) == 1, (part, shown)
    page.eval("[...document.querySelectorAll('.msg.assistant')].pop().querySelector('button.export[data-format=docx]').click(); true")
    page.wait("window.__count('ExportLegalDocument') === 1")
    assert page.calls("ExportLegalDocument") == [[whole, "docx"]], page.calls("ExportLegalDocument")
    page.close()


@case
def events_during_the_history_read_follow_the_history():
    page = Page(dict(SIGNED_IN, HistoryForTab={"__delayMs": 500, "value": HISTORY}))
    page.wait("window.__count('HistoryForTab') === 1")
    page.emit("agent:event", {"kind": "text", "text": "新的回答", "tabId": "t1"})
    page.emit("agent:event", {"kind": "turn_done", "tabId": "t1"})
    page.wait("document.querySelectorAll('.msg.assistant .md').length === 3")
    answers = page.eval("[...document.querySelectorAll('.msg.assistant .md')].map(e => e.textContent.trim())")
    assert answers[-1] == "新的回答", answers
    page.close()


@case
def a_turn_that_streamed_while_its_tab_was_hidden_is_drawn_whole_once_shown():
    # A case request sent to a tab not yet shown: its first deltas come before the tab does.
    page = signed_in_page()
    page.emit("agent:event", {"kind": "turn_started", "tabId": "t2"})
    for piece in ("<!--", " 标记 -->", "\n\n隐藏时", "到达的回答"):
        page.emit("agent:event", {"kind": "text", "text": piece, "tabId": "t2"})
    page.click_text(".tab-title", "法规检索准备中")
    page.wait("window.__count('HistoryForTab') === 2")
    page.emit("agent:event", {"kind": "text", "text": "，显示后继续", "tabId": "t2"})
    page.emit("agent:event", {"kind": "turn_done", "tabId": "t2"})
    page.settle()
    answers = page.eval("[...document.querySelectorAll('.msg.assistant .md')].map(e => e.textContent.trim())")
    # The first delta too: an answer that began before its tab showed is whole.
    assert answers[-1].startswith("<!-- 标记 -->") and answers[-1].endswith("隐藏时到达的回答，显示后继续"), answers
    assert sum("隐藏时" in a for a in answers) == 1, answers
    page.close()


@case
def tabs_switch_close_and_are_read_again_when_ready():
    page = signed_in_page(dict(SIGNED_IN, CloseTab=None))
    page.click_text(".tab-title", "法规检索准备中")
    page.wait("window.__count('HistoryForTab') === 2")
    assert page.calls("SetActiveTab") == [["t2"]]
    assert page.calls("HistoryForTab")[-1] == ["t2"]
    # The first tab's events no longer reach the view.
    page.emit("agent:event", {"kind": "text", "text": "第一个标签页", "tabId": "t1"})
    page.settle()
    assert "第一个标签页" not in page.eval("document.querySelector('.log').textContent")
    before = page.eval("window.__count('ListTabs')")
    page.emit("agent:ready")
    page.wait("window.__count('ListTabs') === %d" % (before + 1))
    page.eval("document.querySelectorAll('.tab-close')[1].click(); true")
    page.wait("window.__count('CloseTab') === 1")
    assert page.calls("CloseTab") == [["t2"]]
    page.close()


@case
def a_closed_tab_leaves_the_strip_at_once_and_a_renamed_conversation_is_renamed_in_it():
    # The program takes its time over CloseTab (a busy child is given its grace): the strip does not wait.
    page = signed_in_page(dict(SIGNED_IN, CloseTab={"__delayMs": 4000, "value": None}))
    page.wait("document.querySelectorAll('.tab').length === 2")
    listed = page.eval("window.__count('ListTabs')")
    page.eval("document.querySelectorAll('.tab-close')[0].click(); true")
    page.wait("document.querySelectorAll('.tab').length === 1")
    assert page.calls("CloseTab") == [["t1"]]
    assert page.eval("window.__count('ListTabs')") == listed, "the strip waited for the program's answer"
    strip = page.eval("document.querySelector('.tab-strip').textContent")
    assert "起诉状草稿" not in strip and "法规检索" in strip, strip
    # The right neighbour took over, as the program decides.
    assert "法规检索" in page.eval("document.querySelector('.tab.active').textContent")
    page.eval("window.__FAKE__.replies.ListTabs = %s; true" % json.dumps([TABS[1]]))
    page.wait("window.__count('ListTabs') === %d" % (listed + 1))
    page.settle()
    assert page.eval("document.querySelectorAll('.tab').length") == 1
    page.assert_quiet()
    page.close()
    # Renamed from the tree: its open tab shows the new title without waiting for another reload.
    page = signed_in_page(dict(SIGNED_IN))
    page.wait("document.querySelector('.tab-strip').textContent.includes('起诉状草稿')")
    page.eval("window.__FAKE__.replies.ListTabs = %s; true" % json.dumps([dict(TABS[0], topicTitle="答辩状"), TABS[1]]))
    page.eval("""(() => { const row = [...document.querySelectorAll('.tree .row.topic')]
        .find(r => r.textContent.includes('起诉状草稿')); row.querySelector('button[title="重命名"]').click();
        const f = document.querySelector('form.rename'); f.querySelector('input').value = '答辩状';
        f.requestSubmit(); return true; })()""")
    page.wait("window.__count('RenameTopic') === 1")
    page.wait("document.querySelector('.tab-strip').textContent.includes('答辩状')")
    assert "起诉状草稿" not in page.eval("document.querySelector('.tab-strip').textContent")
    page.close()


@case
def the_in_process_history_shape_shows_tool_outcomes():
    history = [{"role": "user", "content": "改一下第三条"},
               {"role": "assistant", "content": "已修改。", "messageIndex": 0, "toolCalls": [
                   {"id": "e1", "name": "edit_file", "arguments": "", "path": "起诉状.md", "subject": "起诉状.md",
                    "summary": "替换 1 处", "added": 3, "removed": 1, "argumentsArchived": True},
                   {"id": "b1", "name": "bash", "arguments": "", "subject": "pandoc 起诉状.md"},
                   {"id": "b2", "name": "bash", "arguments": "", "subject": "rm 证据.pdf"}]},
               {"role": "tool", "content": "", "toolCallId": "e1", "toolName": "edit_file", "toolResultArchived": True},
               {"role": "tool", "content": "", "toolCallId": "b1", "toolName": "bash", "toolResultError": "命令不存在"},
               {"role": "tool", "content": "", "toolCallId": "b2", "toolName": "bash",
                "toolResultError": "blocked by permission policy"},
               {"role": "compaction", "content": "", "messages": 12, "summary": "…"},
               {"role": "notice", "content": "↪ 也改第四条"}]
    page = Page(dict(SIGNED_IN, HistoryForTab=history))
    page.wait("document.querySelectorAll('.tool-card.finished').length === 3")
    cards = page.eval("[...document.querySelectorAll('.tool-card')].map(e => e.textContent)")
    assert "+3 −1" in cards[0] and "替换 1 处" in cards[0] and "完成" in cards[0], cards
    assert "失败：命令不存在" in cards[1], cards
    assert "失败：已按权限设置拒绝" in cards[2], cards  # the guard's refusal, in Chinese
    page.emit("agent:event", {"kind": "turn_started", "tabId": "t1"})
    page.emit("agent:event", {"kind": "tool_dispatch", "tabId": "t1", "tool": {"id": "b3", "name": "bash"}})
    page.emit("agent:event", {"kind": "tool_result", "tabId": "t1",
                              "tool": {"id": "b3", "name": "bash", "err": "blocked: plan mode is read-only"}})
    page.settle()
    last = page.eval("[...document.querySelectorAll('.tool-card')].pop().textContent")
    assert "失败：已拦截：计划模式下只能查看，不能修改" in last, last
    colours = page.eval("[...document.querySelectorAll('.tool-state')].map(e => getComputedStyle(e).color)")
    assert colours[0] != colours[1], colours  # only the failed call is marked
    notices = page.eval("[...document.querySelectorAll('.msg.notice')].map(e => e.textContent)")
    # The steer is drawn as the live page draws it when the model takes the note.
    assert notices == ["上下文已压缩", "助手已收到引导：也改第四条"], notices
    page.close()


@case
def an_answer_exports_as_word_or_pdf_and_shows_the_font_licence():
    markdown = HISTORY[-1]["content"]
    replies = dict(SIGNED_IN, ExportLegalDocument={"__delayMs": 300, "value": {
        "canceled": False, "path": "/cases/合同纠纷/违约责任.docx", "format": "docx", "bytes": 9}},
        ProfessionalDeliveryFontLicense="Noto Serif CJK SC\nSIL OPEN FONT LICENSE Version 1.1")
    page = signed_in_page(replies)
    page.wait("document.querySelectorAll('.msg.assistant .answer-actions:not([hidden])').length === 2")
    last = "[...document.querySelectorAll('.msg.assistant')].at(-1)"
    page.eval(last + ".querySelector('button[data-format=docx]').click()")
    page.wait(last + ".querySelector('button[data-format=pdf]').disabled")  # one export at a time from a card
    page.wait(last + ".querySelector('.card-result').textContent.includes('已导出：/cases/合同纠纷/违约责任.docx')")
    assert page.calls("ExportLegalDocument") == [[markdown, "docx"]], page.calls("ExportLegalDocument")
    page.eval(last + ".querySelector('.answer-actions .link').click()")
    page.wait(last + ".querySelector('.font-license:not([hidden])')")
    assert "SIL OPEN FONT LICENSE" in page.eval(last + ".querySelector('.font-license').textContent")
    page.screenshot("answer-export.png")
    # A cancelled dialog says nothing; a refusal is shown in Chinese and the buttons work again.
    for reply, shown in (({"canceled": True}, ""),
                         ({"__error": "已有文书正在导出，请完成当前保存窗口后再试"}, "已有文书正在导出"),
                         # The program's "step: cause" join reads as a Chinese sentence.
                         ({"__error": "载入中文交付字体: 未安装交付字体 AR PL UMing CN（请安装软件包 fonts-arphic-uming）"},
                          "载入中文交付字体：未安装交付字体 AR PL UMing CN")):
        page.eval("window.__FAKE__.replies.ExportLegalDocument = %s; true" % json.dumps(reply))
        page.eval(last + ".querySelector('button[data-format=pdf]').click()")
        page.wait("!%s.querySelector('button[data-format=pdf]').disabled" % last)
        assert page.eval(last + ".querySelector('.card-result').textContent") == ""
        if shown:
            page.wait("document.body.innerText.includes(%s)" % json.dumps(shown))
    page.close()


@case
def the_knowledge_base_panel_reads_saves_searches_and_hands_others_to_obsidian():
    tree = [{"name": "案例库", "path": "案例库", "isDir": True, "children": [
                {"name": "判决.md", "path": "案例库/判决.md", "isDir": False},
                {"name": "证据.pdf", "path": "案例库/证据.pdf", "isDir": False}]},
            {"name": XSS, "path": XSS, "isDir": False}]
    replies = dict(SIGNED_IN, GetKnowledgeBasePath="/home/l/Documents/VUSKHalvane知识库", GetKnowledgeBaseTree=tree,
                   GetKnowledgeBaseContent={"path": "案例库/判决.md", "name": "判决.md", "content": "# 判决\n旧"},
                   SaveToKnowledgeBase=None, OpenInObsidian=None, OpenKnowledgeBaseInObsidian=None,
                   SearchKnowledgeBase={"query": "时效", "results": [
                       {"title": "判决", "relativePath": "案例库/判决.md", "snippet": "诉讼时效三年"}]})
    page = signed_in_page(replies)
    page.click_text(".sidebar-tools button", "知识库")
    page.wait("document.querySelectorAll('.kb-file').length === 3")
    assert "VUSKHalvane知识库" in page.eval("document.querySelector('.kb-root').textContent")
    page.eval("[...document.querySelectorAll('.kb-file')].find(b => b.textContent === '证据.pdf').click()")
    page.wait("window.__count('OpenInObsidian') === 1")
    assert page.calls("OpenInObsidian") == [["案例库/证据.pdf"]]
    assert page.calls("GetKnowledgeBaseContent") == []  # only md, markdown and txt are read here
    page.eval("[...document.querySelectorAll('.kb-file')].find(b => b.textContent === '判决.md').click()")
    page.wait("document.querySelector('.kb-text') && document.querySelector('.kb-text').value.includes('旧')")
    page.eval("document.querySelector('.kb-text').value = '# 判决\\n新'; true")
    page.click_text(".kb-reader button", "保存")
    page.wait("window.__count('SaveToKnowledgeBase') === 1")
    assert page.calls("SaveToKnowledgeBase") == [["案例库/判决.md", "# 判决\n新"]], page.calls("SaveToKnowledgeBase")
    page.eval("document.querySelector('.kb-search input').value = '时效'; "
              "document.querySelector('.kb-search').requestSubmit(); true")
    page.wait("document.querySelector('.kb-results').textContent.includes('诉讼时效三年')")
    assert page.calls("SearchKnowledgeBase") == [["时效", 10]]
    assert page.eval("window.__pwned") is None
    page.screenshot("knowledge-base.png")
    page.click_text(".dialog button", "在 Obsidian 打开知识库")
    page.wait("window.__count('OpenKnowledgeBaseInObsidian') === 1")
    page.close()


@case
def suggestions_are_accepted_and_show_where_they_went():
    memory = {"id": "memory-memory-candidate-1", "name": "memory-candidate-1", "title": "以后起诉状一律使用宋体",
              "description": "以后起诉状一律使用宋体", "type": "user", "body": "以后起诉状一律使用宋体\n",
              "reason": "explicit remember request", "evidence": ["s1: 以后起诉状一律使用宋体"]}
    replies = dict(SIGNED_IN, MemorySuggestions={"available": True, "source": "local-history", "memories": [memory],
                                                 "skills": [], "generatedAt": "2026-01-01T00:00:00Z"},
                   AcceptMemorySuggestion="/cases/合同纠纷/.vusk/memory/memory-candidate-1.md")
    page = signed_in_page(replies)
    page.click_text(".sidebar-tools button", "记忆与技能建议")
    page.wait("document.querySelector('.suggestions .card')")
    assert "暂无建议" in page.eval("document.querySelector('.suggestions').textContent")  # no skills
    page.click_text(".suggestions button", "采纳")
    page.wait("document.querySelector('.suggestions .card-result').textContent.includes('memory-candidate-1.md')")
    assert page.calls("AcceptMemorySuggestion") == [[memory]]
    page.close()


MARKETING_ID = "a" * 64
MARKETING = {"dataDirectory": "~/.vusk/marketing/accounts/" + MARKETING_ID, "legacyDataPending": False, "revision": 3,
             "hasPositioning": True, "hasDraft": False, "hasStrategy": True, "strategyMD": "# 方案\n" + XSS,
             "hasFlywheel": False, "flywheelMD": "", "hasGoals": True, "goalPeriod": "2026-12",
             "goalTargets": {"咨询": 10}, "oneLiner": "专注建设工程纠纷", "subtitle": "建设工程 · 杭州",
             "positioningMD": "", "planTitle": "本周计划",
             "planItems": [{"index": 0, "text": "写一篇文章", "done": True}, {"index": 1, "text": XSS, "done": False}],
             "leadsTotal": 2, "leadsThisMonth": 1, "leadsByStage": {"咨询": 1, "面谈": 1}, "leadsBySource": {"文章": 2},
             "recentLeads": [{"row": 1, "date": "2026-12-28", "source": "文章", "matter": XSS, "stage": "咨询"},
                             {"row": 0, "date": "2026-11-02", "source": "文章", "matter": "借款", "stage": "面谈"}],
             "assetNames": ["讲座.pptx"]}


@case
def the_marketing_panel_edits_through_the_program_and_launches_into_a_global_tab():
    replies = dict(SIGNED_IN, MarketingOverview=MARKETING, MarketingTogglePlanItem=None, MarketingLogLead=None,
                   MarketingAdvanceLead=None, MarketingLaunchSessionWithOperation={"__error": "经营会话启动日志损坏"})
    page = signed_in_page(replies)
    page.click_text(".sidebar-tools button", "品牌与案源经营")
    page.wait("document.querySelectorAll('.mk-plan input').length === 2")
    text = page.eval("document.querySelector('.marketing').textContent")
    for shown in ("专注建设工程纠纷", "建设工程 · 杭州", "咨询 1 / 10", "面谈 1", "讲座.pptx", "案源共 2 条，本月 1 条"):
        assert shown in text, (shown, text)
    assert "null" not in text and "undefined" not in text, text
    page.eval("document.querySelectorAll('.mk-plan input')[1].click(); true")
    page.wait("window.__count('MarketingTogglePlanItem') === 1 && window.__count('MarketingOverview') === 2")
    assert page.calls("MarketingTogglePlanItem") == [[1, True]]
    page.eval("document.querySelector('.mk-log select').value = '讲座'; "
              "document.querySelector('.mk-log input').value = '建设工程款'; "
              "document.querySelector('.mk-log').requestSubmit(); true")
    page.wait("window.__count('MarketingLogLead') === 1")
    assert page.calls("MarketingLogLead") == [["讲座", "建设工程款"]]
    page.wait("document.querySelector('.mk-ledger button')")
    page.click_text(".mk-ledger button", "推进到面谈")  # only the consultation can move on to a meeting here
    page.wait("window.__count('MarketingAdvanceLead') === 1")
    assert page.calls("MarketingAdvanceLead") == [[1, "面谈"]]
    page.wait("document.querySelectorAll('.mk-ledger button').length === 2")
    assert page.eval("window.__pwned") is None
    page.screenshot("marketing.png")

    # A failed launch keeps its operation id; the second attempt sends the same one and goes on.
    page.click_text(".mk-actions button", "本周行动计划")
    page.wait("window.__count('MarketingLaunchSessionWithOperation') === 1")
    page.eval("window.__FAKE__.replies.MarketingLaunchSessionWithOperation = %s; true" % json.dumps(TABS[1]))
    page.click_text(".mk-actions button", "本周行动计划")
    page.wait("window.__count('SubmitToTab') === 1")
    first, second = page.calls("MarketingLaunchSessionWithOperation")
    assert first == second and first[:2] == ["plan", True], (first, second)
    assert len(first[2]) == 49 and first[2].startswith("marketing-launch-"), first
    assert page.calls("SubmitToTab") == [["t2", "/cn-marketing-director 经营数据目录=~/.vusk/marketing/accounts/" +
                                          MARKETING_ID]], page.calls("SubmitToTab")
    assert page.eval("document.querySelector('.marketing')") is None  # the panel closed onto the tab

    # A folder under ${BRIMLOW_HOME} is not one the skills take: nothing is launched.
    page.eval("window.__FAKE__.replies.MarketingOverview.dataDirectory = '${BRIMLOW_HOME}/marketing/accounts/%s'; true"
              % MARKETING_ID)
    page.click_text(".sidebar-tools button", "品牌与案源经营")
    page.wait("document.querySelector('.mk-actions button')")
    page.click_text(".mk-actions button", "内容创作")
    page.wait("document.querySelector('.notices').textContent.includes('经营数据目录不在默认位置')")
    assert page.calls("MarketingLaunchSessionWithOperation")[-1][0] == "plan"
    page.close()


@case
def approval_allow_calls_approve_tab_with_its_id():
    page = signed_in_page()
    page.emit("agent:event", {"kind": "approval_request", "tabId": "t1",
                              "approval": {"id": "ap-7", "tool": "bash", "subject": "rm -rf 旧稿/"}})
    page.emit("agent:event", {"kind": "tool_dispatch", "tabId": "t1",
                              "tool": {"id": "c9", "name": "bash", "subject": "ls 证据目录"}})
    page.settle()
    page.screenshot("approval-1000x700.png")
    # The action in words, never the tool's name.
    title = page.eval("document.querySelector('.card.approval .card-title').textContent")
    assert title == "需要你的确认：运行命令", title
    page.click_text(".card.approval button", "允许")
    page.wait("window.__count('ApproveTab') === 1")
    assert page.calls("ApproveTab") == [["t1", "ap-7", True, False, False]], page.calls("ApproveTab")
    page.wait("document.querySelector('.card.approval .card-result').textContent === '已允许'")
    page.close()


@case
def question_choices_reach_answer_question_for_tab():
    page = signed_in_page()
    page.emit("agent:event", {"kind": "ask_request", "tabId": "t1", "ask": {"id": "ask-1", "questions": [
        {"id": "q1", "header": "管辖", "prompt": "向哪个法院起诉？",
         "options": [{"label": "北京市朝阳区人民法院"}, {"label": "上海市浦东新区人民法院", "description": "合同约定"}]},
        {"id": "q2", "prompt": "附上哪些证据？", "multi": True,
         "options": [{"label": "合同"}, {"label": "付款记录"}, {"label": "催告函"}]}]}})
    page.settle()
    page.eval("""(() => { const pick = l => [...document.querySelectorAll('.card.question label.option')]
        .find(e => e.textContent.startsWith(l)).querySelector('input').click();
        pick('上海市浦东新区人民法院'); pick('合同'); pick('催告函'); return true; })()""")
    page.click_text(".card.question button", "提交回答")
    page.wait("window.__count('AnswerQuestionForTab') === 1")
    assert page.calls("AnswerQuestionForTab") == [["t1", "ask-1", [
        {"questionId": "q1", "selected": ["上海市浦东新区人民法院"]},
        {"questionId": "q2", "selected": ["合同", "催告函"]}]]], page.calls("AnswerQuestionForTab")
    page.close()


@case
def project_tree_changed_causes_one_reread():
    page = signed_in_page()
    page.settle()
    before = page.eval("window.__count('ListProjectTree')")
    page.emit("project-tree:changed")
    page.settle()
    page.eval("new Promise(r => setTimeout(r, 300))")
    assert page.eval("window.__count('ListProjectTree')") == before + 1
    page.close()


@case
def markup_in_untrusted_text_stays_text():
    replies = dict(SIGNED_IN, HistoryForTab=[{"role": "user", "content": XSS},
                                             {"role": "assistant", "content": XSS,
                                              "toolCalls": [{"id": "x", "name": XSS, "path": XSS}]}],
                   ListProjectTree=[{"key": "global_folder", "kind": "global_folder", "label": XSS,
                                     "children": [{"key": "g", "kind": "global_topic", "label": XSS,
                                                   "topicId": "g"}]}],
                   ListTabs=[dict(TABS[0], topicTitle=XSS)])
    page = Page(replies)
    page.wait("document.querySelector('.md')")
    for kind in ("text", "notice", "reasoning"):
        page.emit("agent:event", {"kind": kind, "text": XSS, "reasoning": XSS, "tabId": "t1"})
    page.emit("agent:event", {"kind": "approval_request", "tabId": "t1",
                              "approval": {"id": "a", "tool": XSS, "subject": XSS}})
    page.emit("agent:event", {"kind": "turn_done", "tabId": "t1", "err": XSS})
    page.settle()
    page.eval("new Promise(r => setTimeout(r, 300))")
    assert page.eval("window.__pwned") is None
    assert page.eval("document.querySelectorAll('img').length") == 0
    assert XSS in page.eval("document.querySelector('.md').textContent")
    page.close()


@case
def bidi_overrides_never_reorder_what_the_lawyer_reads():
    # "\u202efdp.exe" would show as "exe.pdf": in a question, a tool's file name and its tip, a
    # saved answer, a streamed one and a tab's title.
    evil = "报告\u202efdp.exe"
    replies = dict(SIGNED_IN, HistoryForTab=[{"role": "user", "content": "请看" + evil},
                                             {"role": "assistant", "content": "已读 " + evil,
                                              "toolCalls": [{"id": "c1", "name": "read_file", "path": evil}]}],
                   ListTabs=[dict(TABS[0], topicTitle=evil), TABS[1]])
    page = Page(replies)
    page.wait("document.querySelector('.md')")
    page.emit("agent:event", {"kind": "text", "text": "新的 \u2067" + evil + "\u2069", "tabId": "t1"})
    page.settle()
    shown = page.eval("document.body.innerText + [...document.querySelectorAll('[title]')].map(e => e.title).join(' ')")
    for mark in ("\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"):
        assert mark not in shown, "U+%04X shown: %r" % (ord(mark), shown[:400])
    assert page.eval("document.querySelector('.tool-subject').textContent") == "报告fdp.exe"
    assert "已读 报告fdp.exe" in page.eval("document.querySelector('.md').textContent")
    page.close()


@case
def a_missing_method_is_shown_and_the_page_goes_on():
    page = signed_in_page()
    page.emit("agent:event", {"kind": "turn_started", "tabId": "t1"})
    page.click_text(".composer button", "停止")
    page.wait("document.querySelector('.notice-line') && "
              "document.querySelector('.notice-line').textContent.includes('这个版本的程序还不支持这项操作')")
    assert "CancelTab" not in page.eval("document.body.innerText")
    page.emit("agent:event", {"kind": "turn_done", "tabId": "t1"})
    page.eval("""(() => { const i = document.querySelector('.composer textarea'); i.value = '继续';
        i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true; })()""")
    page.wait("window.__count('SubmitToTab') === 1")
    assert page.calls("SubmitToTab") == [["t1", "继续"]]
    page.close()


@case
def the_tree_opens_creates_renames_and_trashes_topics():
    page = signed_in_page()
    page.click_text(".tree .open-link", "法规检索")
    page.wait("window.__count('OpenGlobalTab') === 1")
    assert page.calls("OpenGlobalTab") == [["g1"]]
    page.wait("document.querySelector('.tab.active').textContent.includes('法规检索')")
    page.click_text(".tree .open-link", "起诉状草稿")
    page.wait("window.__count('OpenProjectTab') === 1")
    assert page.calls("OpenProjectTab") == [["/cases/合同纠纷", "p1"]]
    page.click_text(".tree .open-link", "证据清单（第二稿）")
    page.wait("window.__count('OpenTopicSession') === 1")
    assert page.calls("OpenTopicSession") == [["project", "/cases/合同纠纷", "p2", "/cases/合同纠纷/.vusk/sessions/s1.jsonl"]]
    assert "等待确认" in page.eval("document.querySelector('.tree').textContent")
    page.eval("document.querySelector('.tree .project button[title=\"新建会话\"]').click(); true")
    page.wait("window.__count('OpenProjectTab') === 2")
    assert page.calls("CreateTopic") == [["project", "/cases/合同纠纷", ""]]
    assert page.calls("OpenProjectTab")[1] == ["/cases/合同纠纷", "p3"]
    page.settle()
    page.eval("""(() => { const row = [...document.querySelectorAll('.tree .row.topic')]
        .find(r => r.textContent.includes('起诉状草稿')); row.querySelector('button[title="重命名"]').click();
        const f = document.querySelector('form.rename'); f.querySelector('input').value = ' 答辩状 ';
        f.requestSubmit(); return true; })()""")
    page.wait("window.__count('RenameTopic') === 1")
    assert page.calls("RenameTopic") == [["p1", "答辩状"]]
    page.settle()
    trash = """(() => { const row = [...document.querySelectorAll('.tree .row.topic')]
        .find(r => r.textContent.includes('起诉状草稿')); row.querySelector('button[title="删除"]').click();
        return true; })()"""
    page.eval(trash)
    page.settle()
    assert page.eval("window.__count('TrashTopic')") == 0  # the first click only asks
    page.eval(trash)
    page.wait("window.__count('TrashTopic') === 1")
    assert page.calls("TrashTopic") == [["p1"]]
    # The bin is drawn by the page, and the buttons are named in words.
    assert page.eval("""(() => { const b = document.querySelector('.tree .row.topic button[title="删除"]');
        return !!b && !!b.querySelector('svg') && b.textContent === '' && b.getAttribute('aria-label') === '删除'; })()""")
    page.eval("""(() => { const a = document.querySelector('.tree .row.topic .row-actions'); a.style.display = 'inline-flex';
        return true; })()""")
    page.settle()
    page.screenshot("tree-topic-actions.png")
    page.close()


@case
def every_symbol_the_page_shows_has_a_glyph_in_the_installed_faces():
    # What fontconfig finds for a character outside the faces the program brings (Noto CJK,
    # DejaVu) is a box on the lawyer's machine (the bin 🗑 was).
    import os
    import subprocess
    shown = set()
    with open(os.path.join(dist, "main.js"), encoding="utf-8") as f:
        shown.update(c for c in f.read() if ord(c) > 0x7f and not 0x3400 <= ord(c) <= 0x9fff)
    boxes = []
    for c in sorted(shown):
        families = subprocess.run(["fc-list", ":charset=%x" % ord(c), "family"], capture_output=True, text=True).stdout
        if "Noto Sans CJK" not in families and "Noto Serif CJK" not in families and "DejaVu" not in families:
            boxes.append("U+%04X %s" % (ord(c), c))
    assert not boxes, boxes


@case
def the_composer_sets_mode_and_model_completes_commands_and_replays_prompts():
    page = signed_in_page()
    page.wait("window.__count('ReplayPendingPrompts') === 1 && document.querySelectorAll('.toolbar select:not(.effort) option').length === 6")
    assert page.eval("document.querySelectorAll('.toolbar select')[1].value") == "deep/reasoner"
    page.eval("""(() => { const s = document.querySelectorAll('.toolbar select');
        s[0].value = 'plan'; s[0].dispatchEvent(new Event('change'));
        s[1].value = 'deep/chat'; s[1].dispatchEvent(new Event('change')); return true; })()""")
    page.wait("window.__count('SetModelForTab') === 1")
    assert page.calls("SetModeForTab") == [["t1", "plan"]]
    assert page.calls("SetModelForTab") == [["t1", "deep/chat"]]
    page.eval("""(() => { const i = document.querySelector('.composer textarea'); i.value = '/co';
        i.dispatchEvent(new Event('input')); return true; })()""")
    page.wait("!document.querySelector('.slash-menu').hidden")
    names = page.eval("[...document.querySelectorAll('.slash-name')].map(e => e.textContent)")
    assert names == ["/compact", "/cost"], names
    page.size(600, 500)
    page.settle()
    page.screenshot("slash-600x500.png")
    page.click_text(".slash-item .slash-name", "/cost")
    assert page.eval("document.querySelector('.composer textarea').value") == "/cost "
    page.click_text(".tabbar .tab-new", "+")
    page.wait("window.__count('EnsureBlankTab') === 1")
    assert page.calls("EnsureBlankTab") == [["project", "/cases/合同纠纷"]]
    page.close()


ROOT = "/cases/合同纠纷"
CASES = dict(SIGNED_IN,
             PickCaseParentFolderGrant={"grantId": "g-1", "displayPath": "/home/张律师/案件", "expiresAt": "2026-12-27T18:00:00Z",
                                        "purpose": "create_case_parent"},
             CreateCaseAtWithGrant={"__error": "case_folder_grant_expired: 目录授权已过期，请重新选择"},
             PickExistingCaseFolderGrant={"grantId": "g-2", "displayPath": "/home/张律师/旧案", "suggestedName": "旧案",
                                          "expiresAt": "2026-12-27T18:00:00Z", "purpose": "claim_existing_case"},
             RegisterExistingCaseFolderWithGrant={"kind": "identity_conflict", "inspection": {"status": "duplicate", "conflict": {
                 "expectedCaseId": "case-" + "a" * 32, "fingerprint": "case-identity-conflict-" + "b" * 32,
                 "existingProjectLabel": "合同纠纷", "existingRootStatus": "unavailable", "canMove": True, "canCopy": True}}},
             ResolveCaseIdentityConflict={"action": "moved", "tab": TABS[0]}, CancelCaseFolderGrant=None,
             GetCaseProfile={"version": 1, "caseId": "case-" + "a" * 32, "displayLabel": "合同纠纷（张三诉李四）",
                             "workspaceRoot": ROOT, "createdAt": "2026-12-01T08:00:00Z", "updatedAt": "2026-12-01T08:00:00Z"},
             GetCaseTasks={"version": 1, "revision": 4, "workspaceRoot": ROOT, "path": ROOT + "/x", "events": [],
                           "generatedAt": "2026-12-27T17:00:00Z", "tasks": [
                               {"id": "t-1", "title": "整理证据目录", "status": "in_progress", "priority": "high"},
                               {"id": "t-2", "title": "起草起诉状", "status": "pending", "priority": "normal"}]},
             UpdateCaseTaskStatus={"version": 1, "revision": 5, "tasks": [
                 {"id": "t-1", "title": "整理证据目录", "status": "pending_review", "priority": "high"}]},
             OpenCaseMainConversation=TABS[0],
             ResolveCollaborationCaseBindingForWorkspace={"found": False},
             ListCollaborationCaseBindings={"bindings": [], "legacyUnclaimedCount": 0, "generatedAt": "2026-12-27T17:00:00Z"},
             GetCaseDomainSnapshot={"version": 1, "revision": 2, "path": ROOT + "/legal-case.json", "matter": {},
                                    "documents": [{"id": "d1", "fileName": "借款合同.pdf", "documentType": "合同",
                                                   "reviewNeeded": True}],
                                    "parties": [{"id": "p", "name": "张三", "role": "原告"}, {"id": "q", "name": "张三", "role": "原告、保证人"}], "entities": [],
                                    "analyses": [{"id": "a", "mode": "evidence-catalog", "savedAt": "2026-12-20T10:00:00Z"}]},
             ListCaseParties=[{"name": "张三", "roles": ["原告", "保证人"], "group": "party", "review": False}],
             GetLegalSchedule={"version": 1, "revision": 3, "workspaceRoot": ROOT, "path": ROOT + "/x", "eventCount": 3,
                               "generatedAt": "2026-12-27T17:00:00Z",
                               "deadlines": [{"id": "deadline-" + "c" * 32, "title": "举证期限届满", "kind": "evidence",
                                              "dueAt": "2027-01-10T02:00:00Z", "timeZone": "Asia/Shanghai", "status": "pending",
                                              "verificationStatus": "unverified", "reminderMinutes": [60, 1440],
                                              "acknowledgedReminderMinutes": [], "createdAt": "2026-12-01T08:00:00Z",
                                              "updatedAt": "2026-12-01T08:00:00Z"}],
                               "alerts": [{"id": "alert-" + "d" * 32, "deadlineId": "deadline-" + "c" * 32, "title": "举证期限届满",
                                           "dueAt": "2027-01-10T02:00:00Z", "timeZone": "Asia/Shanghai", "kind": "evidence",
                                           "verificationStatus": "unverified", "reminderMinutes": 1440,
                                           "triggerAt": "2027-01-09T02:00:00Z", "severity": "upcoming"}]},
             SaveLegalDeadline={"version": 1, "revision": 4, "workspaceRoot": ROOT, "path": ROOT + "/x", "eventCount": 4,
                                "generatedAt": "2026-12-27T17:00:00Z", "deadlines": [], "alerts": []},
             AcknowledgeLegalReminder={"version": 1, "revision": 4, "workspaceRoot": ROOT, "path": ROOT + "/x", "eventCount": 4,
                                       "generatedAt": "2026-12-27T17:00:00Z", "deadlines": [], "alerts": []},
             ListLegalWorkflowPresets=[{"id": "case-intake", "requiresMaterials": False, "requiresDeadlines": False, "ready": True},
                                       {"id": "evidence-plan", "requiresMaterials": True, "requiresDeadlines": False,
                                        "ready": False, "blockedReason": "materials_required"}],
             GetGlobalCalendar={"items": [{"id": "deadline-" + "c" * 32, "kind": "legal_deadline", "caseId": "case-" + "a" * 32,
                                           "projectLabel": "合同纠纷", "title": "举证期限届满", "at": "2027-01-10T02:00:00Z",
                                           "status": "pending", "verificationStatus": "unverified"},
                                          {"id": "task-" + "e" * 32, "kind": "case_task", "caseId": "case-" + "b" * 32,
                                           "projectLabel": "王五案", "title": "准备质证意见", "at": "2027-01-12T01:00:00Z",
                                           "status": "in_progress"}],
                                "unavailableCaseCount": 1, "generatedAt": "2026-12-27T17:00:00Z",
                                "unavailableReasons": [{"source": "legal_schedule", "reasonCode": "integrity_failed", "caseCount": 1}]},
             GetCaseActivityTimeline={"records": [{"id": "r1", "time": "2026-12-20T10:00:00Z", "kind": "material",
                                                   "action": "imported", "title": "导入材料 借款合同.pdf", "source": "case_domain"},
                                                  {"id": "r2", "time": "2026-12-28T10:28:55.162240421Z", "kind": "task",
                                                   "action": "status_changed", "title": "起草起诉状", "source": "case_tasks",
                                                   "beforeStatus": "pending", "afterStatus": "in_progress",
                                                   "detail": "pending → in_progress"},
                                                  {"id": "r3", "time": "2026-12-28T23:59:00+08:00", "kind": "task",
                                                   "action": "created", "title": "整理证据目录", "source": "case_tasks",
                                                   "afterStatus": "pending"},
                                                  {"id": "r4", "time": "not a time", "kind": "collaboration_governance",
                                                   "action": "invitation_created", "title": "collaboration.invitation_created",
                                                   "source": "collaboration_governance"}],
                                      "coverage": [], "truncated": False, "generatedAt": "2026-12-27T17:00:00Z",
                                      "unavailableSources": [{"source": "legal_schedule", "reasonCode": "json_invalid"},
                                                            {"source": "redaction_audits", "reasonCode": "unsafe_medium"}]})


@case
def an_expired_folder_grant_asks_for_a_new_folder():
    page = signed_in_page(CASES)
    page.click_text(".case-buttons button", "新建案件")
    page.wait("document.querySelector('.dialog form.case-form')")
    page.eval("""(() => { const f = document.querySelector('.dialog form'); f.querySelector('input').value = '王五劳动争议';
        f.requestSubmit(); return true; })()""")
    page.wait("window.__count('CreateCaseAtWithGrant') === 1")
    assert page.calls("CreateCaseAtWithGrant") == [["王五劳动争议", "g-1"]]
    page.wait("document.querySelector('.dialog .form-error').textContent.includes('目录授权已过期')")
    page.click_text(".dialog button", "重新选择文件夹")
    page.wait("window.__count('PickCaseParentFolderGrant') === 2 && document.querySelector('.dialog form.case-form')")
    # Dismissing the new pick's form gives its grant back.
    page.eval("document.querySelector('.dialog-title button').click(); true")
    page.wait("window.__count('CancelCaseFolderGrant') === 1")
    assert page.calls("CancelCaseFolderGrant") == [["g-1"]]
    page.close()


@case
def an_identity_conflict_is_resolved_as_moved():
    page = signed_in_page(CASES)
    page.click_text(".case-buttons button", "登记已有案件文件夹")
    page.wait("document.querySelector('.dialog form.case-form')")
    assert page.eval("document.querySelector('.dialog form input').value") == "旧案"
    page.eval("document.querySelector('.dialog form').requestSubmit(); true")
    page.wait("[...document.querySelectorAll('.dialog button')].some(b => b.textContent === '这是移动后的同一案件')")
    page.click_text(".dialog button", "这是移动后的同一案件")
    page.wait("window.__count('ResolveCaseIdentityConflict') === 1 && !document.querySelector('.dialog')")
    assert page.calls("ResolveCaseIdentityConflict") == [[{
        "name": "旧案", "grantId": "g-2", "action": "moved", "expectedCaseId": "case-" + "a" * 32,
        "fingerprint": "case-identity-conflict-" + "b" * 32}]]
    assert page.calls("CancelCaseFolderGrant") == []
    page.close()


@case
def the_case_page_keeps_deadlines_in_local_time_and_the_calendar_spans_the_cases():
    page = signed_in_page(CASES)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-view .deadline') && document.querySelector('.case-view .deadline-alert') && "
              "document.querySelector('.schedule-presets button')")
    case_section(page, "tasks")
    text = page.eval("document.querySelector('.case-schedule').innerText")
    # Shown in the computer's zone (UTC+8) to the minute, kinds and states through the labels.
    for shown in ("2027-01-10 10:00", "举证期限届满", "举证", "未核验", "即将到期：举证期限届满（2027-01-10 10:00）", "案件梳理"):
        assert shown in text, shown
    for hidden in ("T02:", "Z", "evidence", "pending", "unverified", "deadline-", "materials_required"):
        assert hidden not in text, hidden
    page.click_text(".deadline-alert button", "确认提醒")
    page.wait("window.__count('AcknowledgeLegalReminder') === 1")
    assert page.calls("AcknowledgeLegalReminder") == [[ROOT, "deadline-" + "c" * 32, 1440, 3]]
    # A deadline typed in the form goes out with the computer's offset and zone name.
    page.wait("window.__count('GetLegalSchedule') >= 1")
    page.eval("""(() => { const f = document.querySelector('form.deadline-add');
        f.querySelector('input[name=title]').value = '开庭'; f.querySelector('select').value = 'hearing';
        f.querySelector('input[name=dueAt]').value = '2027-02-01 09:30'; f.requestSubmit(); return true; })()""")
    page.wait("window.__count('SaveLegalDeadline') === 1")
    sent = page.calls("SaveLegalDeadline")[0][0]
    assert sent["workspaceRoot"] == ROOT and sent["expectedRevision"] == 4, sent
    assert sent["deadline"]["dueAt"] == "2027-02-01T09:30:00+08:00", sent
    assert sent["deadline"]["timeZone"] == "Asia/Shanghai", sent
    assert sent["deadline"]["kind"] == "hearing" and sent["deadline"]["reminderMinutes"] == [1440, 60], sent
    page.eval("document.querySelector('.case-schedule').scrollIntoView(); true")
    page.screenshot("case-schedule-1000x700.png")
    # A fired reminder of any case is announced with its case and local due time.
    page.emit("legal-schedule:due", {"workspaceRoot": "/cases/王五案", "projectLabel": "王五案", "alert": {
        "title": "答辩期", "dueAt": "2027-01-05T01:00:00Z", "reminderMinutes": 60}})
    page.wait("[...document.querySelectorAll('.notice-line')].some(n => n.textContent.includes('王五案：答辩期 的提醒已触发（到期 2027-01-05 09:00）'))")
    page.eval("document.querySelector('.case-view-close').click(); true")
    page.click_text(".sidebar-tools button", "全部日程")
    page.wait("document.querySelector('.dialog .calendar li')")
    cal = page.eval("document.querySelector('.dialog').innerText")
    for shown in ("2027-01-10 10:00 举证期限届满", "合同纠纷", "2027-01-12 09:00 准备质证意见", "王五案", "事项", "进行中",
                  "有 1 个案件的日程暂时无法安全读取"):
        assert shown in cal, shown
    for hidden in ("case-", "integrity_failed", "legal_schedule", "T01:"):
        assert hidden not in cal, hidden
    page.screenshot("calendar-1000x700.png")
    page.close()


@case
def a_calendar_item_opens_its_case_only_after_the_program_finds_it_again():
    resolved = {"resolved": True, "caseId": "case-" + "a" * 32, "kind": "legal_deadline", "id": "deadline-" + "c" * 32,
                "workspaceRoot": ROOT, "projectLabel": "合同纠纷"}
    refused = [({"resolved": False, "reasonCode": "source_removed"}, "这一项已被删除"),
               ({"resolved": False, "reasonCode": "case_ambiguous"}, "有多个案件使用同一案件编号"),
               ({"resolved": False, "reasonCode": "something_new"}, "这一项已无法打开，请刷新日程"),
               ({"__error": "本机案件当前不可用"}, "本机案件当前不可用")]
    for reply, shown in refused:
        page = signed_in_page(dict(CASES, ResolveGlobalCalendarSource=reply))
        page.click_text(".sidebar-tools button", "全部日程")
        page.wait("document.querySelector('.dialog .calendar li button')")
        page.eval("document.querySelector('.dialog .calendar li button').click(); true")
        page.wait("document.body.innerText.includes(%s)" % json.dumps(shown))
        assert page.calls("ResolveGlobalCalendarSource") == [[{"caseId": "case-" + "a" * 32, "kind": "legal_deadline",
                                                              "id": "deadline-" + "c" * 32}]]
        assert page.eval("document.querySelector('.dialog .calendar')") is not None, "the calendar closed"
        for hidden in ("source_removed", "case_ambiguous", "something_new"):
            assert hidden not in page.eval("document.body.innerText"), hidden
        page.close()
    page = signed_in_page(dict(CASES, ResolveGlobalCalendarSource=resolved))
    page.click_text(".sidebar-tools button", "全部日程")
    page.wait("document.querySelector('.dialog .calendar li button')")
    page.eval("document.querySelector('.dialog .calendar li button').click(); true")
    page.wait("document.querySelector('.case-view .case-profile') && !document.querySelector('.dialog .calendar')")
    assert page.calls("GetCaseProfile")[-1] == [ROOT], page.calls("GetCaseProfile")
    page.close()


@case
def the_case_page_reads_tasks_again_once_on_case_tasks_changed():
    page = signed_in_page(CASES)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelectorAll('.case-view .task').length === 2 && "
              "document.querySelector('.case-view dd').textContent.includes('张三诉李四')")
    page.wait("document.querySelector('.case-timeline li')")
    case_section(page, "tasks")
    text = case_page_text(page)
    # Local time (UTC+8) to the minute, statuses, sources and reasons through the label table.
    for shown in ("借款合同.pdf", "需人工复核", "张三 · 原告、保证人", "证据目录", "导入材料 借款合同.pdf", "律师日程（内容已损坏）",
                  "脱敏记录（不是可安全读取的普通文件）", "2026-12-20 18:00", "2026-12-28 18:28 起草起诉状", "待办 → 进行中",
                  "2026-12-28 23:59 整理证据目录", "当前状态：待办", "时间不明 协作邀请已发出", "2026-12-20 18:00"):
        assert shown in text, shown
    for hidden in ("case-" + "a" * 32, "案件编号", "T10:", "Z", "pending", "in_progress", "legal_schedule", "json_invalid",
                   "collaboration.", "redaction_audits"):
        assert hidden not in text, hidden
    page.screenshot("case-1000x700.png")
    assert page.calls("GetCaseTasks") == [[ROOT]]
    assert page.eval("window.__count('GetCaseActivityTimeline')") == 1
    page.emit("case-tasks:changed", {"workspaceRoot": ROOT})
    page.emit("case-tasks:changed", {"workspaceRoot": "/cases/别的案件"})
    page.settle()
    page.eval("new Promise(r => setTimeout(r, 300))")
    assert page.eval("window.__count('GetCaseTasks')") == 2
    assert page.eval("window.__count('GetCaseActivityTimeline')") == 2
    page.eval("""(() => { const s = document.querySelector('.case-view .task select'); s.value = 'pending_review';
        s.dispatchEvent(new Event('change')); return true; })()""")
    page.wait("window.__count('UpdateCaseTaskStatus') === 1")
    assert page.calls("UpdateCaseTaskStatus") == [[{"workspaceRoot": ROOT, "expectedRevision": 4, "taskId": "t-1",
                                                    "status": "pending_review"}]]
    # Another window's change tells this one nothing: coming back to the window reads the case again.
    page.eval("window.dispatchEvent(new Event('focus')); true")
    page.wait("window.__count('GetCaseTasks') === 3 && window.__count('GetCaseActivityTimeline') === 3")
    page.size(600, 500)
    page.settle()
    page.screenshot("case-600x500.png")
    page.close()


REMOTE = "case-" + "c" * 32


def binding(remote, label, alias, **extra):
    return dict({"accountScope": "https://auth.halvane.com|user:42", "remoteCaseId": remote, "remoteAlias": alias,
                 "workspaceRoot": "/cases/" + label, "localCaseId": "case-" + "d" * 32, "projectLabel": label,
                 "boundAt": "2026-12-01T08:00:00Z", "updatedAt": "2026-12-01T08:00:00Z", "pauseReason": "none"}, **extra)


@case
def the_case_page_lists_the_accounts_other_bound_cases_in_the_lawyers_words():
    others = [binding("case-" + "e" * 32, "王五劳动争议", "王五案"),
              binding("case-" + "b" * 32, "赵六合同纠纷", "赵六案", protocolVersion=2, accessRevision=3,
                      membershipStatus="active", role="member"),
              binding("case-" + "f" * 32, "隐藏的案件", "隐藏案", unavailable=True)]
    page = signed_in_page(dict(CASES, ListCollaborationCaseBindings={"bindings": others, "legacyUnclaimedCount": 0,
                                                                     "generatedAt": "2026-12-27T17:00:00Z"}))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelectorAll('.case-collab .collab-list li').length === 3")
    text = page.eval("document.querySelector('.case-collab').innerText")
    # Only a binding whose access the service verified is "同步中": it is the one that carries
    # tasks and comments both ways.
    for shown in ("王五劳动争议 · 王五案 · 已绑定，等待协作服务确认权限", "赵六合同纠纷 · 赵六案 · 同步中",
                  "隐藏的案件 · 隐藏案 · 本机案件当前不可用", "登记到协作服务", "加入受邀的协作案件"):
        assert shown in text, (shown, text)
    assert page.eval("document.querySelectorAll('.collab-unavailable').length") == 1
    assert page.calls("ResolveCollaborationCaseBindingForWorkspace") == [[{"workspaceRoot": ROOT}]]
    page.screenshot("case-collaboration-1000x700.png")
    # Another window's change of the bindings is read again.
    page.emit("collaboration-bindings:changed", {"remoteCaseId": REMOTE, "workspaceRoot": ROOT})
    page.wait("window.__count('ResolveCollaborationCaseBindingForWorkspace') === 2")
    page.close()


@case
def a_conflict_card_adopts_the_servers_fields_and_goes():
    conflict = {"workspaceRoot": ROOT, "projectLabel": "合同纠纷", "remoteAlias": "张三案", "remoteCaseId": REMOTE,
                "taskId": "task-" + "1" * 32, "taskTitle": "起草答辩状", "domainRevision": 7,
                "operationId": "sync-op-" + "2" * 32, "detectedAt": "2026-12-01T08:00:00Z",
                "local": {"status": "completed", "revision": 5},
                "remote": {"status": "pending_review", "title": "起草答辩状（定稿）", "revision": 9}}
    other = dict(conflict, workspaceRoot="/cases/王五劳动争议", taskTitle="别的案件的事项")
    bound = dict(binding(REMOTE, "合同纠纷", "张三案"), workspaceRoot=ROOT, role="owner", protocolVersion=2)
    page = signed_in_page(dict(CASES, ResolveCollaborationCaseBindingForWorkspace={"found": True, "binding": bound},
                               ListCollaborationCaseBindings={"bindings": [], "legacyUnclaimedCount": 0,
                                                              "generatedAt": "2026-12-27T17:00:00Z"},
                               ListCollaborationSyncConflicts={"conflicts": [conflict, other], "unavailableCaseCount": 0,
                                                               "unavailableCases": [], "generatedAt": "2026-12-27T17:00:00Z"},
                               AdoptRemoteCollaborationFields={"state": "adopted_remote_fields", "revision": 8}))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelectorAll('.case-collab .collab-conflict').length === 1")
    text = page.eval("document.querySelector('.collab-conflict').innerText")
    for shown in ("起草答辩状", "本机： 已完成", "服务器： 待审核 · 起草答辩状（定稿）", "采用远端"):
        assert shown in text, (shown, text)
    assert "别的案件的事项" not in page.eval("document.querySelector('.case-collab').innerText")
    page.eval("window.__FAKE__.replies.ListCollaborationSyncConflicts = {conflicts: [], unavailableCaseCount: 0, "
              "unavailableCases: [], generatedAt: '2026-12-27T17:01:00Z'}; true")
    page.click_text(".collab-conflict button", "采用远端")
    page.wait("document.querySelector('.case-collab .collab-binding') && !document.querySelector('.collab-conflict')")
    assert page.calls("AdoptRemoteCollaborationFields") == [[{
        "workspaceRoot": ROOT, "expectedRevision": 7, "remoteCaseId": REMOTE, "taskId": "task-" + "1" * 32,
        "operationId": "sync-op-" + "2" * 32}]]
    page.close()


LONG_TITLE = "关于" + "某某有限责任公司" * 12 + "合同纠纷案的答辩状定稿"


def notice(seq, kind, presented="", **extra):
    return dict({"id": "notice-%d" % seq, "deliverySeq": seq, "kind": kind, "caseId": REMOTE, "actorId": 7,
                 "actorName": "王律师", "payload": {}, "createdAt": "2026-12-27T10:0%d:00Z" % seq},
                **({"presentedAt": presented} if presented else {}), **extra)


def sync_snapshot(notifications, **extra):
    return dict({"accountScope": "https://auth.halvane.com|user:42", "cursor": 3, "status": "synced",
                 "notifications": notifications,
                 "unpresented": sorted([n for n in notifications if "presentedAt" not in n], key=lambda n: n["deliverySeq"]),
                 "legacyUnclaimedBindingCount": 0, "pendingOperationCount": 0, "conflictCount": 0, "retryWaitCount": 0,
                 "authRequiredCount": 0, "permanentErrorCount": 0, "pausedOperationCount": 0, "pausedConflictCount": 0,
                 "droppedNotificationCount": 0, "droppedReceiptCount": 0, "unavailableBindings": [],
                 "generatedAt": "2026-12-27T17:00:00Z"}, **extra)


def operation(n, kind, state, **extra):
    return dict({"operationId": "sync-op-%032d" % n, "idempotencyKey": "sync-op-%032d" % n,
                 "accountScope": "https://auth.halvane.com|user:42", "kind": kind, "caseId": REMOTE, "state": state,
                 "attempts": 2, "createdAt": "2026-12-27T09:0%d:00Z" % n}, **extra)


# Part of the program's kind table, as ListCollaborationNotificationKinds answers it.
KINDS = {"kinds": [{"kind": "task_assigned", "label": "收到案件事项", "titled": True},
                   {"kind": "case_member_added", "label": "协作成员已加入", "titled": False},
                   {"kind": "handoff_accepted", "label": "对方已确认接收交接", "titled": False}],
         "otherLabel": "收到案件协作通知"}
# The collaboration cycle waits for its first answer: the page's own reads are counted here.
COLLAB_PAGE = dict(SIGNED_IN, ResumeCollaborationSyncAfterLogin={"__delayMs": 10 ** 7, "value": None},
                   ListCollaborationNotificationKinds=KINDS, ListCollaborationCaseBindings={
    "bindings": [binding(REMOTE, "合同纠纷", "张三案")], "legacyUnclaimedCount": 0, "generatedAt": "2026-12-27T17:00:00Z"})


def collaboration_page(replies):
    page = signed_in_page(dict(COLLAB_PAGE, **replies))
    page.click_text(".sidebar-tools button", "协作")
    page.wait("document.querySelector('.collab-page h3')")
    return page


def page_text(page):
    return page.eval("document.querySelector('.collab-page').innerText")


@case
def the_collaboration_inbox_marks_new_notices_as_shown():
    snapshot = sync_snapshot([notice(4, "task_deadline_soon"),
                              notice(3, "task_assigned", payload={"title": LONG_TITLE}),
                              notice(2, "case_member_added"),
                              notice(1, "handoff_accepted", presented="2026-12-27T11:00:00Z")])
    page = collaboration_page({"GetCollaborationSyncSnapshot": snapshot, "MarkCollaborationNotificationsPresented": None})
    page.wait("window.__count('MarkCollaborationNotificationsPresented') === 1")
    # Shown newest first; the two not shown before carry the mark and are recorded as shown, oldest first.
    assert page.calls("MarkCollaborationNotificationsPresented") == [[["notice-2", "notice-3", "notice-4"]]]
    rows = page.eval("[...document.querySelectorAll('.collab-notice')].map(li => [li.classList.contains('unread'), "
                     "!!li.querySelector('.collab-mark'), li.innerText])")
    assert [r[:2] for r in rows] == [[True, True], [True, True], [True, True], [False, False]], rows
    # Each kind's text from the program's table; a kind it does not list reads as the general one.
    for row, shown in ((0, "收到案件协作通知"), (1, "收到案件事项：" + LONG_TITLE),
                       (1, "2026-12-27 18:03 · 张三案 · 来自 王律师"), (2, "协作成员已加入"), (3, "对方已确认接收交接")):
        assert shown in rows[row][2], (shown, rows[row][2])
    text = page_text(page)
    for code in ("notice-", REMOTE, "T10:0", "task_assigned"):
        assert code not in text, (code, text)
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.dialog').scrollWidth <= document.querySelector('.dialog').clientWidth + 1")
    page.screenshot("collaboration-inbox-600x500.png")
    page.size(1000, 700)
    # Read again after a change: what was new when the page opened keeps its mark while it stays open,
    # and nothing is recorded twice.
    page.eval("window.__FAKE__.replies.GetCollaborationSyncSnapshot = %s; true" % json.dumps(sync_snapshot(
        [dict(n, presentedAt="2026-12-27T17:00:00Z") for n in snapshot["notifications"]])))
    page.emit("collaboration-sync:changed")
    page.wait("window.__count('GetCollaborationSyncSnapshot') === 2")
    page.settle()
    assert page.eval("document.querySelectorAll('.collab-notice .collab-mark').length") == 3
    assert page.eval("window.__count('MarkCollaborationNotificationsPresented')") == 1
    page.close()


@case
def discarding_a_frozen_outbox_operation_asks_first_and_the_row_goes():
    frozen = operation(1, "task_save", "conflict", title=LONG_TITLE, taskId="task-" + "1" * 32)
    waiting = operation(2, "invitation_respond", "pending", caseId="case-" + "9" * 32, attempts=0)
    page = collaboration_page({"GetCollaborationSyncSnapshot": sync_snapshot([]),
                               "ListCollaborationTerminalControlOperations": [frozen],
                               "ListCollaborationControlOperations": [waiting, frozen],
                               "DiscardCollaborationControlOperation": {"__error": "只能放弃权限失败或冲突冻结的本机待同步操作"}})
    rows = page.eval("[...document.querySelectorAll('.collab-op')].map(li => [!!li.querySelector('.collab-discard'), li.innerText])")
    # Each operation once, oldest first; only the frozen one can be discarded.
    assert [r[0] for r in rows] == [True, False], rows
    for row, shown in ((0, "同步案件事项 · 张三案 · " + LONG_TITLE), (0, "与服务器冲突，已冻结 · 2026-12-27 17:01 加入 · 已尝试 2 次"),
                       (1, "答复邀请"), (1, "等待发送 · 2026-12-27 17:02 加入")):
        assert shown in rows[row][1], (shown, rows[row][1])
    assert "已尝试" not in rows[1][1], rows[1][1]
    page.screenshot("collaboration-1000x700.png")
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.dialog').scrollWidth <= document.querySelector('.dialog').clientWidth + 1")
    page.screenshot("collaboration-600x500.png")
    page.size(1000, 700)
    # The first click only asks; a refusal is shown in Chinese and the row stays.
    page.click_text(".collab-discard", "放弃")
    page.settle()
    assert page.calls("DiscardCollaborationControlOperation") == []
    page.click_text(".collab-discard", "确认放弃")
    page.wait("document.querySelector('.notice-line') && "
              "document.querySelector('.notice-line').textContent.includes('只能放弃权限失败或冲突冻结的本机待同步操作')")
    page.wait("window.__count('ListCollaborationTerminalControlOperations') === 2")
    page.wait("document.querySelectorAll('.collab-op').length === 2")
    page.eval("""Object.assign(window.__FAKE__.replies, {DiscardCollaborationControlOperation: null,
        ListCollaborationTerminalControlOperations: [], ListCollaborationControlOperations: [%s]}); true""" % json.dumps(waiting))
    page.click_text(".collab-discard", "放弃")
    page.click_text(".collab-discard", "确认放弃")
    page.wait("document.querySelectorAll('.collab-op').length === 1 && !document.querySelector('.collab-discard')")
    assert page.calls("DiscardCollaborationControlOperation") == [[{"operationId": frozen["operationId"]}]] * 2
    page.close()


@case
def sync_health_shows_the_state_the_counts_and_what_the_caps_dropped():
    english = "Traceback: TypeError at /home/g/app.js"
    for last_error, shown in (("无法连接协作服务，联网后自动重试", True), (english, False)):
        page = collaboration_page({"GetCollaborationSyncSnapshot": sync_snapshot(
            [], status="retry_wait", lastAttemptAt="2026-12-27T16:59:00.123456789Z", lastSuccessAt="2026-12-27T16:00:00Z",
            lastError=last_error, pendingOperationCount=4, waitingOperationCount=4, retryWaitCount=1, droppedReceiptCount=3)})
        health = page.eval("document.querySelector('.collab-health').innerText")
        for line in ("上次同步\n2026-12-28 00:59", "上次成功\n2026-12-28 00:00", "等待发送\n4",
                     "等待重试\n1", "因案件长期未绑定而丢弃的协作记录\n3"):
            assert line in health, (line, health)
        assert ("无法连接协作服务，联网后自动重试" in health) == shown, health
        assert ("等待网络重试" in health) != shown, health
        for hidden in ("retry_wait", "Traceback", "T16", "超出保存上限", "冲突"):
            assert hidden not in health, (hidden, health)
        page.close()


@case
def the_sync_line_says_what_waits_was_refused_or_set_aside_and_only_else_synced():
    tasks_retry = "暂时未能读取协作案件“张三案”的事项（协作服务暂时不可用，将自动重试），将自动重试"
    rows = [
        (dict(status="synced"), ["已同步"], []),
        (dict(status="synced", refusedOperationCount=1), ["1 项协作操作未被协作服务接受"], ["已同步"]),
        (dict(status="permanent_error", lastError="部分协作操作因权限、隐私或数据校验失败，需人工处理",
              setAsideNotificationCount=2), ["协作服务发来的 2 条通知无法使用，已单独搁置"], ["需人工处理", "已同步", "网络"]),
        (dict(status="retry_wait", lastError=tasks_retry, pendingOperationCount=2, waitingOperationCount=1,
              refusedOperationCount=1), [tasks_retry, "还有 1 项协作操作等待同步", "1 项协作操作未被协作服务接受"], ["已同步"]),
        (dict(status="permanent_error", lastError="协作服务的通知不符合约定，暂停接收：通知页序号不连续；请转告协作服务的管理员"),
         ["协作服务的通知不符合约定，暂停接收：通知页序号不连续"], ["网络"]),
        (dict(status="pending", pendingOperationCount=3, waitingOperationCount=3, setAsideOperationCount=1),
         ["还有 3 项协作操作等待同步", "1 项协作操作因协作权限变化而搁置"], ["已同步"]),
    ]
    for extra, shown, hidden in rows:
        page = collaboration_page({"GetCollaborationSyncSnapshot": sync_snapshot([], **extra)})
        line = page.eval("document.querySelector('.collab-health dd').innerText")
        for want in shown:
            assert want in line, (extra, want, line)
        for unwanted in hidden:
            assert unwanted not in line, (extra, unwanted, line)
        page.close()


@case
def collaboration_resumes_once_after_sign_in_and_pulls_notification_pages():
    notification_requests.clear()
    notification_pages[:] = [{"items": [{"id": "notice-1", "deliverySeq": 1, "kind": "task_assigned", "caseId": REMOTE,
                                         "taskId": "task-" + "1" * 32, "actor": {"id": 7, "email": "wang@example.cn"},
                                         "payload": {"title": "起草答辩状"}, "createdAt": "2026-12-27T10:00:00Z"}],
                              "nextCursor": 1, "hasMore": False}]
    lease = {"leaseId": "poll-" + "a" * 32, "afterCursor": 0, "expiresAt": "2026-12-27T18:00:00Z"}
    page = signed_in_page(dict(SIGNED_IN, ResumeCollaborationSyncAfterLogin=None, BeginCollaborationNotificationPoll=lease,
                               PersistCollaborationNotificationPage={}, DiscardCollaborationNotificationPoll=None),
                          auth_url=base + "/identity/", init="window.__VUSK_COLLAB_CYCLE_MS__ = 300;")
    page.wait("window.__count('BeginCollaborationNotificationPoll') >= 3")
    assert page.eval("window.__count('ResumeCollaborationSyncAfterLogin')") == 1
    methods = page.eval("window.__calls.map(c => c.method)")
    assert methods.index("ResumeCollaborationSyncAfterLogin") < methods.index("BeginCollaborationNotificationPoll"), methods
    assert page.calls("PersistCollaborationNotificationPage") == [[{
        "leaseId": lease["leaseId"], "previousCursor": 0, "nextCursor": 1, "notifications": [{
            "id": "notice-1", "deliverySeq": 1, "kind": "task_assigned", "caseId": REMOTE, "taskId": "task-" + "1" * 32,
            "actorId": 7, "actorName": "wang@example.cn", "payload": {"title": "起草答辩状"},
            "createdAt": "2026-12-27T10:00:00Z", "readAt": ""}], "feedId": ""}]]
    # An empty page hands its lease back.
    page.wait("window.__count('DiscardCollaborationNotificationPoll') >= 1")
    assert page.calls("DiscardCollaborationNotificationPoll")[0] == [lease["leaseId"]]
    assert notification_requests[0] == ("after=0&limit=100", "Bearer tok-stored"), notification_requests[:2]
    page.close()


@case
def a_program_without_the_collaboration_cycles_runs_on_quietly():
    page = signed_in_page(init="window.__VUSK_COLLAB_CYCLE_MS__ = 200;")
    page.eval("new Promise(r => setTimeout(r, 900))")
    # Each missing step is asked once and never again, and nothing is shown every cycle.
    assert page.eval("window.__count('ResumeCollaborationSyncAfterLogin')") == 1
    assert page.eval("window.__count('BeginCollaborationNotificationPoll')") == 1
    assert page.eval("document.querySelectorAll('.notice-line').length") == 0
    page.close()


MATERIALS = dict(CASES,
                 PickAndImportCaseMaterials={"__delayMs": 400, "value": [
                     {"fileName": "合同.txt", "rawRelativePath": "案件材料/原始材料/合同.txt", "status": "completed"},
                     {"id": "0123456789abcdef", "fileName": "扫描件" * 12 + ".doc",
                      "rawRelativePath": "案件材料/.import-quarantine/" + "a" * 64 + "-扫描.doc", "status": "failed",
                      "errorCode": "unsupported_format", "error": "暂不支持的材料格式"}]},
                 CancelCaseMaterialImport=True, RevealCasePath=None, CaseMaterialsPath="案件材料", InspectCaseMaterialImportRecovery=[],
                 MaterialOCRRuntimeStatus={"sourceReady": False, "pythonReady": False, "dependenciesReady": False,
                                           "modelsReady": False, "ocrReady": False, "installing": False,
                                           "errorCode": "runtime_unavailable", "message": "材料识别运行时尚未安全准备"},
                 ListCaseMaterialFailures=[
                     {"id": "0123456789abcdef", "fileName": "扫描件" * 12 + ".doc",
                      "rawRelativePath": "案件材料/.import-quarantine/" + "a" * 64 + "-扫描.doc", "status": "failed",
                      "errorCode": "unsupported_format", "error": "暂不支持的材料格式"}],
                 GetCaseDomainSnapshot=dict(CASES["GetCaseDomainSnapshot"], documents=[
                     {"id": "合同.txt", "fileName": "合同.txt", "documentType": "contract",
                      "rawPath": "案件材料/原始材料/合同.txt"}]))


@case
def the_case_page_imports_materials_and_follows_their_progress():
    page = signed_in_page(MATERIALS)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-view .case-materials') && document.querySelector('.case-domain li')")
    case_section(page, "materials")
    page.click_text(".case-view .case-materials button", "导入材料")
    page.wait("window.__count('PickAndImportCaseMaterials') === 1")
    assert page.calls("PickAndImportCaseMaterials") == [[ROOT]]
    assert page.eval("document.querySelector('.case-materials button.primary').disabled") is True
    page.emit("case-materials:progress", {"workspaceRoot": ROOT, "fileName": "合同.txt", "current": 1, "total": 2,
                                          "state": "processing"})
    page.emit("case-materials:progress", {"workspaceRoot": "/cases/别的案件", "fileName": "x", "current": 9, "total": 9,
                                          "state": "processing"})
    page.wait("document.querySelector('.material-status').textContent === '正在处理第 1/2 份：合同.txt'")
    page.click_text(".case-view .case-materials button", "停止导入")
    page.wait("window.__count('CancelCaseMaterialImport') === 1")
    assert page.calls("CancelCaseMaterialImport") == [[ROOT]]
    page.wait("document.querySelector('.material-status').textContent === '完成 1 份，未完成 1 份'")
    text = page.eval("document.querySelector('.material-failures').textContent")
    assert "暂不支持的材料格式" in text and "unsupported_format" not in text, text
    page.wait("document.querySelector('.case-domain').textContent.includes('合同.txt · 合同')")
    page.wait("window.__count('GetCaseDomainSnapshot') === 2 && window.__count('GetCaseActivityTimeline') === 2")
    page.click_text(".case-view .case-materials button", "在文件管理器中显示")
    page.wait("window.__count('RevealCasePath') === 1")
    page.click_text(".case-view .case-domain button", "在文件管理器中显示")
    page.wait("window.__count('RevealCasePath') === 2")
    assert page.calls("RevealCasePath") == [[ROOT, "案件材料"], [ROOT, "案件材料/原始材料/合同.txt"]]
    page.screenshot("materials-1000x700.png")
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.case-sections').scrollWidth <= document.querySelector('.case-sections').clientWidth + 1")
    page.screenshot("materials-600x500.png")
    page.close()


SEARCH_HIT = {"id": "a" * 24, "documentId": "b" * 24, "fileName": "合同.txt",
              "headingPath": ["合同.txt", "第一章 总则", "第三条 违约责任"], "articleNumber": "第三条",
              "snippet": "第三条 违约责任 任何一方违约的，应支付<b>违约金</b>。", "score": 41.5,
              "rankReason": "短语匹配 · 覆盖100% · 关键词向量", "charStart": 60, "charEnd": 95,
              "sourceKind": "original", "sourceRelativePath": "案件材料/原始材料/合同.txt",
              "parsedRelativePath": "案件材料/解析结果/合同.txt.md"}


def search(page, query):
    page.eval("(() => { const f = document.querySelector('.case-search'); f.querySelector('input').value = %s;"
              " f.requestSubmit(); return true; })()" % json.dumps(query))


@case
def the_case_page_searches_materials_and_names_what_it_skipped():
    page = signed_in_page(dict(MATERIALS, SearchCaseMaterials={
        "query": "违约金", "results": [SEARCH_HIT, dict(SEARCH_HIT, id="c" * 24, fileName="笔记.md", headingPath=None,
                                                         articleNumber=None, snippet="违约金另计")],
        "documentCount": 2, "chunkCount": 7, "skippedCount": 2,
        "skipped": [{"fileName": "大材料.txt", "reason": "file_too_large"}, {"fileName": "旧.txt", "reason": "odd_code"}],
        "truncated": False, "searchedAt": "2026-12-28T10:00:00+08:00"}))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-view .case-search')")
    case_section(page, "materials")
    search(page, "  违约金 ")
    page.wait("document.querySelectorAll('.case-search-results .hit').length === 2")
    assert page.calls("SearchCaseMaterials") == [[ROOT, "违约金", 20]]
    first = page.eval("document.querySelector('.hit').innerText")
    assert "合同.txt › 第一章 总则 › 第三条 违约责任" in first, first
    assert "第三条" in page.eval("document.querySelector('.hit .badge').textContent")
    # The snippet is the material's text: markup in it stays text.
    assert page.eval("document.querySelector('.hit-snippet').textContent") == "第三条 违约责任 任何一方违约的，应支付<b>违约金</b>。"
    assert page.eval("document.querySelectorAll('.hit-snippet b').length") == 0
    # A hit without headings shows no path and no article.
    assert page.eval("document.querySelectorAll('.hit')[1].querySelector('.hit-path, .badge')") is None
    skipped = page.eval("document.querySelector('.hit-skipped').innerText")
    assert "2 份材料未能检索" in skipped and "大材料.txt：解析文本超过 8MB，未检索" in skipped, skipped
    assert "旧.txt：材料不可用，需重新索引或重新导入" in skipped and "odd_code" not in skipped, skipped
    page.eval("document.querySelector('.case-search').scrollIntoView(); true")
    page.screenshot("case-search-1000x700.png")
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.case-sections').scrollWidth <= document.querySelector('.case-sections').clientWidth + 1")
    page.close()

    # A failure shows the program's text; a blank query asks nothing.
    page = signed_in_page(dict(MATERIALS, SearchCaseMaterials={"__error": "案件检索超时，请缩短检索内容或减少案件材料后重试"}))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-view .case-search')")
    search(page, " \u3000 ")
    page.settle()
    assert page.eval("window.__count('SearchCaseMaterials')") == 0
    search(page, "违约金")
    page.wait("document.querySelector('.case-search-results .form-error') && "
              "document.querySelector('.case-search-results .form-error').textContent === "
              "'案件检索超时，请缩短检索内容或减少案件材料后重试'")
    page.close()


TEMPLATE_A = {"id": "user-" + "a" * 32, "name": "起诉状" + XSS, "description": "", "category": "custom",
              "content": "原告：{{原告}}", "fields": [{"id": "原告", "label": "原告", "type": "textarea", "required": False}],
              "sourceOriginalName": "起诉状.docx", "sourceStoredName": "user-" + "a" * 32 + ".source.docx",
              "sourceSha256": "c" * 64, "sourceType": "docx", "hasSourceDocument": True,
              "createdAt": "2026-12-20T10:00:00+08:00", "updatedAt": "2026-12-20T10:00:00+08:00"}
TEMPLATE_B = dict(TEMPLATE_A, id="user-" + "b" * 32, name="答辩状", sourceType="md", hasSourceDocument=False,
                  sourceStoredName="user-" + "b" * 32 + ".source.md",
                  fields=[{"id": "被告", "label": "被告", "type": "textarea", "required": False}])
TEMPLATES = dict(CASES,
                 ListUserDocumentTemplates={"templates": [TEMPLATE_A], "skippedCount": 1, "truncated": True},
                 PickAndImportDocumentTemplate={"canceled": False, "template": TEMPLATE_B},
                 GetCaseRedactionSettings={"enabled": True, "policy": "external_client", "revision": 1},
                 PrepareUserDocumentTemplateForWriting={
                     "templateId": TEMPLATE_B["id"], "name": "我的自定义模板",
                     "content": "被告 {{模板字段1}}，电话 138****8000" + XSS,
                     "fields": [{"id": "模板字段1", "label": "模板字段1", "type": "textarea", "required": False}],
                     "redactionEnabled": True, "redactedCount": 1, "contentSha256": "d" * 64})


@case
def the_case_page_imports_a_template_and_hands_it_to_the_writing_panel():
    page = signed_in_page(TEMPLATES)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-templates .template-item')")
    case_section(page, "writing")
    assert page.calls("ListUserDocumentTemplates") == [[ROOT]]
    notice = page.eval("document.querySelector('.template-notice').textContent")
    assert "有 1 个模板" in notice and "前 100 个" in notice, notice
    assert page.eval("document.querySelector('.template-item input').checked") is True
    page.click_text(".case-templates button", "导入模板")
    page.wait("document.querySelectorAll('.template-item').length === 2")
    assert page.calls("PickAndImportDocumentTemplate") == [[ROOT]]
    names = page.eval("[...document.querySelectorAll('.template-item')].map(e => e.textContent)")
    assert names[0].startswith("答辩状") and "字段：被告" in names[0], names
    assert page.eval("document.querySelector('.template-item input').checked") is True
    # The writing panel offers the case's templates, the imported one too, and takes the chosen one.
    offered = page.eval("[...document.querySelectorAll('.writing-template option')].map(o => [o.value, o.textContent])")
    assert offered == [["", "不使用模板"], [TEMPLATE_B["id"], "答辩状"], [TEMPLATE_A["id"], "起诉状" + XSS]], offered
    page.click_text(".case-templates button", "用此模板写作")
    assert page.eval("document.querySelector('.writing-template').value") == TEMPLATE_B["id"]
    assert page.eval("document.activeElement === document.querySelector('.writing-instructions')") is True
    # Nothing is prepared before the lawyer asks for the request.
    assert page.calls("PrepareUserDocumentTemplateForWriting") == []
    assert page.eval("window.__pwned === undefined") is True
    page.screenshot("templates-1000x700.png")
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.case-sections').scrollWidth <= document.querySelector('.case-sections').clientWidth + 1")
    page.screenshot("templates-600x500.png")
    page.assert_quiet()
    page.close()


SNAPSHOT = "e" * 64
LAW = {"id": "ZmY4MDgxODE3OTZhNjM2YTAxNzk4MjJhMTk2NDBjOTI", "title": "中华人民共和国民法典" + XSS, "lawType": "法律",
       "authority": "全国人民代表大会", "publishDate": "2020-05-28", "effectiveDate": "2021-01-01", "validity": "现行有效",
       "detailUrl": "https://flk.npc.gov.cn/detail2.html?ZmY4MDgxODE3OTZhNjM2YTAxNzk4MjJhMTk2NDBjOTI",
       "outline": ["第一编 总则", "第三编 合同", "第五百七十七条 违约责任"], "score": 0.93, "strategies": ["标题精确"]}
HIT = {"id": "a" * 24, "documentId": "b" * 24, "fileName": "买卖合同" * 15 + ".docx",
       "headingPath": ["第五条 违约责任", "（二）逾期交货"], "articleNumber": "第五条",
       "snippet": "卖方逾期交货的，每日按货款的千分之一支付违约金" + XSS, "score": 0.81, "rankReason": "标题命中",
       "charStart": 10, "charEnd": 90, "sourceKind": "original"}
RESEARCH = {"query": "民法典第五百七十七条", "caseResults": [HIT], "officialResults": [LAW],
            "sources": [{"id": "case", "name": "当前案件材料", "status": "failed", "count": 1,
                         "message": "案件材料 \"证据目录.pdf\" 不可用：提交未完成，请重试导入"},
                        {"id": "npc", "name": "国家法律法规数据库", "status": "completed", "count": 1}],
            "researchedAt": "2026-12-28T02:05:09Z", "redactionEnabled": False, "materialSnapshotSha256": SNAPSHOT}
BLOCKED = dict(RESEARCH, officialResults=[], redactionEnabled=True,
               sources=[{"id": "case", "name": "当前案件材料", "status": "completed", "count": 1},
                        {"id": "npc", "name": "国家法律法规数据库", "status": "blocked", "count": 0,
                         "message": "案件已启用脱敏，未向外部官方法规来源发送查询词"}])
CITATIONS = {"stats": {"totalCitations": 4, "verified": 1, "notFound": 1, "contentMismatch": 1, "invalid": 1, "externalLinks": 2},
             "checks": [
                 {"rawText": "[1]", "indices": [1], "line": 1, "column": 4, "context": "依据合同[1]", "status": "verified",
                  "matchedDocument": {"title": "买卖合同", "relativePath": "案件材料/解析结果/买卖合同.docx.md",
                                      "sourceKind": "original", "score": 1},
                  "details": "[1] 已在本案材料中匹配“买卖合同”；这只验证来源归属，具体引文仍需逐字核对。"},
                 {"rawText": "[2]", "indices": [2], "line": 2, "column": 0, "context": "[2]", "status": "not_found",
                  "details": "[2] 在当前案件材料中未找到对应源文件。"},
                 {"rawText": "[3]", "indices": [3], "line": 3, "column": 0, "context": "[3]", "status": "content_mismatch",
                  "matchedDocument": {"title": "合同", "relativePath": "案件材料/解析结果/合同.txt.md", "sourceKind": "original",
                                      "score": 0.65},
                  "details": "[3] 仅与“合同”弱匹配（65%），请人工核对。"},
                 {"rawText": "[0]", "indices": None, "line": 4, "column": 0, "context": "[0]", "status": "invalid",
                  "details": "引用序号格式无效：引用序号必须在 1 至 1000000 之间"}],
             "links": [{"label": "民法典", "url": "https://flk.npc.gov.cn/detail2.html?x", "line": 5,
                        "status": "authoritative_unchecked", "sourceType": "official",
                        "details": "国家法律法规数据库权威来源已识别；尚未访问并逐字核对原文。"},
                       {"label": "http://example.com/a", "url": "http://example.com/a", "line": 6, "status": "invalid",
                        "sourceType": "other", "details": "链接格式不安全或不是 HTTPS，不能作为已核验来源。"}],
             "recommendations": ["有 1 条编号引用缺少可匹配的本案源文件，请补充材料或替换来源。"],
             "documentCount": 3, "checkedAt": "2026-12-28T02:06:00Z"}
RESEARCH_REPLIES = dict(CASES, SearchLegalResearch={"__delayMs": 400, "value": RESEARCH}, CancelLegalResearch=True,
                        ArmLegalResearchSubmission=None, SubmitToTab=None, VerifyLegalCitations=CITATIONS,
                        CancelLegalCitationVerification=False, ListUserDocumentTemplates={"templates": []})


def research_page(replies):
    page = signed_in_page(replies)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-research textarea')")
    case_section(page, "research")
    return page


def research(page, question):
    page.eval("""(() => { document.querySelector('.research-question').value = %s;
        document.querySelector('.research-form').requestSubmit(); return true; })()""" % json.dumps(question))


@case
def a_typed_question_is_researched_and_both_sources_shown():
    page = research_page(RESEARCH_REPLIES)
    research(page, "  民法典第五百七十七条 ")
    # While it runs the lawyer can stop it; a second submit starts nothing.
    page.wait("!document.querySelector('.case-research button[type=button]').hidden")
    research(page, "另一个问题")
    page.click_text(".case-research button", "取消")
    page.wait("window.__count('CancelLegalResearch') === 1")
    page.wait("document.querySelector('.research-laws')")
    assert page.calls("SearchLegalResearch") == [[ROOT, "  民法典第五百七十七条 "]], page.calls("SearchLegalResearch")
    assert page.calls("CancelLegalResearch") == [[ROOT]]
    assert page.eval("document.querySelector('.case-research button[type=button]').hidden") is True
    text = page.eval("document.querySelector('.research-results').innerText")
    for shown in ("中华人民共和国民法典", "第三编 合同", "第五百七十七条 违约责任", "flk.npc.gov.cn/detail2.html",
                  "全国人民代表大会", "现行有效", "施行 2021-01-01", "第五条 违约责任 › （二）逾期交货",
                  "每日按货款的千分之一", "当前案件材料：失败", "证据目录.pdf", "提交未完成，请重试导入",
                  "国家法律法规数据库：已完成", "2026-12-28 10:05"):
        assert shown in text, (shown, text)
    assert "completed" not in text and "failed" not in text, text
    assert page.eval("document.querySelector('.research-laws a').href").startswith("https://flk.npc.gov.cn/")
    assert page.eval("window.__pwned === undefined") is True
    page.eval("document.querySelector('.case-research').scrollIntoView(); true")
    page.screenshot("research-1000x700.png")
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.case-sections').scrollWidth <= document.querySelector('.case-sections').clientWidth + 1")
    page.screenshot("research-600x500.png")
    # Sending: the conversation is opened, the prompt bound to the research's snapshot, then
    # submitted exactly as bound.
    page.click_text(".research-results button", "送入案件对话")
    page.wait("window.__count('SubmitToTab') === 1")
    arm = page.calls("ArmLegalResearchSubmission")
    assert len(arm) == 1 and arm[0][:4] == [TABS[0]["id"], ROOT, False, SNAPSHOT], arm
    assert "中华人民共和国民法典" in arm[0][4] and "每日按货款的千分之一" in arm[0][4], arm[0][4]
    assert page.calls("SubmitToTab") == [[TABS[0]["id"], arm[0][4]]]
    page.wait("!document.querySelector('.case-view')")
def finding(id_, type_, label, original, redacted, selected=True, review=False):
    return {"id": id_, "type": type_, "typeLabel": label, "original": original, "redacted": redacted,
            "context": "……【" + original + "】……", "confidence": 0.9, "reviewRequired": review,
            "defaultSelected": selected}


LONG_NAME = "起诉状" + "很长的材料名" * 30 + XSS + ".md"
FINDINGS = [finding("id_card-" + "1" * 12, "id_card", "身份证号", "110101199003071234", "110101********1234"),
            finding("phone-" + "2" * 12, "phone", "手机号", "13800138000", "138****8000"),
            finding("case_number-" + "3" * 12, "case_number", "案号", "（2023）京01民初123号", "[案号已脱敏]",
                    selected=False, review=True),
            finding("person_name-" + "4" * 12, "person_name", "姓名", "张三", "当事人甲" + XSS)]
REDACTION = dict(CASES,
                 GetCaseRedactionSettings={"enabled": False, "policy": "external_client", "revision": 0},
                 SetCaseRedactionEnabled={"enabled": True, "policy": "external_client", "revision": 1},
                 ListCaseRedactionDocuments=[{"id": LONG_NAME, "fileName": LONG_NAME, "size": 2048,
                                              "modifiedAt": 1766973600000}],
                 PreviewCaseRedaction={"documentId": LONG_NAME, "fileName": LONG_NAME, "previewHash": "e" * 64,
                                       "policy": "external_client", "findings": FINDINGS,
                                       "typeCounts": {}, "reviewCount": 1, "sourceLength": 60,
                                       "truncated": False, "truncationLimit": 5000},
                 ApplyCaseRedaction={"outputRelativePath": "案件材料/脱敏副本/起诉状.redacted.md",
                                     "reportRelativePath": "案件材料/脱敏副本/起诉状.redacted.redaction.json",
                                     "appliedCount": 2, "createdAt": "2026-12-29T10:05:00+08:00"})
CHECKED = "[...document.querySelectorAll('.redaction-finding input')].map(b => b.checked)"


@case
def the_redaction_section_switches_previews_and_applies_only_the_checked_findings():
    page = signed_in_page(REDACTION)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.redaction-document button') && "
              "!document.querySelector('.redaction-switch input').disabled")
    assert page.eval("document.querySelector('.redaction-switch input').checked") is False
    assert "2025-12-29 10:00" in page.eval("document.querySelector('.redaction-document').textContent")
    # The switch shows what the program answers it stored, not the click.
    page.eval("document.querySelector('.redaction-switch input').click(); true")
    page.wait("document.querySelector('.redaction-switch').textContent.includes('第 1 版')")
    case_section(page, "materials")
    assert page.calls("SetCaseRedactionEnabled") == [[ROOT, True]]
    page.wait("window.__count('GetCaseActivityTimeline') === 2")  # the switch is a line of the timeline
    page.click_text(".redaction-document button", "预览")
    page.wait("document.querySelectorAll('.redaction-finding').length === 4")
    assert page.calls("PreviewCaseRedaction") == [[ROOT, LONG_NAME]]
    # The program's defaults: the case number starts unchecked.
    assert page.eval(CHECKED) == [True, True, False, True]
    rows = page.eval("[...document.querySelectorAll('.redaction-finding')].map(e => e.textContent)")
    assert "手机号" in rows[1] and "第 2 处" in rows[1] and "138****8000" in rows[1], rows
    assert "需人工复核" in rows[2], rows
    page.screenshot("redaction-preview-1000x700.png")
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.case-sections').scrollWidth <= document.querySelector('.case-sections').clientWidth + 1")
    page.screenshot("redaction-preview-600x500.png")
    page.size(1000, 700)
    # The phone unchecked: exactly the two other checked findings go, with the preview's id and hash.
    page.eval("document.querySelectorAll('.redaction-finding input')[1].click(); true")
    page.click_text(".redaction-preview button", "应用")
    page.wait("!document.querySelector('.redaction-copies').hidden")
    assert page.calls("ApplyCaseRedaction") == [[{"workspaceRoot": ROOT, "documentId": LONG_NAME, "previewHash": "e" * 64,
                                                  "selectedEntityIds": [FINDINGS[0]["id"], FINDINGS[3]["id"]],
                                                  "confirmedNoFindings": False}]]
    copies = page.eval("document.querySelector('.redaction-copies').textContent")
    # The copy goes by the material's own name, never by a file of the program's.
    assert copies.startswith("已生成的脱敏副本：起诉状") and "脱敏 2 处" in copies and "2026-12-29 10:05" in copies, copies
    assert ".redacted.md" not in copies and ".json" not in copies and "脱敏副本/" not in copies, copies
    page.wait("window.__count('GetCaseActivityTimeline') === 3")
    assert page.eval("window.__pwned === undefined") is True
    page.screenshot("redaction-applied-1000x700.png")
    # The program's refusal is shown in its words, and nothing checked cannot be applied.
    page.eval("window.__FAKE__.replies.ApplyCaseRedaction = {__error: '材料在预览后已变化，请重新预览'}; true")
    page.click_text(".redaction-document button", "预览")
    page.wait("document.querySelectorAll('.redaction-finding').length === 4")
    page.click_text(".redaction-preview button", "应用")
    page.wait("document.querySelector('.redaction-error').textContent.includes('材料在预览后已变化，请重新预览')")
    page.eval("document.querySelectorAll('.redaction-finding input').forEach(b => b.checked && b.click()); true")
    assert page.eval("[...document.querySelectorAll('.redaction-preview button')].find(b => b.textContent === '应用').disabled") is True
    page.close()


@case
def an_answer_for_a_case_page_opened_before_is_dropped():
    # The page reopened while a research ran: the new page's section stays as it opened, and its
    # own research is not stopped by the older one's ending.
    page = research_page(dict(RESEARCH_REPLIES, SearchLegalResearch={"__delayMs": 800, "value": RESEARCH}))
    research(page, "民法典")
    page.wait("window.__count('SearchLegalResearch') === 1")
    page.eval("document.querySelector('.case-view-close').click(); true")
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-research textarea')")
    page.eval("window.__FAKE__.replies.SearchLegalResearch = {__delayMs: 2000, value: %s}; true" % json.dumps(RESEARCH))
    research(page, "合同法")
    page.wait("window.__count('SearchLegalResearch') === 2")
    page.eval("new Promise(r => setTimeout(r, 1000))")
    assert page.eval("document.querySelectorAll('.research-laws').length") == 0
    assert page.eval("document.querySelectorAll('.case-research').length") == 1
    assert page.eval("document.querySelector('.research-question').value") == "合同法"
    assert page.eval("document.querySelector('.research-form button[type=submit]').disabled") is True
    page.wait("document.querySelector('.research-laws')")
    page.close()


@case
def a_blocked_source_and_a_refused_arming_are_shown_in_the_programs_words():
    refusal = "案件已启用脱敏，本次法律调研不能送入 AI；请关闭脱敏后重新调研，或等待支持经律师确认的安全查询词"
    page = research_page(dict(RESEARCH_REPLIES, SearchLegalResearch=BLOCKED,
                              ArmLegalResearchSubmission={"__error": refusal}))
    research(page, "买卖合同违约金")
    page.wait("document.querySelector('.research-sources')")
    text = page.eval("document.querySelector('.research-sources').innerText")
    assert "国家法律法规数据库：已阻止" in text and "未向外部官方法规来源发送查询词" in text, text
    assert "blocked" not in text, text
    assert "已启用脱敏" in page.eval("document.querySelector('.research-results').innerText")
    page.click_text(".research-results button", "送入案件对话")
    page.wait("document.querySelector('.research-arm-error').textContent === %s" % json.dumps(refusal))
    assert page.calls("ArmLegalResearchSubmission")[0][2] is True
    assert page.calls("SubmitToTab") == []
    # A refused question keeps the form and shows why; a changed snapshot is the program's text.
    for raw in ("请输入法律问题或法规名称", "案件材料快照已变化，请重新执行法律调研"):
        page.eval("window.__FAKE__.replies.SearchLegalResearch = {__error: %s}; true" % json.dumps(raw))
        research(page, " ")
        page.wait("document.querySelector('.research-error').textContent === %s" % json.dumps(raw))
        assert page.eval("document.querySelector('.research-results').textContent") == ""
    page.close()


@case
def a_pasted_manuscript_shows_each_citation_status_in_chinese():
    page = research_page(RESEARCH_REPLIES)
    manuscript = "依据合同[1]\n[2]\n[3]\n[0]\n\n参考文献\n[1] 买卖合同\n"
    page.eval("""(() => { document.querySelector('.research-manuscript').value = %s;
        document.querySelector('.citation-form').requestSubmit(); return true; })()""" % json.dumps(manuscript))
    page.wait("document.querySelector('.citation-checks')")
    assert page.calls("VerifyLegalCitations") == [[ROOT, manuscript]]
    statuses = page.eval("[...document.querySelectorAll('.citation-check .citation-status')].map(e => e.textContent)")
    assert statuses == ["已匹配本案材料", "未找到来源", "弱匹配，需人工核对", "格式无效"], statuses
    links = page.eval("[...document.querySelectorAll('.citation-link .citation-status')].map(e => e.textContent)")
    assert links == ["权威来源，未核对原文", "链接无效"], links
    text = page.eval("document.querySelector('.citation-result').innerText")
    for shown in ("对应材料：买卖合同（100%）", "对应材料：合同（65%）", "共 4 处引用：已匹配 1，未找到 1，弱匹配 1，格式无效 1",
                  "对照本案材料 3 份", "2026-12-28 10:06", "缺少可匹配的本案源文件", "第 4 行"):
        assert shown in text, (shown, text)
    for english in ("verified", "not_found", "invalid", "official"):
        assert english not in text, (english, text)
    # The plain-HTTP link is text, never a link the window would open.
    assert page.eval("document.querySelectorAll('.citation-links a').length") == 1
    page.size(600, 500)
    page.settle()
    page.eval("document.querySelector('.citation-result').scrollIntoView(); true")
    assert page.eval("document.querySelector('.case-sections').scrollWidth <= document.querySelector('.case-sections').clientWidth + 1")
    page.screenshot("citations-600x500.png")
    page.eval("window.__FAKE__.replies.VerifyLegalCitations = {__error: '请粘贴需要核验的文稿'}; true")
    page.eval("document.querySelector('.citation-form').requestSubmit(); true")
    page.wait("document.querySelector('.citation-error').textContent === '请粘贴需要核验的文稿'")
def a_refused_switch_or_a_truncated_preview_leaves_nothing_to_apply():
    truncated = dict(REDACTION["PreviewCaseRedaction"], truncated=True)
    page = signed_in_page(dict(REDACTION, GetCaseRedactionSettings={"enabled": True, "policy": "external_client", "revision": 3},
                               SetCaseRedactionEnabled={"__error": "脱敏设置文件损坏"}, PreviewCaseRedaction=truncated))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.redaction-document button') && "
              "!document.querySelector('.redaction-switch input').disabled")
    page.eval("document.querySelector('.redaction-switch input').click(); true")
    page.wait("document.querySelector('.redaction-error').textContent.includes('脱敏设置文件损坏')")
    page.wait("!document.querySelector('.redaction-switch input').disabled")
    assert page.eval("document.querySelector('.redaction-switch input').checked") is True
    page.click_text(".redaction-document button", "预览")
    page.wait("document.querySelectorAll('.redaction-finding').length === 4")
    assert "安全上限" in page.eval("document.querySelector('.redaction-preview').textContent")
    assert page.eval("[...document.querySelectorAll('.redaction-preview button')].find(b => b.textContent === '应用').disabled") is True
    page.close()


@case
def an_unfinished_import_shows_a_banner_and_failures_retry():
    txn = "txn-" + "b" * 32
    page = signed_in_page(dict(MATERIALS,
                               InspectCaseMaterialImportRecovery=[
                                   {"transactionId": txn, "state": "committing", "sourceLabel": "起诉状" * 10 + ".docx",
                                    "recommendedAction": "finalize", "message": "这份材料的全部文件已写好并核对无误，可完成导入"},
                                   {"transactionId": "invalid-0a1b2c3d", "state": "corrupt", "recommendedAction": "blocked",
                                    "message": "导入记录已损坏或来历不明，需要人工检查"}],
                               RecoverCaseMaterialImport={"transactionId": txn, "outcome": "finalized",
                                                          "message": "材料已完成导入"},
                               RetryCaseMaterialFailure={"__delayMs": 300, "value": {
                                   "id": "0123456789abcdef", "fileName": "扫描.doc", "status": "completed"}}))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.material-recovery:not([hidden]) button')")
    case_section(page, "materials")
    banner = page.eval("document.querySelector('.material-recovery').textContent")
    assert "完成导入" in banner and "需要人工检查" in banner and "finalize" not in banner and "txn-" not in banner, banner
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.case-sections').scrollWidth <= document.querySelector('.case-sections').clientWidth + 1")
    page.screenshot("materials-recovery-600x500.png")
    page.click_text(".material-recovery button", "完成导入")
    page.wait("window.__count('RecoverCaseMaterialImport') === 1")
    assert page.calls("RecoverCaseMaterialImport") == [[ROOT, txn, "finalize"]]
    page.wait("document.querySelector('.notices').textContent.includes('材料已完成导入')")
    page.wait("window.__count('InspectCaseMaterialImportRecovery') === 2 && window.__count('GetCaseDomainSnapshot') === 2")
    page.click_text(".material-failures button", "重试")
    page.wait("window.__count('RetryCaseMaterialFailure') === 1")
    assert page.calls("RetryCaseMaterialFailure") == [[ROOT, "0123456789abcdef"]]
    assert page.eval("document.querySelector('.case-materials button.primary').disabled") is True
    page.wait("document.querySelector('.material-status').textContent === '扫描.doc：重试完成'")
    page.wait("window.__count('ListCaseMaterialFailures') === 3")
    page.close()


@case
def the_ocr_card_installs_the_engine_and_follows_its_progress():
    status = "document.querySelector('.material-ocr-status').textContent"
    button = "[...document.querySelectorAll('.material-ocr button')].find(b => b.textContent === '安装')"
    page = signed_in_page(dict(MATERIALS, InstallMaterialOCRRuntime=False))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait(status + " === '材料识别运行时尚未安全准备'")
    case_section(page, "materials")
    assert page.eval(button + ".hidden") is False
    # Refused (the start-up check runs): the status is asked again and its message shown.
    page.eval("window.__FAKE__.replies.MaterialOCRRuntimeStatus = Object.assign({}, "
              "window.__FAKE__.replies.MaterialOCRRuntimeStatus, {errorCode: 'source_unavailable', "
              "message: 'Halvane 材料识别运行时脚本尚未安全准备'}); true")
    page.eval(button + ".click(); true")
    page.wait("window.__count('InstallMaterialOCRRuntime') === 1 && window.__count('MaterialOCRRuntimeStatus') === 2")
    page.wait(status + " === 'Halvane 材料识别运行时脚本尚未安全准备'")
    assert "source_unavailable" not in page.eval("document.querySelector('.material-ocr').textContent")
    # Started: the events carry the progress; an error gives the button back.
    page.eval("window.__FAKE__.replies.InstallMaterialOCRRuntime = true; true")
    page.eval(button + ".click(); true")
    page.wait("window.__count('InstallMaterialOCRRuntime') === 2 && " + button + ".hidden")
    page.emit("material-ocr:install", {"state": "installing", "message": "正在安装 PDF 与 OCR 依赖（首次安装耗时较长）…",
                                       "percent": 35})
    page.wait(status + " === '正在安装 PDF 与 OCR 依赖（首次安装耗时较长）…'")
    assert page.eval("document.querySelector('.material-ocr progress').value") == 35
    assert page.eval("document.querySelector('.material-ocr-percent').textContent") == "35%"
    page.emit("material-ocr:install", {"state": "error", "message": "安装 OCR 依赖失败：" + XSS, "percent": 35})
    page.wait("!" + button + ".hidden && !" + button + ".disabled")
    assert page.eval("window.__pwned") is None
    assert page.eval(status) == "安装 OCR 依赖失败：" + XSS
    # A step's cause as the program joined it reads as one Chinese sentence.
    page.emit("material-ocr:install", {"state": "error", "percent": 0,
                                       "message": "准备识别引擎失败：读取识别引擎来源: open /opt/ocr/src: permission denied"})
    page.wait(status + " === '准备识别引擎失败：读取识别引擎来源：没有访问权限'")
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.case-sections').scrollWidth <= document.querySelector('.case-sections').clientWidth + 1")
    page.eval("document.querySelector('.material-ocr').scrollIntoView(); true")
    page.settle()
    page.screenshot("materials-ocr-error-600x500.png")
    page.eval(button + ".click(); true")
    page.wait("window.__count('InstallMaterialOCRRuntime') === 3")
    page.eval("window.__FAKE__.replies.MaterialOCRRuntimeStatus = {sourceReady: true, pythonReady: true, "
              "dependenciesReady: true, modelsReady: true, ocrReady: true, installing: false, "
              "message: '材料识别引擎已就绪'}; true")
    page.emit("material-ocr:install", {"state": "done", "message": "Halvane 材料识别引擎安装完成。", "percent": 100})
    page.wait(status + " === '材料识别引擎已就绪'")
    assert page.eval(button + ".hidden") is True
    assert page.eval("document.querySelector('.material-ocr progress').hidden") is True
    page.eval("document.querySelector('.material-ocr').scrollIntoView(); true")
    page.settle()
    page.screenshot("materials-ocr-ready-600x500.png")
    page.close()


@case
def a_refused_case_name_keeps_the_grant_and_the_confirm_button():
    refused = "案件名称不能包含改变文字方向的控制字符"
    page = signed_in_page(dict(CASES, CreateCaseAtWithGrant={"__error": "case_folder_grant_invalid: " + refused}))
    page.click_text(".case-buttons button", "新建案件")
    page.wait("document.querySelector('.dialog form.case-form')")
    submit = """(() => { const f = document.querySelector('.dialog form'); f.querySelector('input').value = %s;
        f.requestSubmit(); return true; })()"""
    page.eval(submit % json.dumps("\u202e反转"))
    page.wait("document.querySelector('.dialog .form-error').textContent.length > 0")
    assert page.eval("document.querySelector('.dialog .form-error').textContent") == refused
    assert page.eval("document.querySelector('.dialog button.primary').hidden") is False
    assert page.eval("[...document.querySelectorAll('.dialog button')].filter(b => !b.hidden)"
                     ".some(b => b.textContent === '重新选择文件夹')") is False
    page.eval(submit % json.dumps("张三诉李四"))
    page.wait("window.__count('CreateCaseAtWithGrant') === 2")
    assert [c[1] for c in page.calls("CreateCaseAtWithGrant")] == ["g-1", "g-1"]
    assert page.calls("CancelCaseFolderGrant") == []
    page.close()


def eight_cases():
    names = ["张三诉李四借款合同纠纷", "王五劳动争议", "北京某某科技有限公司股权转让纠纷", "赵六离婚财产分割",
             "孙七交通事故责任", "周八房屋租赁合同纠纷", "吴九商标侵权", "郑十建设工程施工合同纠纷"]
    tabs, tree = [], [dict(TREE[0], label="Global", children=[
        {"key": "global_topic_g1", "kind": "global_topic", "label": "Global", "topicId": "g1"}])]
    for i, name in enumerate(names):
        root = "/cases/case-%d" % i
        tabs.append({"id": "c%d" % i, "scope": "project", "workspaceRoot": root, "workspaceName": "case-%d" % i,
                     "topicId": "m%d" % i, "topicTitle": "案件主会话", "label": "", "ready": True, "running": False})
        tree.append({"key": "project_" + root, "kind": "project", "label": name, "root": root, "children": [
            {"key": "topic_m%d" % i, "kind": "topic", "label": "案件主会话", "topicId": "m%d" % i, "root": root}]})
    tabs.append({"id": "g", "scope": "global", "workspaceRoot": "/home/g", "workspaceName": "Global", "topicId": "g1",
                 "topicTitle": "Global", "label": "", "ready": True, "running": False})
    return names, tabs, tree


@case
def tabs_are_named_by_their_case_and_scroll_when_they_do_not_fit():
    names, tabs, tree = eight_cases()
    page = Page(dict(SIGNED_IN, ListTabs=tabs, ListProjectTree=tree, HistoryForTab=[]))
    page.wait("document.querySelectorAll('.tab').length === 9 && "
              "document.querySelector('.tab').textContent.includes('张三诉李四')")
    titles = page.eval("[...document.querySelectorAll('.tab .tab-title')].map(b => b.textContent)")
    assert titles == [n + " · 案件主会话" for n in names] + ["全局会话"], titles
    assert "Global" not in page.eval("document.body.innerText")
    assert "全局工作区" in page.eval("document.querySelector('.tree').innerText")
    strip = "document.querySelector('.tab-strip')"
    assert page.eval(strip + ".scrollWidth > " + strip + ".clientWidth")
    # The new-tab button stays inside the window however many tabs there are.
    assert page.eval("document.querySelector('.tab-new').getBoundingClientRect().right <= window.innerWidth")
    page.screenshot("tabs-8-cases-1000x700.png")
    page.eval("document.querySelector('.tab-strip').dispatchEvent(new WheelEvent('wheel', {deltaY: 300, bubbles: true,"
              " cancelable: true})); true")
    assert page.eval(strip + ".scrollLeft") > 0
    page.close()


@case
def the_page_opens_on_the_tab_the_program_names_active():
    tabs = [dict(TABS[0], active=False), dict(TABS[1], active=True, ready=True)]
    page = Page(dict(SIGNED_IN, ListTabs=tabs, HistoryForTab=[]))
    page.wait("document.querySelector('.tab.active')")
    assert page.eval("document.querySelector('.tab.active').dataset.tab") == "t2"
    page.wait("window.__count('HistoryForTab') >= 1")
    assert page.calls("HistoryForTab")[0] == ["t2"]
    page.close()


@case
def two_conversations_of_one_case_are_told_apart_in_the_strip():
    root, name = "/cases/long", "北京某某科技有限公司诉上海某某房地产开发有限公司房屋租赁合同纠纷案"
    topics = ["案件主会话", "请慢慢起草答辩要点"]
    tabs = [{"id": "t%d" % i, "scope": "project", "workspaceRoot": root, "workspaceName": "long", "topicId": "m%d" % i,
             "topicTitle": topic, "label": "", "ready": True, "running": False} for i, topic in enumerate(topics)]
    tree = [TREE[0], {"key": "project_" + root, "kind": "project", "label": name, "root": root, "children": [
        {"key": "topic_m%d" % i, "kind": "topic", "label": topic, "topicId": "m%d" % i, "root": root}
        for i, topic in enumerate(topics)]}]
    for width, height in ((1024, 700), (1920, 1080)):
        page = Page(dict(SIGNED_IN, ListTabs=tabs, ListProjectTree=tree, HistoryForTab=[]), width=width, height=height)
        page.wait("document.querySelectorAll('.tab').length === 2 && "
                  "document.querySelector('.tab').textContent.includes('北京某某')")
        # The case name gives way; each conversation's title is shown whole.
        shown = page.eval("""[...document.querySelectorAll('.tab')].map(t => {
            const topic = t.querySelector('.tab-topic'), name = t.querySelector('.tab-case');
            return [topic.textContent, topic.scrollWidth <= topic.clientWidth + 1, name.scrollWidth > name.clientWidth,
                    t.getBoundingClientRect().width]; })""")
        assert [s[0] for s in shown] == topics, shown
        assert all(s[1] for s in shown), "a conversation's title is cut: %s" % shown
        assert all(s[2] for s in shown), "the long case name is not the part that gives way: %s" % shown
        assert all(s[3] <= 262 for s in shown), shown
        assert page.eval("document.querySelector('.tab').title") == name + " · 案件主会话"
        page.screenshot("tabs-one-case-%dx%d.png" % (width, height))
        page.close()


@case
def program_texts_in_english_reach_the_lawyer_in_chinese():
    replies = dict(SIGNED_IN, CloseTab={"__error": "cannot close the last tab"},
                   CreateTopic={"__error": "desktop case registry unavailable: invalid_json"})
    page = signed_in_page(replies)
    page.eval("document.querySelector('.tab .tab-close').click(); true")
    page.wait("document.querySelector('.notice-line') && "
              "document.querySelector('.notice-line').textContent.includes('这是最后一个会话，不能关闭')")
    page.eval("document.querySelector('.tree .global_folder button[title=\"新建会话\"]').click(); true")
    page.wait("document.body.innerText.includes('案件登记文件无法读取（内容已损坏）')")
    text = page.eval("document.body.innerText")
    for english in ("cannot", "registry", "invalid_json"):
        assert english not in text, english
    page.close()
    # A store's English cause after its Chinese step; a coded Chinese text without its code.
    for raw, shown in [('打开案件事项领域数据: malformed domain "case_tasks": unexpected end of JSON input',
                        "打开案件事项领域数据：文件内容已损坏"),
                       ("打开案件事项领域数据: medium is not a regular file", "打开案件事项领域数据：不是可安全读取的普通文件或文件夹"),
                       ("context canceled", "已停止"),
                       ("case_folder_grant_used: 目录授权已经使用，请重新选择", "目录授权已经使用，请重新选择"),
                       # Every Chinese step, however deep, then its English causes said by what they mean.
                       ("法律检索已阻止：无法核对本案的脱敏识别项: 读取案件化名表: open /c/pseudonyms.json: permission denied",
                        "法律检索已阻止：无法核对本案的脱敏识别项：读取案件化名表：没有访问权限"),
                       ("保存协作案件本机绑定: 协作案件本机绑定已被另一进程更新；未覆盖较新数据，请重试",
                        "保存协作案件本机绑定：协作案件本机绑定已被另一进程更新；未覆盖较新数据，请重试"),
                       ("生成 PDF: 文书正文超过 200000 字安全上限，请拆分后导出", "生成 PDF：文书正文超过 200000 字安全上限，请拆分后导出")]:
        page = signed_in_page(dict(CASES, GetCaseTasks={"__error": raw}))
        page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
        page.wait("document.querySelector('.case-tasks .form-error')")
        got = page.eval("document.querySelector('.case-tasks .form-error').textContent")
        assert got == "操作失败：" + shown, got
        page.close()


@case
def a_damaged_registry_is_named_and_new_global_conversations_are_kept():
    file = "/home/张律师/.config/vusk/desktop-projects.json"
    tree = [{"key": "global_folder", "kind": "global_folder", "label": "Global", "root": "/home/g",
             "registryUnavailable": {"file": file, "reasonCode": "unsafe_medium"},
             "children": [{"key": "global_topic_g1", "kind": "global_topic", "label": "法规检索", "topicId": "g1", "open": True},
                          {"key": "global_topic_g9", "kind": "global_topic", "label": "合同审查", "topicId": "g9"}]}]
    kept = dict(TABS[1], id="t9", topicId="g9", topicTitle="新的会话", registryPending=True)
    page = signed_in_page(dict(SIGNED_IN, ListProjectTree=tree, OpenGlobalTab=kept,
                               CreateTopic={"id": "g9", "title": "新的会话", "createdAt": 1, "registryPending": True}))
    page.wait("document.querySelector('.tree-warning')")
    warning = page.eval("document.querySelector('.tree-warning').textContent")
    assert file in warning and "不是可安全读取的普通文件" in warning and "程序没有改动它" in warning, warning
    assert "新建的全局会话在本次运行中保留" in warning, warning
    # An open conversation is shown in its tab without asking the registry.
    page.click_text(".tree .open-link", "法规检索")
    page.wait("window.__count('SetActiveTab') >= 1")
    assert page.calls("OpenGlobalTab") == []
    # A new one is made and opened; the lawyer is told it is kept but not registered.
    page.eval("document.querySelector('.tree .global_folder button[title=\"新建会话\"]').click(); true")
    page.wait("window.__count('OpenGlobalTab') === 1")
    assert page.calls("CreateTopic") == [["global", "", ""]]
    assert page.calls("OpenGlobalTab") == [["g9"]]
    page.wait("document.querySelector('.notices').innerText.includes('会话已保留，但案件登记文件已损坏')")
    # A kept conversation that is not open is opened through the program's check.
    page.click_text(".tree .open-link", "合同审查")
    page.wait("window.__count('OpenGlobalTab') === 2")
    # The registry reads again: the warning and the notice go.
    repaired = [{k: v for k, v in tree[0].items() if k != "registryUnavailable"}]
    page.eval("window.__FAKE__.replies.ListProjectTree = %s; true" % json.dumps(repaired))
    page.emit("project-tree:changed")
    page.wait("!document.querySelector('.tree-warning') && !document.querySelector('.notices').innerText.includes('会话已保留')")
    page.close()


@case
def hostile_names_and_service_words_are_shown_plain():
    tree = [dict(TREE[0]), dict(TREE[1], label="\u202e反转文字abc", children=[
        {"key": "topic_p1", "kind": "topic", "label": "第一行\n第二行\u2028\u200f", "topicId": "p1", "root": "/cases/合同纠纷"}])]
    page = signed_in_page(dict(SIGNED_IN, ListProjectTree=tree))
    page.wait("document.querySelector('.tree').innerText.includes('反转文字abc')")
    tree_text = page.eval("document.querySelector('.tree').textContent")
    assert "\u202e" not in tree_text and "\u200f" not in tree_text and "\u2028" not in tree_text, repr(tree_text)
    assert "第一行 第二行" in tree_text
    assert page.eval("document.querySelector('.tab .tab-title').textContent") == "反转文字abc · 起诉状草稿"
    page.close()
    page = Page(dict(SIGNED_IN, RestoreGatewayToken=""), auth_url=base + "/identity/")
    page.wait("document.querySelector('form.signin')")
    for account, shown in [("服务故障", "身份服务暂时不可用，请稍后再试"),
                           ("英文答复", "账号或密码错误（身份服务答复：unauthorized）")]:
        page.eval("""(() => { const f = document.querySelector('form.signin');
            f.account.value = %s; f.password.value = 'x'; f.requestSubmit(); return true; })()""" % json.dumps(account))
        page.wait("document.querySelector('.form-error').textContent.includes(%s)" % json.dumps(shown))
        assert "HTTP" not in page.eval("document.body.innerText")
    page.close()
    page = Page(dict(SIGNED_IN, RestoreGatewayToken={"__error": "invalid secure authentication session"}))
    page.wait("document.querySelector('form.signin') && document.body.innerText.includes('保存的登录信息无法读取，请重新登录')")
    assert "invalid" not in page.eval("document.body.innerText")
    page.screenshot("signin-damaged-record-1000x700.png")
    page.close()


@case
def a_save_refused_for_another_windows_change_shows_what_is_stored_now():
    stale = "案件事项已在其他窗口更新（期望版本 4，当前版本 5），请刷新后重试"
    page = signed_in_page(dict(CASES, UpdateCaseTaskStatus={"__error": stale}))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelectorAll('.case-view .task').length === 2")
    case_section(page, "tasks")
    page.eval("""(() => { const s = document.querySelector('.case-view .task select'); s.value = 'completed';
        s.dispatchEvent(new Event('change')); return true; })()""")
    page.wait("window.__count('GetCaseTasks') === 2")
    assert stale in page.eval("document.body.innerText")
    assert page.eval("document.querySelector('.case-view .task select').value") == "in_progress"
    page.close()



@case
def every_turn_ends_with_a_word_live_as_after_a_re_read():
    page = signed_in_page()
    log = lambda: page.eval("document.querySelector('.log').innerText")
    notices = lambda: page.eval("[...document.querySelectorAll('.log .notice')].map(n => n.textContent)")
    # (events of the turn after its start, the last lines under it)
    turns = (
        # Stopped mid-answer: the cut mark at once, as the session keeps it, then the stop.
        ([{"kind": "text", "text": "被告未按约付款，应承"}, {"kind": "turn_done", "err": "context canceled"}],
         ["以上回答没有完成，这里保留的是中断时已显示的部分", "已停止。"]),
        # Stopped before any answer (on the retry line, say): never a question with nothing under it.
        ([{"kind": "retrying", "retryAttempt": 1, "retryMax": 10}, {"kind": "turn_done", "err": "send turn: context canceled"}],
         ["已停止，本轮没有回答。"]),
        # Stopped while a tool runs after a whole answer: no cut mark.
        ([{"kind": "text", "text": "先读取合同。"}, {"kind": "message", "text": "先读取合同。"},
          {"kind": "tool_dispatch", "tool": {"id": "c1", "name": "read_file", "args": "{}"}},
          {"kind": "turn_done", "err": "context canceled"}], ["已停止。"]),
        # Failed mid-answer: the cut mark and the failure.
        ([{"kind": "text", "text": "答"}, {"kind": "turn_done", "err": "服务器繁忙 (HTTP 503)：服务端负载过高。"}],
         ["以上回答没有完成，这里保留的是中断时已显示的部分", "本轮没有完成：模型服务出错。请稍后再试，或在 设置 中换用其他模型"]),
        ([{"kind": "turn_done", "err": "模型服务没有回答"}], ["本轮出错：模型服务没有回答"]),
    )
    for events, want in turns:
        page.emit("agent:event", {"kind": "turn_started", "tabId": "t1"})
        for ev in events:
            page.emit("agent:event", dict(ev, tabId="t1"))
        page.settle()
        assert notices()[-len(want):] == want, (want, notices()[-4:])
        assert page.eval("document.querySelector('.composer-actions .stop-button').hidden") is True, want
    page.screenshot("chat-turn-ends-1000x700.png")
    page.close()

    # The saved conversation says the same of a question left without an answer.
    history = [{"role": "user", "content": "请回答一个问题"}, {"role": "user", "content": "请问管辖法院是哪里"},
               {"role": "assistant", "content": "由被告住所地法院管辖。"}, {"role": "user", "content": "还有别的吗"}]
    page = signed_in_page(dict(SIGNED_IN, HistoryForTab=history))
    page.wait("document.querySelector('.log').innerText.includes('还有别的吗')")
    shown = log()
    assert shown.count("本轮没有回答（已停止或出错）。") == 2, shown
    assert shown.index("请回答一个问题") < shown.index("本轮没有回答") < shown.index("请问管辖法院是哪里"), shown
    page.close()


@case
def a_steered_turns_two_answers_are_apart_live_as_in_the_history():
    def answers(page):
        return page.eval("[...document.querySelectorAll('.log .msg')].map(m => m.classList.contains('assistant') ? "
                         "'A:' + m.querySelector('.md').textContent.trim() : m.classList.contains('notice') ? "
                         "'N:' + m.textContent : 'U:' + m.querySelector('.text').textContent)")
    history = [{"role": "user", "content": "请说明举证责任"},
               {"role": "assistant", "content": "以上意见供参考，请结合原件核对。"},
               {"role": "notice", "content": "\u21aa 请同时考虑诉讼时效问题"},
               {"role": "assistant", "content": "好的，已收到您的问题。"}]
    saved = signed_in_page(dict(SIGNED_IN, HistoryForTab=history))
    saved.wait("document.querySelector('.log').innerText.includes('好的，已收到')")
    want = answers(saved)
    assert want == ["U:请说明举证责任", "A:以上意见供参考，请结合原件核对。", "N:助手已收到引导：请同时考虑诉讼时效问题",
                    "A:好的，已收到您的问题。"], want
    saved.close()
    page = Page(dict(SIGNED_IN, HistoryForTab=[]))
    page.wait("document.querySelector('.tree .open-link') && window.__count('ReplayPendingPrompts') >= 1")
    page.eval("document.querySelector('.composer textarea').value = '请说明举证责任'; true")
    page.click_text(".composer-actions button", "发送")
    page.wait("window.__count('SubmitToTab') === 1")
    page.emit("agent:event", {"kind": "turn_started", "tabId": "t1"})
    for delta in ("以上意见供参考，", "请结合原件核对。"):
        page.emit("agent:event", {"kind": "text", "tabId": "t1", "text": delta})
    page.emit("agent:event", {"kind": "message", "tabId": "t1", "text": "以上意见供参考，请结合原件核对。"})
    page.emit("agent:event", {"kind": "steer", "tabId": "t1", "text": "请同时考虑诉讼时效问题"})
    page.emit("agent:event", {"kind": "text", "tabId": "t1", "text": "好的，已收到您的问题。"})
    page.emit("agent:event", {"kind": "turn_done", "tabId": "t1"})
    page.settle()
    assert answers(page) == want, answers(page)
    page.screenshot("chat-steered-live-1000x700.png")
    page.close()


# (the turn's error as the child reports it, what the lawyer reads)
MODEL_FAILURES = (
    ("Post \"http://127.0.0.1:9/v1/chat/completions\": Couldn't connect to server", "模型服务无法连接"),
    ("认证失败 (HTTP 401)：服务端拒绝了你的 API key。", "模型服务没有接受密钥"),
    ("余额不足 (HTTP 402)：账户余额不足，请前往充值后重试。", "余额不足"),
    ("服务器繁忙 (HTTP 503)：服务端负载过高。已退避重试，请稍后再试。", "模型服务出错"),
    ("model finished without a visible final answer 3 times", "模型连续几次没有给出回答"),
)


@case
def an_unreachable_model_is_one_updating_line_with_a_stop_then_a_next_step():
    page = signed_in_page(dict(SIGNED_IN, CancelTab=None))
    page.emit("agent:event", {"kind": "turn_started", "tabId": "t1"})
    for attempt in (1, 2, 3):
        page.emit("agent:event", {"kind": "retrying", "tabId": "t1", "retryAttempt": attempt, "retryMax": 10})
    page.settle()
    assert page.eval("document.querySelectorAll('.retry-line').length") == 1
    line = page.eval("document.querySelector('.retry-line').innerText")
    assert "模型服务暂时无法连接，正在第 3 次重试…" in line, line
    # The engine's own words for what failed: a service that answers with an error is not said
    # to be out of reach, and one that says it is overloaded is busy.
    for attempt, err, shown in (
            (4, 'deepseek: status 503: {"error":"upstream connect error, reset reason: connection timeout"}',
             "模型服务繁忙，正在第 4 次重试…"),
            (5, "deepseek: status 529: overloaded", "模型服务繁忙，正在第 5 次重试…"),
            (6, "deepseek: status 429: too many requests", "模型服务繁忙，正在第 6 次重试…"),
            (7, "deepseek: status 500: internal error", "模型服务暂时出错，正在第 7 次重试…"),
            (8, "Post \"https://api.deepseek.com/chat/completions\": connection refused", "模型服务暂时无法连接，正在第 8 次重试…")):
        page.emit("agent:event", {"kind": "retrying", "tabId": "t1", "retryAttempt": attempt, "retryMax": 10, "err": err})
        page.settle()
        line = page.eval("document.querySelector('.retry-line').innerText")
        assert shown in line, (err, line)
    page.screenshot("chat-retrying-1000x700.png")
    page.click_text(".retry-line button", "停止")
    page.wait("window.__count('CancelTab') === 1")
    for err, shown in MODEL_FAILURES:
        page.emit("agent:event", {"kind": "turn_started", "tabId": "t1"})
        page.emit("agent:event", {"kind": "retrying", "tabId": "t1", "retryAttempt": 1, "retryMax": 10})
        page.emit("agent:event", {"kind": "turn_done", "tabId": "t1", "err": err})
        page.settle()
        assert page.eval("document.querySelectorAll('.retry-line').length") == 0, err
        last = page.eval("[...document.querySelectorAll('.log .notice')].pop().textContent")
        assert shown in last and "设置" in last and "程序未能完成操作" not in last, (err, last)
        assert "HTTP" not in last and "API" not in last and "connect" not in last, (err, last)
    # A retry that got through leaves no line behind.
    page.emit("agent:event", {"kind": "turn_started", "tabId": "t1"})
    page.emit("agent:event", {"kind": "retrying", "tabId": "t1", "retryAttempt": 1, "retryMax": 10})
    page.emit("agent:event", {"kind": "text", "tabId": "t1", "text": "答复"})
    page.settle()
    assert page.eval("document.querySelectorAll('.retry-line').length") == 0
    page.close()


@case
def showing_a_tab_asks_again_for_the_prompts_it_waits_on():
    page = signed_in_page()
    page.wait("window.__count('ReplayPendingPrompts') === 1")
    page.click_text(".tab-title", "法规检索准备中")
    page.wait("window.__count('HistoryForTab') === 2 && window.__count('ReplayPendingPrompts') === 2")
    page.emit("agent:event", {"kind": "approval_request", "tabId": "t2",
                              "approval": {"id": "ap-1", "tool": "bash", "subject": "写入文件"}})
    page.wait("document.querySelector('.log').textContent.includes('写入文件')")
    page.close()


@case
def a_sign_out_the_program_made_returns_to_the_form_with_the_reason():
    page = signed_in_page()
    page.emit("auth:changed", {"signedIn": True, "notice": "本次登录不会被记住"})
    page.wait("document.querySelector('.notices').textContent.includes('本次登录不会被记住')")
    assert page.eval("!!document.querySelector('.workspace')")
    page.emit("auth:changed", {"signedIn": False, "reason": "Halvane 登录身份已失效，请重新登录"})
    page.wait("document.querySelector('form.signin .form-error').textContent.includes('登录身份已失效')")
    assert page.eval("document.querySelector('header button').hidden") is True
    assert page.calls("SyncGatewayToken") == [["tok-stored"]], "the program already signed out"
    page.close()


@case
def a_restore_that_never_answers_ends_in_the_form():
    page = Page(dict(SIGNED_IN, RestoreGatewayToken={"__delayMs": 3600000, "value": "tok-stored"}))
    page.wait("document.querySelector('form.signin .form-error')?.textContent.includes('恢复登录没有在规定时间内完成')",
              limit=45)
    page.close()


@case
def a_restore_the_program_finishes_late_still_ends_in_the_workspace():
    page = Page(dict(SIGNED_IN, RestoreGatewayToken={"__delayMs": 2500, "value": "tok-stored"}),
                init="window.__VUSK_RESTORE_LIMIT_MS__ = 800;")
    assert "正在恢复登录" in page.eval("document.body.innerText")
    page.wait("document.querySelector('form.signin .form-error')?.textContent.includes('恢复登录没有在规定时间内完成')")
    # The program's restore ends after all: its sign-in stands and the form goes.
    page.wait("document.querySelector('.workspace') && !document.querySelector('form.signin')")
    assert page.calls("SyncGatewayToken") == [["tok-stored"]]
    page.close()


SETTINGS_VIEW = {
    "defaultModel": "deep/chat", "plannerModel": "", "autoPlan": "off",
    "providers": [{"name": "deep", "displayName": "DeepSeek", "builtIn": False, "added": True, "kind": "openai",
                   "models": ["chat", "reasoner"], "modelLabels": ["DeepSeek / chat", "DeepSeek / reasoner"],
                   "apiKeyEnv": "DEEP_KEY", "keySet": True, "requiresKey": True, "configured": True},
                  {"name": "一个名字非常长的本地模型服务商用来检查窄窗口里的换行" * 2, "builtIn": False, "added": False,
                   "models": [XSS], "apiKeyEnv": "", "keySet": False, "requiresKey": False, "configured": True}],
    "officialProviders": [{"name": "deepseek", "builtIn": True, "added": False, "models": ["deepseek-v4-flash"],
                           "apiKeyEnv": "DEEPSEEK_API_KEY", "keySet": False, "requiresKey": True, "configured": False}],
    "permissions": {"mode": "ask", "allow": ["Read"], "ask": [], "deny": ["Bash(rm *)"]},
    "sandbox": {"bash": "enforce", "network": False, "workspaceRoot": "", "allowWrite": [], "shell": "auto"},
    "network": {"proxyMode": "custom", "proxyUrl": "http://lawyer:********@127.0.0.1:3128", "noProxy": "",
                "proxy": {"type": "http", "server": "127.0.0.1", "port": 3128, "username": "lawyer",
                          "password": "********", "passwordSet": True}},
    "agent": {"temperature": 0.3, "maxSteps": 40, "plannerMaxSteps": 10, "systemPrompt": "", "coldResumePrune": True,
              "reasoningLanguage": "zh"},
    "bot": {"enabled": False, "toolApprovalMode": "ask", "feishu": {"enabled": False, "domain": "feishu", "appId": "",
            "appSecretEnv": "FEISHU_BOT_APP_SECRET", "secretSet": False, "verificationToken": "********",
            "verificationTokenSet": True}, "qq": {"enabled": False, "appSecretEnv": "QQ_BOT_APP_SECRET"},
            "weixin": {"enabled": False, "tokenEnv": "WEIXIN_BOT_TOKEN"}, "connections": []},
    "desktopLanguage": "zh", "desktopLayoutStyle": "classic", "desktopTheme": "light", "desktopThemeStyle": "graphite",
    "closeBehavior": "background", "displayMode": "standard", "statusBarStyle": "text", "checkUpdates": False,
    "telemetry": True, "metrics": True, "expandThinking": False,
}
HOOKS_VIEW = {"scope": "global", "path": "/home/g/.vusk/settings.json", "projectRoot": "", "trusted": True,
              "hooks": [{"event": "Stop", "command": "echo done"}],
              "events": ["PreToolUse", "PostToolUse", "PermissionRequest", "UserPromptSubmit", "Stop", "PostLLMCall",
                         "SessionStart", "SessionEnd", "SubagentStop", "Notification", "PreCompact"]}
PKULAW_READY = {"configured": True, "enabled": True, "needsReconnect": False, "needsAuthorize": False, "running": False,
                "state": "claimed", "sourceName": "北大法宝" + XSS, "lastClaimDate": "2026-12-29",
                "lastResult": "北大法宝每日积分领取成功"}
SETTINGS_REPLIES = dict(SIGNED_IN, Settings=SETTINGS_VIEW, HooksSettings=HOOKS_VIEW, SetPermissionMode=None,
                        SetNetwork=None, SetProviderKey="", SaveHooksSettings=None, SetBotSettings=None,
                        GetPkulawDailyClaimStatus=PKULAW_READY)


def open_settings(replies):
    page = signed_in_page(replies)
    page.emit("app:open-settings")
    page.wait("document.querySelectorAll('.settings-section').length === 9")
    return page


@case
def read_only_says_beside_the_rules_what_an_allow_rule_still_does():
    view = dict(SETTINGS_VIEW, permissions={"mode": "deny", "allow": ["Bash(touch:*)"], "ask": [], "deny": []})
    page = open_settings(dict(SETTINGS_REPLIES, Settings=view))
    section = "[...document.querySelectorAll('.settings-section')].find(s => s.querySelector('h3').textContent === '权限')"
    text = page.eval(section + ".innerText")
    assert "只读：只读取本机内容、只运行只读命令，其余一律拒绝" in text, text
    assert "允许规则只对读取生效" in text and "联网读取" in text, text
    page.eval(section + ".scrollIntoView(); true")
    page.screenshot("settings-read-only-rules.png")
    page.close()
    # Without allow rules there is nothing to explain; under 逐项询问 the page says a request out is asked.
    page = open_settings(dict(SETTINGS_REPLIES, Settings=dict(view, permissions={"mode": "deny", "allow": [], "ask": [], "deny": []})))
    assert "允许规则只对读取生效" not in page.eval(section + ".innerText")
    page.close()
    page = open_settings(SETTINGS_REPLIES)
    assert "联网读取（如读取网页、工具服务，或 npm view、kubectl get 这类会联网的命令）会先询问" in page.eval(section + ".innerText")
    page.close()


@case
def a_settings_file_that_does_not_read_is_named_never_shown_as_the_defaults():
    page = signed_in_page(dict(SETTINGS_REPLIES, Settings={"configFault": "配置文件第 22 行有误，以下设置未能读取"}))
    page.emit("app:open-settings")
    page.wait("document.querySelector('.settings-fault')")
    text = page.eval("document.querySelector('.settings').innerText")
    assert "配置文件第 22 行有误，以下设置未能读取" in text, text
    assert "权限" in text and "沙箱" in text, text  # the groups that could not be read are named
    assert not page.eval("document.querySelector('input[name=permissionMode]')"), "a default mode is offered"
    assert page.eval("window.__count('GetPkulawDailyClaimStatus')") == 0
    page.screenshot("settings-config-fault.png")
    page.close()
    # A rule written by hand that the engine cannot read is marked beside it.
    view = dict(SETTINGS_VIEW, permissions={"mode": "ask", "allow": [], "ask": [], "deny": ["Bash(rm:*"],
                                            "unreadable": ["Bash(rm:*"]})
    page = open_settings(dict(SETTINGS_REPLIES, Settings=view))
    assert "写法有误，未生效" in page.eval("document.querySelector('.rules').innerText")
    page.close()


@case
def a_model_is_shown_by_its_providers_name_and_chosen_by_its_id():
    page = open_settings(SETTINGS_REPLIES)
    assert page.eval("document.querySelector('.provider-row[data-provider=\"deep\"] .provider-name').textContent") == "DeepSeek"
    # (the control, what its options read, what they send back)
    for select, texts, values in (
            (".toolbar select[aria-label='模型']", ["DeepSeek / chat", "DeepSeek / reasoner"],
             ["deep/chat", "deep/reasoner"]),
            ("select[name=defaultModel]", ["DeepSeek / chat", "DeepSeek / reasoner"], ["deep/chat", "deep/reasoner"]),
            ("select[name=subagentModel]", ["与默认模型相同", "DeepSeek / chat", "DeepSeek / reasoner"],
             ["", "deep/chat", "deep/reasoner"])):
        page.wait("document.querySelector(%s)?.options.length === %d" % (json.dumps(select), len(texts)))
        options = page.eval("[...document.querySelector(%s).options].map(o => [o.textContent, o.value])" % json.dumps(select))
        assert options == [list(o) for o in zip(texts, values)], (select, options)
    page.eval("document.querySelector('select[name=defaultModel]').scrollIntoView(); true")
    page.screenshot("settings-model-names.png")
    page.close()


@case
def the_official_services_entries_are_one_row_with_one_key_and_effort_offers_auto_once():
    official = [{"name": name, "displayName": "DeepSeek 官方", "builtIn": True, "added": True, "kind": "openai",
                 "models": models, "apiKeyEnv": "DEEPSEEK_API_KEY", "keySet": True, "requiresKey": True, "configured": True}
                for name, models in (("deepseek-flash", ["deepseek-v4-flash"]), ("deepseek-pro", ["deepseek-v4-pro"]),
                                     ("deepseek", ["deepseek-v4-flash", "deepseek-v4-pro"]))]
    view = dict(SETTINGS_VIEW, providers=official + SETTINGS_VIEW["providers"], officialProviders=[])
    page = open_settings(dict(SETTINGS_REPLIES, Settings=view, RemoveProviderAccess=None,
                              EffortForTab={"supported": True, "current": "auto", "default": "auto",
                                            "levels": ["auto", "low", "high"]}))
    rows = page.eval("[...document.querySelectorAll('.provider-row')].filter(r => r.innerText.includes('DeepSeek 官方'))"
                     ".map(r => r.querySelector('.provider-models').textContent)")
    assert rows == ["deepseek-v4-flash、deepseek-v4-pro"], rows
    page.eval("[...document.querySelectorAll('.provider-row')].find(r => r.innerText.includes('DeepSeek 官方'))"
              ".querySelector('button.danger').click(); true")
    page.wait("window.__count('RemoveProviderAccess') === 3")
    assert page.calls("RemoveProviderAccess") == [["deepseek-flash"], ["deepseek-pro"], ["deepseek"]]
    page.wait("document.querySelector('.effort').options.length === 3")
    assert page.eval("[...document.querySelector('.effort').options].map(o => o.textContent)") == ["自动", "低", "高"]
    page.assert_quiet()
    page.close()


@case
def a_providers_own_models_are_offered_and_the_chosen_ones_saved():
    page = open_settings(dict(SETTINGS_REPLIES, FetchProviderModels=["chat", "coder", XSS], SaveProvider=None))
    row = "document.querySelector('.provider-row[data-provider=\"deep\"]')"
    # Only an added provider with its key offers the list.
    assert page.eval("[...document.querySelectorAll('.provider-row button')].filter(b => b.textContent === '获取模型列表').length") == 1
    page.eval("""(() => { [...%s.querySelectorAll('button')].find(b => b.textContent === '获取模型列表').click(); return true; })()""" % row)
    page.wait("%s.querySelectorAll('input[name=fetchedModel]').length === 4" % row)
    assert page.calls("FetchProviderModels")[0][0]["name"] == "deep"
    assert not page.eval("window.__pwned"), "markup in a fetched model name ran"
    # Those already chosen come checked; the rest are offered unchecked.
    checked = page.eval("[...%s.querySelectorAll('input[name=fetchedModel]')].filter(b => b.checked).map(b => b.value)" % row)
    assert checked == ["chat", "reasoner"], checked
    page.screenshot("settings-fetched-models.png")
    page.eval("""(() => { %s.querySelector('input[name=fetchedModel][value=coder]').click();
                 %s.querySelector('input[name=fetchedModel][value=reasoner]').click();
                 [...%s.querySelectorAll('button')].find(b => b.textContent === '保存所选模型').click(); return true; })()"""
              % (row, row, row))
    page.wait("window.__count('SaveProvider') === 1")
    sent = page.calls("SaveProvider")[0][0]
    assert sent["name"] == "deep" and sent["models"] == ["chat", "coder"] and sent["apiKeyEnv"] == "DEEP_KEY", sent
    page.wait("!%s.querySelector('input[name=fetchedModel]')" % row)
    page.close()


def pick(page, name, value):
    page.eval("""(() => { document.querySelector('input[name=%s][value=%s]').click(); return true; })()"""
              % (name, json.dumps(value)))


def save_in(page, title):
    page.eval("""(() => { const sec = [...document.querySelectorAll('.settings-section')]
                   .find(e => e.querySelector('h3').textContent === %s);
                 [...sec.querySelectorAll('button.primary')].pop().click(); return true; })()""" % json.dumps(title))


@case
def the_settings_page_has_a_section_per_group_and_sends_each_change():
    page = open_settings(SETTINGS_REPLIES)
    titles = page.eval("[...document.querySelectorAll('.settings-section h3')].map(e => e.textContent)")
    assert titles == ["模型服务商与密钥", "模型与智能体", "权限", "沙箱", "网络", "桌面偏好", "聊天机器人", "钩子",
                      "北大法宝每日领取"], titles
    assert not page.eval("window.__pwned"), "markup in a model name ran"
    text = page.eval("document.body.innerText")
    for wrong in ("null", "undefined", "设置界面尚未装入"):
        assert wrong not in text, wrong
    page.screenshot("settings-1000x700.png")
    page.size(600, 500)
    page.settle()
    assert page.eval("document.documentElement.scrollWidth <= window.innerWidth"), "the page is wider than the window"
    page.screenshot("settings-600x500.png")
    page.size(1000, 700)

    pick(page, "permissionMode", "deny")
    page.wait("window.__count('SetPermissionMode') === 1")
    assert page.calls("SetPermissionMode") == [["deny"]]
    page.wait("window.__count('Settings') >= 2")  # read again after the change
    # Saved back unchanged, the network view carries the masks the program sent.
    save_in(page, "网络")
    page.wait("window.__count('SetNetwork') === 1")
    sent = page.calls("SetNetwork")[0][0]
    assert sent["proxy"]["password"] == "********" and sent["proxyUrl"].endswith("********@127.0.0.1:3128"), sent
    save_in(page, "聊天机器人")
    page.wait("window.__count('SetBotSettings') === 1")
    assert page.calls("SetBotSettings")[0][0]["feishu"]["verificationToken"] == "********"
    # A key goes under the provider's own variable.
    page.eval("""(() => { const row = document.querySelector('.provider-row[data-provider="deep"]');
                 row.querySelector('input[name=key]').value = 'sk-new';
                 [...row.querySelectorAll('button')].find(b => b.textContent === '保存密钥').click(); return true; })()""")
    page.wait("window.__count('SetProviderKey') === 1")
    assert page.calls("SetProviderKey") == [["DEEP_KEY", "sk-new"]]
    # The stored hook is shown as a row to edit, not as an object's name.
    assert page.eval("document.querySelectorAll('.hook-list .hook-row').length") == 1
    assert page.eval("document.querySelector('.hook-row input[name=hookCommand]').value") == "echo done"
    assert "[object" not in page.eval("document.querySelector('.hook-list').textContent")
    save_in(page, "钩子")
    page.wait("window.__count('SaveHooksSettings') === 1")
    assert page.calls("SaveHooksSettings") == [["global", [{"event": "Stop", "command": "echo done"}]]]
    page.click_text(".settings-close", "关闭")
    page.wait("!document.querySelector('.settings') && !document.querySelector('.workspace').hidden")
    page.close()


@case
def the_pkulaw_card_shows_the_recorded_claim_and_sends_the_switch_and_the_console():
    off = dict(PKULAW_READY, enabled=False, state="disabled", lastResult="每日自动领取已关闭")
    failed = dict(PKULAW_READY, lastError="保存北大法宝每日领取状态失败: write /home/g/.vusk/pkulaw.json: no space left on device")
    page = open_settings(dict(SETTINGS_REPLIES, GetPkulawDailyClaimStatus=failed, SetPkulawDailyClaimEnabled=off,
                              OpenPkulawDailyClaimConsole=off))
    # The sign-in asked for the day's claim once.
    assert page.eval("window.__count('NotifyPkulawDailyClaimLogin')") == 1
    sec = "[...document.querySelectorAll('.settings-section')].find(e => e.querySelector('h3').textContent === '北大法宝每日领取')"
    text = page.eval("%s.innerText" % sec)
    for want in ("今日积分已领取", "2026-12-29", "北大法宝每日积分领取成功", "保存北大法宝每日领取状态失败：磁盘空间不足"):
        assert want in text, (want, text)
    assert not page.eval("window.__pwned"), "markup in the source name ran"
    page.eval("(() => { %s.scrollIntoView(); return true; })()" % sec)
    page.screenshot("settings-pkulaw.png")
    assert page.eval("%s.querySelector('input[name=pkulawEnabled]').checked" % sec)
    page.eval("(() => { %s.querySelector('input[name=pkulawEnabled]').click(); return true; })()" % sec)
    page.wait("window.__count('SetPkulawDailyClaimEnabled') === 1")
    assert page.calls("SetPkulawDailyClaimEnabled") == [[False]]
    page.eval("(() => { [...%s.querySelectorAll('button')].find(b => b.textContent === '打开北大法宝控制台').click(); return true; })()" % sec)
    page.wait("window.__count('OpenPkulawDailyClaimConsole') === 1")
    page.close()


@case
def a_refused_setting_reads_in_chinese_and_the_page_shows_what_is_stored():
    busy = "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing settings"
    cases_ = [(busy, "请先完成或停止当前回答"),
              ("no active tab", "没有打开的会话"),
              ("settings saved, but the open conversations could not take them: live session configuration update "
               "could not be confirmed", "设置已保存，但正在打开的会话未能采用新设置"),
              ("config /home/g/.vusk/config.toml: parse error at line 2", "配置文件无法读取，程序没有改动它"),
              ("close behavior \"x\": must be quit|background", "所选的值无效"),
              ("服务地址只能是以 http:// 或 https:// 开头的网址", "服务地址只能是以 http:// 或 https:// 开头的网址")]
    for raw, shown in cases_:
        page = open_settings(dict(SETTINGS_REPLIES, SetPermissionMode={"__error": raw}))
        pick(page, "permissionMode", "allow")
        page.wait("document.querySelector('.notice-line') && "
                  "document.querySelector('.notice-line').textContent.includes(%s)" % json.dumps(shown))
        page.wait("document.querySelector('input[name=permissionMode]:checked').value === 'ask'")
        text = page.eval("document.querySelector('.notices').innerText")
        for english in ("finish", "config", "settings saved", "live session"):
            assert english not in text, (english, text)
        page.close()



@case
def the_composer_says_read_only_while_the_permission_settings_hold_it():
    page = signed_in_page(dict(SIGNED_IN, ListTabs=[dict(TABS[0], mode="yolo", permissionReadOnly=True), TABS[1]]))
    page.wait("!document.querySelector('.toolbar .permission-read-only').hidden")
    assert page.eval("document.querySelector('.toolbar .permission-read-only').textContent") == "只读（权限设置）"
    # Nothing the composer shows promises more: neither the mode "自动执行" nor a ticked auto-approve.
    assert page.eval("document.querySelector('.toolbar select').hidden")
    assert page.eval("document.querySelector('.toolbar input[type=checkbox]').closest('.toolbar').innerText").find("自动执行") < 0
    page.screenshot("composer-read-only.png")
    # Saved back to 逐项询问 on the settings page: the tab's own mode shows again.
    page.eval("window.__FAKE__.replies.ListTabs = %s; true" % json.dumps([dict(TABS[0], mode="yolo"), TABS[1]]))
    page.eval("window.dispatchEvent(new CustomEvent('settings:saved')); true")
    page.wait("document.querySelector('.toolbar .permission-read-only').hidden")
    assert not page.eval("document.querySelector('.toolbar select').hidden")
    page.close()


@case
def settings_answers_name_later_tabs_check_numbers_and_apply_the_appearance():
    page = open_settings(dict(SETTINGS_REPLIES, SetPermissionMode={"narrowedTabs": ["张三诉李四" + XSS]},
                              SetAutoPlan={"laterTabs": ["张三诉李四" + XSS]},
                              SetAgentParams=None, SetNetwork={"__error": "代理端口必须在 1 到 65535 之间"},
                              Settings=dict(SETTINGS_VIEW, desktopTheme="dark", displayMode="compact")))
    # The stored appearance and density are on the page.
    assert page.eval("document.documentElement.dataset.theme") == "dark"
    assert page.eval("document.documentElement.dataset.density") == "compact"
    assert page.eval("!document.querySelector('select[name=desktopLanguage]')"), "a language choice that does nothing"
    # A tab at work is named: it takes the change after its turn.
    working = dict(TABS[0], topicTitle="张三诉李四" + XSS, running=True)
    page.eval("window.__FAKE__.replies.ListTabs = %s; true" % json.dumps([working, TABS[1]]))
    # 只读 holds in it at once, and the notice says so, not "after this turn".
    pick(page, "permissionMode", "deny")
    page.wait("[...document.querySelectorAll('.notice-line')].some(e => e.textContent.includes('已对正在工作的会话'))")
    assert "张三诉李四" in page.eval("document.querySelector('.notices').innerText")
    assert "立即生效" in page.eval("document.querySelector('.notices').innerText")
    assert "本轮结束后" not in page.eval("document.querySelector('.notices').innerText")
    assert not page.eval("window.__pwned"), "markup in a tab title ran"
    # Another change waits for its turn: the notice stays while it works, and goes once it ended.
    page.eval("(() => { const s = document.querySelector('select[name=autoPlan]'); s.value = 'on'; "
              "s.dispatchEvent(new Event('change')); return true; })()")
    page.wait("[...document.querySelectorAll('.notice-line')].some(e => e.textContent.includes('将在本轮结束后采用新设置'))")
    time.sleep(4)
    assert "将在本轮结束后采用新设置" in page.eval("document.querySelector('.notices').innerText")
    page.eval("window.__FAKE__.replies.ListTabs = %s; true" % json.dumps([dict(working, running=False), TABS[1]]))
    page.wait("![...document.querySelectorAll('.notice-line')].some(e => e.textContent.includes('本轮结束后采用'))", 15)
    # Text in a number field is said, and nothing is sent.
    page.eval("document.querySelector('input[name=maxSteps]').type = 'text'; "
              "document.querySelector('input[name=maxSteps]').value = '0请读文件起诉状'; true")
    save_in(page, "模型与智能体")
    page.wait("[...document.querySelectorAll('.notice-line')].some(e => e.textContent.includes('最大步数必须是整数'))")
    assert page.eval("window.__count('SetAgentParams')") == 0
    # The program's own Chinese reason is shown as it is.
    save_in(page, "网络")
    page.wait("[...document.querySelectorAll('.notice-line')].some(e => e.textContent.includes('代理端口必须在 1 到 65535 之间'))")
    assert "程序内部错误" not in page.eval("document.querySelector('.notices').innerText")
    page.close()


@case
def the_page_asks_once_before_any_report_or_statistic_is_sent():
    page = signed_in_page(dict(SIGNED_IN, DesktopStartupSettings={"privacyAsked": False, "desktopTheme": "light"},
                               AnswerPrivacyQuestion=None))
    page.wait("document.querySelector('.notice-line.question')")
    page.screenshot("privacy-question.png")
    page.click_text(".notice-line.question button", "不发送")
    page.wait("window.__count('AnswerPrivacyQuestion') === 1")
    assert page.calls("AnswerPrivacyQuestion") == [[False]]
    page.wait("!document.querySelector('.notice-line.question')")
    page.close()
    answered = signed_in_page(dict(SIGNED_IN, DesktopStartupSettings={"privacyAsked": True}))
    answered.settle()
    assert answered.eval("!document.querySelector('.notice-line.question')")
    answered.close()


run()
