"""The session list, checkpoints, prompt history, ratings, switches, the command line and the
composer's attachments, against the scripted bridge.

usage: python3 -B page_test_sessions.py CHROMIUM DIST OUT
"""
import json

from page_cases import XSS, case, run, signed_in_page
from page_fixtures import HISTORY, PASTE, SIGNED_IN

DIR = "/cases/合同纠纷/.vusk/sessions/"


def session(name, topic="p1", at=1766900000000, **kw):
    row = {"path": DIR + name + ".jsonl", "preview": "预览：" + name, "turns": 3, "createdAt": at - 60000,
           "lastActivityAt": at, "modTime": at, "current": False, "open": False, "scope": "project",
           "workspaceRoot": "/cases/合同纠纷", "topicId": topic, "topicTitle": "起诉状草稿"}
    row.update(kw)
    return row


SESSIONS = [
    session("s-now", current=True, title="当前的起诉状" + XSS),
    session("s-old", at=1766800000000, title=XSS + "很长的会话名称" * 12),
    session("s-bot", at=1766700000000, kind="channel", channelLabel="飞书" + XSS),
    session("s-other", topic="p2", title="别的话题"),
    session("s-wx", at=1766600000000, kind="channel", channel="weixin", channelLabel="WeChat"),
]
TRASH = [session("s-gone", title="删掉的" + XSS, deletedAt=1766950000000, topicTitle="旧话题" + XSS)]
RATED = [dict(HISTORY[3], messageId="m-4", messageIndex=3, messageSha256="ab" * 32)]
CHECKPOINTS = [
    {"turn": 0, "prompt": "第一问" + XSS, "files": ["合同.docx"], "turnFileCount": 1, "time": 1766900000000,
     "canCode": True, "canConversation": True},
    {"turn": 1, "prompt": "第二问", "files": [], "turnFileCount": 0, "time": 1766900100000,
     "canCode": False, "canConversation": True},
]
REPLIES = dict(SIGNED_IN, HistoryForTab=HISTORY[:3] + RATED, ListSessions=SESSIONS, ListTrashedSessions=TRASH,
               PreviewSession=[{"role": "user", "content": "预览里的问题" + XSS},
                               {"role": "assistant", "content": "预览里的回答"}],
               ResumeSessionForTab=HISTORY, OpenChannelSessionForTab=HISTORY, RenameSession=None,
               NewSession=None, ClearSession=None, CheckpointsForTab=CHECKPOINTS, Rewind=None, Compact=None,
               SummarizeFrom=None, SummarizeUpTo=None, Fork=dict(SIGNED_IN["ListTabs"][0], id="t3"),
               MessageFeedbackForTab=[], SetMessageFeedbackForTab=None, DeleteMessageFeedbackForTab=None,
               SetPlanMode=None, SetAutoApproveTools=None, RunShellForTab=None, SubmitDisplayToTab=None,
               SavePastedImage=".vusk/attachments/p-1.png", SavePastedFile=".vusk/attachments/f-1.pdf",
               SaveClipboardImage=".vusk/attachments/c-1.png",
               AttachmentDataURL="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
               AttachDropped={"kind": "workspace", "path": "证据/合同.docx"})


def page_with(**replies):
    return signed_in_page(dict(REPLIES, **replies))


def open_sessions(page):
    page.wait("window.__count('ReplayPendingPrompts') >= 1 && !document.querySelector('.overlay')")
    page.click_text(".session-tools button", "会话记录")


def text(page, selector):
    return page.eval("[...document.querySelectorAll(%s)].map(e => e.textContent)" % json.dumps(selector))


def click_in_row(page, row_text, label, selector=".session-row"):
    ok = page.eval("""(() => { const row = [...document.querySelectorAll(%s)].find(r => r.textContent.includes(%s));
        const b = row && [...row.querySelectorAll('button')].find(b => b.textContent === %s);
        if (!b) return false; b.click(); return true; })()""" % (json.dumps(selector), json.dumps(row_text), json.dumps(label)))
    assert ok, "no %s in the row of %s" % (label, row_text)


def answer_confirm(page, yes):
    page.wait("document.querySelector('.confirm-text')")
    page.click_text(".dialog button", "取消" if not yes else page.eval(
        "document.querySelector('.confirm-text').parentElement.querySelector('.primary').textContent"))


@case
def the_topic_s_sessions_are_listed_previewed_renamed_and_resumed():
    page = page_with()
    open_sessions(page)
    page.wait("document.querySelectorAll('.session-row').length === 4")
    names = text(page, ".session-row .session-name")
    # The other topic's session stays out; a name without a title shows its preview.
    assert names[0].startswith("当前的起诉状") and names[2] == "预览：s-bot", names
    assert "别的话题" not in "".join(names)
    assert "当前" in text(page, ".session-row .badge")[0]
    # The current one is not opened again; a channel session opens read-only.
    assert "在此标签页打开" not in text(page, ".session-row")[0]
    assert "只读打开" in text(page, ".session-row")[2]
    # A connection without a label of its own is named in Chinese, not by its provider's English name.
    assert "来自 微信" in text(page, ".session-row .badge")[-1], text(page, ".session-row .badge")
    assert "2025-12-28" in text(page, ".session-facts")[0] or "2025-12-2" in text(page, ".session-facts")[0]
    # Long names are cut, not wrapped over the row.
    assert page.eval("(() => { const n = document.querySelectorAll('.session-name')[1]; return n.scrollWidth > n.clientWidth && getComputedStyle(n).textOverflow === 'ellipsis'; })()")
    click_in_row(page, "很长的会话名称", "预览")
    page.wait("document.querySelector('.session-preview .preview-msg')")
    assert page.calls("PreviewSession") == [[DIR + "s-old.jsonl"]]
    assert "预览里的问题" + XSS in page.eval("document.querySelector('.session-preview').textContent")
    for width, height in ((1024, 700), (1920, 1080)):
        page.size(width, height)
        page.settle()
        page.screenshot("sessions-list-%dx%d.png" % (width, height))
    click_in_row(page, "很长的会话名称", "重命名")
    page.eval("""(() => { const i = document.querySelector('.session-rename input'); i.value = '  二审材料 ';
        i.form.requestSubmit(); return true; })()""")
    page.wait("window.__count('RenameSession') === 1 && !document.querySelector('.session-rename')")
    assert page.calls("RenameSession") == [[DIR + "s-old.jsonl", "二审材料"]]
    assert "二审材料" in text(page, ".session-row .session-name")[1]
    reads = page.eval("window.__count('HistoryForTab')")
    click_in_row(page, "二审材料", "在此标签页打开")
    page.wait("window.__count('ResumeSessionForTab') === 1 && !document.querySelector('.overlay')")
    assert page.calls("ResumeSessionForTab") == [["t1", DIR + "s-old.jsonl"]]
    # The tab is read again and its conversation shown anew.
    page.wait("window.__count('HistoryForTab') > %d" % reads)
    open_sessions(page)
    page.wait("document.querySelectorAll('.session-row').length === 4")
    click_in_row(page, "s-bot", "只读打开")
    page.wait("window.__count('OpenChannelSessionForTab') === 1")
    assert page.calls("OpenChannelSessionForTab") == [["t1", DIR + "s-bot.jsonl"]]
    page.assert_quiet()
    page.close()


@case
def failures_of_the_session_methods_read_in_chinese():
    table = [
        # (replies, what to do, the text that must show)
        ({"ListSessions": {"__error": "open /x/.titles.json: permission denied"}}, None, "会话记录读取失败：程序未能完成操作：没有访问权限"),
        ({"ListSessions": {"__delayMs": 3000, "value": SESSIONS}}, None, "正在读取…"),
        ({"ListSessions": []}, None, "这个话题还没有保存的会话"),
        ({"PreviewSession": {"__error": "session path outside known session dirs: /x"}}, "预览", "预览失败：会话文件不在已知的会话目录中"),
        ({"ResumeSessionForTab": {"__error": "resume failed (HTTP 500)"}}, "在此标签页打开", "操作失败：无法打开这个会话"),
        ({"RenameSession": {"__error": "channel session is read-only"}}, "rename", "操作失败：这个会话只能查看，不能修改"),
    ]
    for replies, action, shown in table:
        page = page_with(**replies)
        open_sessions(page)
        if action:
            page.wait("document.querySelectorAll('.session-row').length === 4")
            if action == "rename":
                click_in_row(page, "很长的会话名称", "重命名")
                page.eval("document.querySelector('.session-rename input').form.requestSubmit(); true")
            else:
                click_in_row(page, "很长的会话名称", action)
        page.wait("document.body.innerText.includes(%s)" % json.dumps(shown))
        assert "Error" not in page.eval("document.body.innerText") and "HTTP" not in page.eval("document.body.innerText")
        page.assert_quiet()
        page.close()


@case
def two_thousand_sessions_are_shown_a_page_at_a_time():
    many = [session("s-%04d" % i, at=1766900000000 - i * 1000, title="会话 %d" % i + XSS) for i in range(2000)]
    page = page_with(ListSessions=many)
    open_sessions(page)
    page.wait("document.querySelectorAll('.session-row').length === 50")
    assert text(page, ".session-list + button")[0] == "显示更多（还有 1950 个）"
    page.click_text(".dialog button", "显示更多（还有 1950 个）")
    page.wait("document.querySelectorAll('.session-row').length === 100")
    # Newest first, as the program ordered them, with no row twice.
    names = text(page, ".session-row .session-name")
    assert names[0].startswith("会话 0") and names[99].startswith("会话 99") and len(set(names)) == 100
    page.assert_quiet()
    page.close()


@case
def the_trash_lists_removed_sessions_with_when_they_went():
    for trash, shown in ((TRASH, "删除于 2025-12-29"), ([], "回收站是空的"),
                         ({"__error": "decode .trash-meta.json: malformed"}, "会话记录读取失败：程序未能完成操作：文件内容已损坏")):
        page = page_with(ListTrashedSessions=trash)
        open_sessions(page)
        page.wait("document.querySelectorAll('.session-row').length === 4")
        page.click_text(".session-switch button", "回收站")
        page.wait("document.body.innerText.includes(%s)" % json.dumps(shown))
        if trash == TRASH:
            assert "旧话题" + XSS in text(page, ".session-facts")[0]
            # A removed conversation is not opened or renamed from here; it is restored.
            buttons = page.eval("[...document.querySelectorAll('.session-row button')].map(b => b.textContent)")
            assert buttons and set(buttons) == {"恢复"}, buttons
            page.size(1024, 700)
            page.settle()
            page.screenshot("sessions-trash-1024x700.png")
        page.assert_quiet()
        page.close()


@case
def a_trashed_conversation_comes_back_and_one_goes_to_the_trash_only_after_a_yes():
    page = page_with(RestoreSession=None, DeleteSession=None)
    open_sessions(page)
    page.wait("document.querySelectorAll('.session-row').length === 4")
    # Into the trash: asked first; a no keeps it.
    click_in_row(page, "很长的会话名称", "删除")
    page.wait("document.querySelector('.confirm-text')")
    assert "回收站恢复" in page.eval("document.querySelector('.confirm-text').textContent")
    answer_confirm(page, False)
    page.settle()
    assert page.eval("window.__count('DeleteSession')") == 0
    click_in_row(page, "很长的会话名称", "删除")
    answer_confirm(page, True)
    page.wait("window.__count('DeleteSession') === 1 && document.querySelector('.sessions-status').textContent")
    assert page.calls("DeleteSession") == [[DIR + "s-old.jsonl"]]
    assert "移入回收站" in page.eval("document.querySelector('.sessions-status').textContent")
    # A bot's conversation is its bot's; it is not deleted from here.
    assert page.eval("""[...document.querySelectorAll('.session-row')].filter(r => r.textContent.includes('飞书'))
        .every(r => ![...r.querySelectorAll('button')].some(b => b.textContent === '删除'))""")
    # Back from the trash: the program restores it with its history; the list of the topic shows
    # again, and the page says where it went.
    page.click_text(".session-switch button", "回收站")
    page.wait("document.querySelector('.session-restore')")
    page.click_text(".session-row button", "恢复")
    page.wait("window.__count('RestoreSession') === 1 && document.querySelector('.sessions-status').textContent")
    assert page.calls("RestoreSession") == [[DIR + "s-gone.jsonl"]]
    status = page.eval("document.querySelector('.sessions-status').textContent")
    assert "删掉的" + XSS in status and "旧话题" + XSS in status, status
    assert page.eval("document.querySelector('.session-switch .switch-on').textContent") == "本话题的会话"
    # A refusal is said, and the row stays in the trash.
    page.eval("window.__FAKE__.replies.RestoreSession = {__error: '会话清理尚未完成，请稍后再试'}; true")
    page.click_text(".session-switch button", "回收站")
    page.wait("document.querySelector('.session-restore')")
    page.click_text(".session-row button", "恢复")
    page.wait("[...document.querySelectorAll('.notice-line')].some(n => n.textContent.includes('会话清理尚未完成'))")
    assert page.eval("!!document.querySelector('.session-restore')")
    page.assert_quiet()
    page.close()


@case
def the_current_conversation_deleted_shows_what_the_tab_holds_then():
    page = page_with(DeleteSession=None)
    open_sessions(page)
    page.wait("document.querySelectorAll('.session-row').length === 4")
    before = page.eval("window.__count('ListTabs')")
    click_in_row(page, "当前的起诉状", "删除")
    answer_confirm(page, True)
    page.wait("window.__count('DeleteSession') === 1 && !document.querySelector('.sessions')")
    page.wait("window.__count('ListTabs') > %d" % before)
    page.assert_quiet()
    page.close()


@case
def a_topic_leaves_the_case_list_only_after_a_yes_and_its_conversations_stay():
    page = page_with(DeleteTopic=None)
    open_sessions(page)
    page.wait("document.querySelector('.session-topic-delete')")
    page.click_text(".sessions-foot button", "从列表中移除此话题")
    page.wait("document.querySelector('.confirm-text')")
    ask = page.eval("document.querySelector('.confirm-text').textContent")
    assert "起诉状草稿" in ask and "仍保留在案件文件夹中" in ask, ask
    answer_confirm(page, False)
    page.settle()
    assert page.eval("window.__count('DeleteTopic')") == 0 and page.eval("!!document.querySelector('.sessions')")
    page.click_text(".sessions-foot button", "从列表中移除此话题")
    answer_confirm(page, True)
    page.wait("window.__count('DeleteTopic') === 1 && !document.querySelector('.sessions')")
    assert page.calls("DeleteTopic") == [["p1"]]
    page.assert_quiet()
    page.close()


@case
def a_new_session_starts_at_once_and_clearing_asks_first():
    page = page_with()
    open_sessions(page)
    page.click_text(".dialog button", "清空当前会话")
    answer_confirm(page, False)
    page.settle()
    assert page.eval("window.__count('ClearSession')") == 0
    assert page.eval("!!document.querySelector('.sessions')"), "the list stays open after a no"
    page.click_text(".dialog button", "清空当前会话")
    page.wait("document.querySelector('.confirm-text')")
    page.screenshot("sessions-clear-ask.png")
    answer_confirm(page, True)
    page.wait("window.__count('ClearSession') === 1 && !document.querySelector('.overlay')")
    open_sessions(page)
    page.click_text(".dialog button", "新会话")
    page.wait("window.__count('NewSession') === 1 && !document.querySelector('.overlay')")
    # The keyboard starts on 新会话, and Escape closes the list.
    open_sessions(page)
    page.wait("document.activeElement && document.activeElement.textContent === '新会话'")
    page.eval("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true})); true")
    page.wait("!document.querySelector('.overlay')")
    assert page.eval("window.__count('NewSession')") == 1
    page.assert_quiet()
    page.close()
    for method in ("NewSession", "ClearSession"):
        page = page_with(**{method: {"__error": "finish or cancel the current turn, answer pending prompts, and stop background jobs before clearing the session"}})
        open_sessions(page)
        page.click_text(".dialog button", "新会话" if method == "NewSession" else "清空当前会话")
        if method == "ClearSession":
            answer_confirm(page, True)
        page.wait("document.body.innerText.includes('请先完成或停止当前回答')")
        assert page.eval("!!document.querySelector('.sessions')"), "the list stays for another try"
        page.assert_quiet()
        page.close()


@case
def checkpoints_rewind_fork_and_summarise_only_after_a_yes():
    page = page_with()
    page.wait("window.__count('ReplayPendingPrompts') === 1")
    page.click_text(".session-tools button", "检查点")
    page.wait("document.querySelectorAll('.checkpoint-row').length === 2")
    assert page.calls("CheckpointsForTab") == [["t1"]]
    rows = text(page, ".checkpoint-row")
    # Newest first; the second turn touched no file and has nothing of code to go back to.
    assert rows[0].startswith("第二问") and "回退文件" not in rows[0] and "回退文件" in rows[1], rows
    page.size(1024, 700)
    page.settle()
    page.screenshot("checkpoints-1024x700.png")
    click_in_row(page, "第一问", "对话和文件都回退", ".checkpoint-row")
    page.wait("document.querySelector('.confirm-text')")
    assert "合同.docx" in page.eval("document.querySelector('.confirm-text').textContent")
    answer_confirm(page, False)
    page.settle()
    assert page.eval("window.__count('Rewind')") == 0
    click_in_row(page, "第一问", "回退对话", ".checkpoint-row")
    answer_confirm(page, True)
    page.wait("window.__count('Rewind') === 1")
    assert page.calls("Rewind") == [[0, "conversation"]]
    for label, method in (("总结此前", "SummarizeUpTo"), ("总结此后", "SummarizeFrom")):
        page.click_text(".session-tools button", "检查点")
        page.wait("document.querySelectorAll('.checkpoint-row').length === 2")
        click_in_row(page, "第二问", label, ".checkpoint-row")
        answer_confirm(page, True)
        page.wait("window.__count(%s) === 1" % json.dumps(method))
        assert page.calls(method) == [[1]]
    page.click_text(".session-tools button", "检查点")
    page.click_text(".dialog button", "压缩上下文")
    answer_confirm(page, True)
    page.wait("window.__count('Compact') === 1")
    page.click_text(".session-tools button", "检查点")
    page.wait("document.querySelectorAll('.checkpoint-row').length === 2")
    click_in_row(page, "第二问", "从此分叉", ".checkpoint-row")
    page.wait("window.__count('Fork') === 1 && !document.querySelector('.overlay')")
    assert page.calls("Fork") == [[1]]
    page.assert_quiet()
    page.close()
    for replies, shown in (({"CheckpointsForTab": []}, "这个会话还没有检查点"),
                           ({"CheckpointsForTab": {"__error": "workspace is still starting"}}, "检查点读取失败：工作区仍在启动，请稍候"),
                           ({"Rewind": {"__error": "channel session is read-only"}}, "操作失败：这个会话只能查看，不能修改")):
        page = page_with(**replies)
        page.wait("window.__count('ReplayPendingPrompts') === 1")
        page.click_text(".session-tools button", "检查点")
        if "Rewind" in replies:
            page.wait("document.querySelectorAll('.checkpoint-row').length === 2")
            click_in_row(page, "第二问", "回退对话", ".checkpoint-row")
            answer_confirm(page, True)
        page.wait("document.body.innerText.includes(%s)" % json.dumps(shown))
        page.assert_quiet()
        page.close()


PAGE_ONE = {"entries": [{"text": "最新的问题", "at": 3, "sessionPath": DIR + "a.jsonl", "turn": 1},
                        {"text": "较早的问题" + XSS, "at": 2, "sessionPath": DIR + "a.jsonl", "turn": 0}],
            "nonce": "n1", "olderCursor": "c1", "hasOlder": True}
PAGE_TWO = {"entries": [{"text": "别的会话里的\n两行问题", "at": 1, "sessionPath": DIR + "b.jsonl", "turn": 0}],
            "nonce": "n1", "hasOlder": False}


@case
def arrow_keys_step_through_earlier_prompts_page_by_page():
    page = page_with(ScanPromptHistory=PAGE_ONE)
    page.wait("window.__count('ReplayPendingPrompts') === 1")
    key = """(k => { const i = document.querySelector('.composer textarea'); i.focus();
        const ev = new KeyboardEvent('keydown', {key: k, bubbles: true, cancelable: true}); i.dispatchEvent(ev);
        return ev.defaultPrevented; })(%s)"""
    value = "document.querySelector('.composer textarea').value"
    # A draft being typed is never replaced: Up moves the caret there.
    page.eval("(() => { const i = document.querySelector('.composer textarea'); i.value = '正在写的草稿'; i.setSelectionRange(3, 3); return true; })()")
    assert not page.eval(key % '"ArrowUp"')
    assert page.eval(value) == "正在写的草稿" and page.eval("window.__count('ScanPromptHistory')") == 0
    page.eval("document.querySelector('.composer textarea').value = ''; true")
    assert page.eval(key % '"ArrowUp"')
    page.wait("%s === '最新的问题'" % value)
    assert page.calls("ScanPromptHistory") == [["{}"]]
    page.eval(key % '"ArrowUp"')
    assert page.eval(value) == "较早的问题" + XSS
    # The next page is asked for on the program's tape.
    page.eval("window.__FAKE__.replies.ScanPromptHistory = %s; true" % json.dumps(PAGE_TWO))
    page.eval(key % '"ArrowUp"')
    page.wait("%s.startsWith('别的会话里的')" % value)
    assert json.loads(page.calls("ScanPromptHistory")[1][0]) == {"nonce": "n1", "cursor": "c1"}
    # The oldest reached: Up stays, and no page is asked for past the end.
    page.eval(key % '"ArrowUp"')
    assert page.eval("window.__count('ScanPromptHistory')") == 2
    # Down on a two-line prompt moves the caret first, on its last line steps forward.
    page.eval("document.querySelector('.composer textarea').setSelectionRange(0, 0); true")
    assert not page.eval(key % '"ArrowDown"')
    page.eval("(() => { const i = document.querySelector('.composer textarea'); i.setSelectionRange(i.value.length, i.value.length); return true; })()")
    assert page.eval(key % '"ArrowDown"')
    assert page.eval(value) == "较早的问题" + XSS
    page.eval(key % '"ArrowDown"')
    page.eval(key % '"ArrowDown"')
    assert page.eval(value) == "", "past the newest the composer is empty again"
    # An earlier prompt edited is a draft of its own: the arrows leave it alone.
    page.eval(key % '"ArrowUp"')
    page.eval("(() => { const i = document.querySelector('.composer textarea'); i.value += '，补充'; i.dispatchEvent(new Event('input')); return true; })()")
    assert not page.eval(key % '"ArrowUp"')
    assert page.eval(value) == "最新的问题，补充"
    page.assert_quiet()
    page.close()
    page = page_with(ScanPromptHistory={"__error": "list sessions: permission denied"})
    page.wait("window.__count('ReplayPendingPrompts') === 1")
    page.eval(key % '"ArrowUp"')
    page.wait("document.body.innerText.includes('操作失败：程序未能完成操作：没有访问权限')")
    assert page.eval(value) == ""
    page.assert_quiet()
    page.close()


@case
def answers_are_rated_with_the_stored_version_and_taken_back():
    stored = {"messageId": "m-4", "messageIndex": 3, "messageSha256": "ab" * 32, "rating": "up",
              "note": "引用准确" + XSS, "version": "v1", "updatedAt": 1766900000000}
    changed = dict(stored, rating="down", version="v2")
    page = page_with(MessageFeedbackForTab=[stored], SetMessageFeedbackForTab=changed)
    page.wait("document.querySelector('.feedback .rate[aria-pressed=\"true\"]')")
    assert page.calls("MessageFeedbackForTab") == [["t1"]]
    assert text(page, ".feedback .rate[aria-pressed=\"true\"]") == ["有用"]
    # Only the answer with an identity can be rated.
    assert page.eval("document.querySelectorAll('.feedback').length") == 1
    assert "引用准确" + XSS in text(page, ".rate-note")[0]
    page.click_text(".feedback button", "没用")
    page.wait("window.__count('SetMessageFeedbackForTab') === 1")
    assert page.calls("SetMessageFeedbackForTab") == [["t1", {"messageId": "m-4", "messageIndex": 3, "messageSha256": "ab" * 32,
                                                               "rating": "down", "note": "引用准确" + XSS, "expectedVersion": "v1"}]]
    page.wait("document.querySelector('.feedback .rate[aria-pressed=\"true\"]').textContent === '没用'")
    page.click_text(".feedback button", "没用")
    page.wait("window.__count('DeleteMessageFeedbackForTab') === 1")
    assert page.calls("DeleteMessageFeedbackForTab") == [["t1", {"messageId": "m-4", "messageIndex": 3,
                                                                  "messageSha256": "ab" * 32, "expectedVersion": "v2"}]]
    page.wait("!document.querySelector('.feedback .rate[aria-pressed=\"true\"]')")
    page.size(1024, 700)
    page.settle()
    page.screenshot("feedback-1024x700.png")
    page.assert_quiet()
    page.close()
    # A streamed answer is rated once the program stored it.
    page = page_with()
    page.wait("document.querySelectorAll('.feedback').length === 1")
    page.eval("window.__FAKE__.replies.LastTurnForTab = %s; true" % json.dumps(
        [{"role": "user", "content": "再问"}, {"role": "assistant", "content": "新的回答", "messageId": "m-6",
                                              "messageIndex": 5, "messageSha256": "cd" * 32}]))
    for ev in ({"kind": "turn_started"}, {"kind": "text", "text": "新的回答"}, {"kind": "turn_done"}):
        page.emit("agent:event", dict(ev, tabId="t1"))
    page.wait("document.querySelectorAll('.feedback').length === 2")
    page.click_text(".msg.assistant:last-child .feedback button", "有用")
    page.wait("window.__count('SetMessageFeedbackForTab') === 1")
    assert page.calls("SetMessageFeedbackForTab")[0][1]["messageId"] == "m-6"
    page.assert_quiet()
    page.close()
    page = page_with(SetMessageFeedbackForTab={"__error": "message feedback unavailable"})
    page.wait("document.querySelector('.feedback')")
    page.click_text(".feedback button", "有用")
    page.wait("document.body.innerText.includes('操作失败：评价暂时无法保存，请刷新后重试')")
    assert not page.eval("document.querySelector('.feedback .rate[aria-pressed=\"true\"]')")
    page.assert_quiet()
    page.close()


@case
def plan_and_auto_approve_switches_and_the_command_line():
    page = page_with()
    page.wait("window.__count('ReplayPendingPrompts') === 1")
    switch = """(n => { const b = document.querySelectorAll('.toolbar .switch input')[n]; b.click(); return true; })(%d)"""
    page.eval(switch % 0)
    page.wait("window.__count('SetPlanMode') === 1")
    page.eval(switch % 1)
    page.wait("window.__count('SetAutoApproveTools') === 1")
    assert page.calls("SetPlanMode") == [[True]] and page.calls("SetAutoApproveTools") == [[True]]
    page.wait("document.querySelector('.toolbar select').value === 'plan-yolo'")
    page.eval("(() => { const i = document.querySelector('.composer textarea'); i.value = '!ls -la 证据'; return true; })()")
    page.click_text(".composer button", "发送")
    page.wait("window.__count('RunShellForTab') === 1")
    assert page.calls("RunShellForTab") == [["t1", "ls -la 证据"]]
    assert page.eval("window.__count('SubmitToTab')") == 0
    page.assert_quiet()
    page.close()
    page = page_with(SetPlanMode={"__error": "no active tab"})
    page.wait("window.__count('ReplayPendingPrompts') === 1")
    page.eval(switch % 0)
    page.wait("document.querySelector('.notice-line')")
    # A switch the program refused shows what still holds.
    page.wait("!document.querySelector('.toolbar .switch input').checked")
    assert page.eval("document.querySelector('.toolbar select').value") == "normal"
    page.assert_quiet()
    page.close()


@case
def a_tool_call_s_full_result_is_read_on_request():
    for reply, shown in (({"args": "{\"path\": \"合同.docx\"}", "output": "第十二条 违约责任" + XSS}, "第十二条 违约责任" + XSS),
                         (None, "这个结果已不在会话中"),
                         ({"__error": "read tool result: connection refused"}, "结果读取失败：程序未能完成操作：网络连接失败")):
        page = page_with(HistoryForTab=HISTORY, ToolResultForTab=reply)
        page.wait("document.querySelector('.tool-result-wrap button')")
        page.click_text(".tool-result-wrap button", "查看结果")
        page.wait("document.querySelector('.tool-result').textContent.includes(%s)" % json.dumps(shown))
        assert page.calls("ToolResultForTab") == [["t1", "c1"]]
        # Shown once read: closing and opening again asks nothing more.
        page.click_text(".tool-result-wrap button", "查看结果")
        page.click_text(".tool-result-wrap button", "查看结果")
        # A failed read is tried again; a read one is not.
        page.settle()
        failed = isinstance(reply, dict) and "__error" in reply
        page.wait("window.__count('ToolResultForTab') === %d" % (2 if failed else 1))
        page.assert_quiet()
        page.close()


@case
def a_tool_call_reads_as_what_was_done_with_its_arguments_as_fields():
    reply = {"args": json.dumps({"path": "起诉状.txt", "limit": 20, "extra": {"k": XSS}}, ensure_ascii=False),
             "output": "     1\u2192民事起诉状\n     2\u2192原告：张三" + XSS + "\n"}
    page = page_with(HistoryForTab=HISTORY, ToolResultForTab=reply)
    page.wait("document.querySelector('.tool-card.finished')")
    card = page.eval("document.querySelector('.tool-card').innerText")
    assert "读取了" in card and "合同.docx" in card and "read_file" not in card, card
    page.click_text(".tool-result-wrap button", "查看结果")
    page.wait("document.querySelector('.tool-args')")
    fields = page.eval("[...document.querySelectorAll('.tool-args dt, .tool-args dd')].map(e => e.textContent)")
    assert fields == ["文件", "起诉状.txt", "行数", "20", "extra", json.dumps({"k": XSS}, separators=(",", ":"))], fields
    out = page.eval("document.querySelector('.tool-result pre').textContent")
    assert out.startswith("民事起诉状\n原告：张三") and "\u2192" not in out, out
    assert "{\"path\"" not in page.eval("document.querySelector('.tool-result').textContent")
    assert page.eval("window.__pwned") is None
    page.screenshot("tool-card-fields-1000x700.png")
    # Live: the running form first, the done form once it finished.
    page.emit("agent:event", {"kind": "turn_started", "tabId": "t1"})
    page.emit("agent:event", {"kind": "tool_dispatch", "tabId": "t1", "tool": {"id": "c9", "name": "grep", "subject": "违约金"}})
    page.settle()
    assert "搜索文件内容" in page.eval("[...document.querySelectorAll('.tool-card')].pop().innerText")
    page.emit("agent:event", {"kind": "tool_result", "tabId": "t1", "tool": {"id": "c9", "name": "grep"}})
    page.settle()
    assert "搜索了文件内容" in page.eval("[...document.querySelectorAll('.tool-card')].pop().innerText")
    page.assert_quiet()
    page.close()


@case
def a_command_s_arguments_are_completed_at_the_program_s_byte_offset():
    # "/起诉状 " is 11 bytes in UTF-8: the argument starts there, after three 3-byte characters.
    items = {"items": [{"label": "被告" + XSS, "insert": "被告信息 ", "hint": "当事人" + XSS, "descend": True},
                       {"label": "原告", "insert": "原告信息", "hint": "", "descend": False}], "from": 11}
    page = page_with(SlashArgs=items)
    page.wait("window.__count('ReplayPendingPrompts') === 1")
    typed = """(v => { const i = document.querySelector('.composer textarea'); i.value = v;
        i.dispatchEvent(new Event('input')); return true; })(%s)"""
    page.eval(typed % json.dumps("/起诉状 被"))
    page.wait("!document.querySelector('.slash-menu').hidden")
    assert page.calls("SlashArgs") == [["/起诉状 被"]]
    assert text(page, ".slash-item .slash-name") == ["被告" + XSS, "原告"]
    page.click_text(".slash-item .slash-name", "被告" + XSS)
    assert page.eval("document.querySelector('.composer textarea').value") == "/起诉状 被告信息 "
    # A further level is asked for at once.
    page.wait("window.__count('SlashArgs') === 2")
    assert page.calls("SlashArgs")[1] == ["/起诉状 被告信息 "]
    page.assert_quiet()
    page.close()
    page = page_with(SlashArgs={"__error": "bridge: unknown method SlashArgs"})
    page.wait("window.__count('ReplayPendingPrompts') === 1")
    page.eval(typed % json.dumps("/model d"))
    page.wait("window.__count('SlashArgs') === 1")
    page.settle()
    # Without completion the line is simply typed on; nothing in the way.
    assert page.eval("document.querySelector('.slash-menu').hidden")
    assert not page.eval("document.querySelector('.notice-line')")
    page.assert_quiet()
    page.close()


@case
def a_chat_bot_s_conversation_is_read_only_in_the_composer():
    tabs = [dict(SIGNED_IN["ListTabs"][0], readOnly=True)] + SIGNED_IN["ListTabs"][1:]
    page = page_with(ListTabs=tabs)
    page.wait("window.__count('ReplayPendingPrompts') === 1")
    assert page.eval("document.querySelector('.composer textarea').disabled")
    assert "只能查看" in page.eval("document.querySelector('.composer textarea').placeholder")
    page.eval("document.querySelectorAll('.tabbar .tab-title')[1].click(); true")
    page.wait("!document.querySelector('.composer textarea').disabled")
    page.assert_quiet()
    page.close()




@case
def pasted_and_dropped_files_become_attachments_sent_as_references():
    page = page_with()
    page.wait("window.__count('ReplayPendingPrompts') === 1")
    page.eval(PASTE + "(%s, 'image/png')" % json.dumps(XSS + ".png"))
    page.wait("document.querySelector('.attachment img.thumb')")
    assert page.calls("SavePastedImage")[0][0].startswith("data:image/png;base64,")
    page.eval(PASTE + "(%s, 'application/pdf')" % json.dumps("起诉状" + XSS + ".pdf"))
    page.wait("document.querySelectorAll('.attachment').length === 2")
    assert page.calls("SavePastedFile")[0][0] == "起诉状" + XSS + ".pdf"
    # Nothing but an image on the clipboard that the web view did not hand over: the program reads it.
    page.eval(PASTE + "('', '')")
    page.wait("document.querySelectorAll('.attachment').length === 3 && window.__count('SaveClipboardImage') === 1")
    page.wait("document.querySelectorAll('.attachment img.thumb').length === 2")
    assert page.calls("AttachmentDataURL") == [[".vusk/attachments/c-1.png"]]
    # A file dropped from the file manager is named by its path.
    page.eval("""(() => { const dt = new DataTransfer(); dt.setData('text/uri-list', 'file:///cases/%E5%90%88%E5%90%8C%E7%BA%A0%E7%BA%B7/%E8%AF%81%E6%8D%AE/%E5%90%88%E5%90%8C.docx');
        document.querySelector('.composer-box').dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));
        return true; })()""")
    page.wait("document.querySelectorAll('.attachment').length === 4")
    assert page.calls("AttachDropped") == [["/cases/合同纠纷/证据/合同.docx"]]
    for width, height in ((1024, 700), (1920, 1080)):
        page.size(width, height)
        page.settle()
        page.screenshot("attachments-%dx%d.png" % (width, height))
    # A removed one is not sent.
    page.eval("document.querySelectorAll('.attachment button')[1].click(); true")
    page.eval("(() => { const i = document.querySelector('.composer textarea'); i.value = '请看附件'; return true; })()")
    page.click_text(".composer button", "发送")
    page.wait("window.__count('SubmitDisplayToTab') === 1")
    tab, shown, sent = page.calls("SubmitDisplayToTab")[0]
    assert tab == "t1" and sent == "请看附件 @.vusk/attachments/p-1.png @.vusk/attachments/c-1.png @证据/合同.docx", sent
    assert shown.startswith("请看附件\n附件：") and "起诉状" not in shown, shown
    assert page.eval("document.querySelectorAll('.attachment').length") == 0
    page.assert_quiet()
    page.close()
    # Failures: the clipboard without an image, a file the window did not deliver, a refused send.
    page = page_with(SaveClipboardImage={"__error": "clipboard does not contain a supported image"},
                     AttachDropped={"__error": "attach /home/张律师/.ssh/id_rsa: not a dropped file"},
                     SubmitDisplayToTab={"__error": "会话正忙，请等待当前回合结束后再发送"})
    page.wait("window.__count('ReplayPendingPrompts') === 1")
    page.click_text(".session-tools button", "粘贴剪贴板图片")
    page.wait("document.body.innerText.includes('操作失败：剪贴板里没有可用的图片')")
    page.eval("""(() => { const dt = new DataTransfer(); dt.setData('text/uri-list', 'file:///home/%E5%BC%A0%E5%BE%8B%E5%B8%88/.ssh/id_rsa');
        document.querySelector('.composer-box').dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));
        return true; })()""")
    page.wait("document.body.innerText.includes('操作失败：只能添加拖入窗口的文件')")
    # A workspace file whose name a reference cannot carry goes as a copy of its bytes; a folder cannot.
    page.eval("""window.__FAKE__.replies.AttachDropped = {"kind": "workspace", "path": "证据/起诉状 第二稿.docx"};
        window.__FAKE__.replies.SavePastedFile = ".vusk/attachments/f-2.docx"; true""")
    page.eval("""(() => { const dt = new DataTransfer(); dt.setData('text/uri-list', 'file:///w/%E8%AF%81%E6%8D%AE/%E8%B5%B7%E8%AF%89%E7%8A%B6%20%E7%AC%AC%E4%BA%8C%E7%A8%BF.docx');
        dt.items.add(new File(['PK'], '起诉状 第二稿.docx', {type: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document'}));
        document.querySelector('.composer-box').dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));
        return true; })()""")
    page.wait("document.querySelectorAll('.attachment').length === 1")
    assert page.calls("SavePastedFile")[0][0] == "起诉状 第二稿.docx"
    page.eval("""window.__FAKE__.replies.AttachDropped = {"kind": "workspace", "path": "证据 二", "isDir": true}; true""")
    page.eval("""(() => { const dt = new DataTransfer(); dt.setData('text/uri-list', 'file:///w/%E8%AF%81%E6%8D%AE%20%E4%BA%8C');
        document.querySelector('.composer-box').dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));
        return true; })()""")
    page.wait("document.body.innerText.includes('无法直接引用')")
    page.eval("document.querySelector('.attachment button').click(); true")
    page.eval(PASTE + "('图.png', 'image/png')")
    page.wait("document.querySelectorAll('.attachment').length === 1")
    page.eval("(() => { const i = document.querySelector('.composer textarea'); i.value = '看图'; return true; })()")
    page.click_text(".composer button", "发送")
    page.wait("document.body.innerText.includes('会话正忙')")
    # Not sent: the attachment and the text wait to be sent again.
    page.wait("document.querySelectorAll('.attachment').length === 1")
    assert page.eval("document.querySelector('.composer textarea').value") == "看图"
    assert "Error" not in page.eval("document.body.innerText")
    page.assert_quiet()
    page.close()


run()
