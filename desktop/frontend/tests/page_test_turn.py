"""The shown tab's running turn and its controls: a note steered into the running turn, the
toolbar's effort, token saving and usage line, the controls dialog (background jobs, goal, way
of working, tool approval, usage and balance, memory), and dictation in the composer through
Chromium's fake microphone; against the scripted bridge.

usage: page_test_turn.py CHROMIUM DIST OUT
"""
import base64
import json
import struct

from page_cases import XSS, case, run, signed_in_page
from page_fixtures import HISTORY, PASTE, SIGNED_IN, TABS

TAB = TABS[0]["id"]
MEMORY = {"docs": [{"path": "/cases/合同纠纷/VUSK.md", "scope": "project", "body": "本案由张律师主办。"},
                   {"path": "/home/张律师/.vusk/VUSK.md", "scope": "user", "body": "称呼客户为“您”。"}],
          "facts": [{"name": "opponent-counsel", "title": "对方代理人" + XSS, "description": "沟通方式",
                     "type": "project", "body": "对方代理律师为王律师，沟通一律书面进行。"}],
          "archives": [], "scopes": [{"scope": "user", "path": "/home/张律师/.vusk/VUSK.md"},
                                     {"scope": "project", "path": "/cases/合同纠纷/VUSK.md"}],
          "storeDir": "/cases/合同纠纷/.vusk/memory", "available": True}
META = {"label": "", "ready": True, "eventChannel": "agent:event", "cwd": "/cases/合同纠纷", "workspaceRoot": "/cases/合同纠纷",
        "workspaceName": "合同纠纷", "workspacePath": "/cases/合同纠纷", "autoApproveTools": False, "bypass": False,
        "collaborationMode": "goal", "toolApprovalMode": "auto", "tokenMode": "full", "goal": "整理完证据目录",
        "goalStatus": "running"}
REPLIES = dict(SIGNED_IN,
               ContextUsageForTab={"used": 32000, "window": 128000, "sessionTokens": 51234},
               BalanceForTab={"available": True, "display": "¥12.30"},
               EffortForTab={"supported": True, "current": "medium", "default": "medium", "levels": ["low", "medium", "high"]},
               SetEffortForTab=None, SetTokenModeForTab=None, SteerForTab=None, MetaForTab=META,
               JobsForTab=[{"id": "j1", "kind": "shell", "label": "整理证据 " + XSS, "status": "running",
                            "startedAt": 1766900000000}],
               SetGoalForTab=None, ClearGoalForTab=None, SetCollaborationModeForTab=None, SetToolApprovalModeForTab=None,
               MemoryForTab=MEMORY, RememberForTab="/cases/合同纠纷/VUSK.md", ForgetForTab=None,
               SaveDocForTab="/cases/合同纠纷/VUSK.md", AsrEngineInstalled=True, InstallAsrEngine=None,
               VuskASRRequestToken="tok-" + "x" * 39, TranscribeRecordingForTab={"text": "被告逾期未还款"})


def ready(replies=None, **kw):
    page = signed_in_page(replies or REPLIES, **kw)
    page.wait("window.__count('ReplayPendingPrompts') >= 1 && document.querySelector('.tab-usage').textContent")
    return page


def controls(page):
    page.click_text(".toolbar button", "会话控制")
    page.wait("document.querySelector('.tab-controls .memory-fact') && document.querySelector('.tab-goal textarea')")


def no_paths(text):
    for path in ("/cases/", "/home/", ".vusk", "VUSK.md", "opponent-counsel"):
        assert path not in text, (path, text)


def type_and_return(page, text):
    page.eval("""(() => { const i = document.querySelector('.composer textarea'); i.value = %s;
        i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true; })()""" % json.dumps(text))


def waiting(page):
    return page.eval("document.querySelector('.followups').hidden ? '' : document.querySelector('.followups').innerText")


def composer_text(page):
    return page.eval("document.querySelector('.composer textarea').value")


@case
def a_line_sent_while_the_model_works_goes_into_its_turn_and_is_never_lost():
    page = ready()
    steer = "document.querySelector('.steer-button')"
    assert page.eval(steer + ".hidden") is True, "no turn runs: nothing to steer"
    page.emit("agent:event", {"kind": "turn_started", "tabId": TAB})
    page.wait("!" + steer + ".hidden")
    page.emit("agent:event", {"kind": "text", "tabId": TAB, "text": "先说明通知到达"})
    # Return mid-answer: the line goes into the running turn, not as a new one; it waits above
    # the composer until the model took it, and the answer streams on in its one block.
    type_and_return(page, "顺便问一下诉讼时效")
    page.wait("window.__count('SteerForTab') === 1")
    assert page.calls("SteerForTab") == [[TAB, "顺便问一下诉讼时效"]]
    assert page.eval("window.__count('SubmitToTab')") == 0
    page.wait("document.querySelector('.followups') && !document.querySelector('.followups').hidden")
    assert waiting(page) == "已送给正在工作的助手，它完成当前这一步后会读到：顺便问一下诉讼时效", waiting(page)
    assert composer_text(page) == ""
    page.emit("agent:event", {"kind": "text", "tabId": TAB, "text": "的日期，再说明对方的义务。"})
    page.settle()
    answers = "[...document.querySelectorAll('.msg.assistant .md')].map(e => e.textContent.trim())"
    before = len(page.eval(answers)) - 1
    assert page.eval(answers)[before:] == ["先说明通知到达的日期，再说明对方的义务。"], page.eval(answers)
    page.screenshot("turn-followup-waiting-1024x700.png")
    page.emit("agent:event", {"kind": "message", "tabId": TAB, "text": "先说明通知到达的日期，再说明对方的义务。"})
    page.emit("agent:event", {"kind": "steer", "tabId": TAB, "text": "顺便问一下诉讼时效"})
    page.emit("agent:event", {"kind": "text", "tabId": TAB, "text": "诉讼时效为三年。"})
    page.settle()
    assert waiting(page) == ""
    log = page.eval("document.querySelector('.log').innerText")
    assert "助手已收到引导：顺便问一下诉讼时效" in log, log[-300:]
    assert page.eval(answers)[before:] == ["先说明通知到达的日期，再说明对方的义务。", "诉讼时效为三年。"]

    # A card waits: the line waits for her answer to it, and says so.
    page.emit("agent:event", {"kind": "approval_request", "tabId": TAB,
                              "approval": {"id": "a1", "tool": "bash", "subject": "ls -1"}})
    page.eval("document.querySelector('.composer textarea').value = '不用列目录，直接回答'; true")
    page.click_text(".composer-actions button", "引导")
    page.wait("window.__count('SteerForTab') === 2")
    assert waiting(page).startswith("已送给助手，请先处理上方的确认"), waiting(page)
    # The turn ends before the model read it: the program sends it as the next message, which the
    # conversation shows as hers once that turn starts.
    page.emit("agent:event", {"kind": "turn_done", "tabId": TAB})
    page.wait(steer + ".hidden")
    assert waiting(page) == "本轮结束时助手还没有读到，将作为下一条消息发送：不用列目录，直接回答", waiting(page)
    page.emit("agent:event", {"kind": "turn_started", "tabId": TAB})
    page.settle()
    assert waiting(page) == ""
    users = "[...document.querySelectorAll('.msg.user .text')].map(e => e.textContent)"
    assert page.eval(users)[-1] == "不用列目录，直接回答", page.eval(users)

    # Stopped before the model read it: her words come back to the composer.
    type_and_return(page, "请同时核对借条原件")
    page.wait("window.__count('SteerForTab') === 3")
    page.eval("document.querySelector('.composer textarea').value = '还有'; true")
    page.emit("agent:event", {"kind": "turn_done", "tabId": TAB, "err": "context canceled"})
    page.wait("document.querySelector('.composer textarea').value.includes('借条')")
    assert composer_text(page) == "请同时核对借条原件\n\n还有", composer_text(page)
    assert waiting(page) == ""

    # Not handed over at all: the line stays in the composer.
    page.emit("agent:event", {"kind": "turn_started", "tabId": TAB})
    page.eval("window.__FAKE__.replies.SteerForTab = {__error: 'bridge: unknown method SteerForTab'}; true")
    type_and_return(page, "第三个问题")
    page.wait("window.__count('SteerForTab') === 4 && document.querySelector('.notice-line')")
    assert composer_text(page) == "第三个问题"
    assert waiting(page) == ""
    # A "!" command waits for the turn's end, then runs.
    page.eval("window.__FAKE__.replies.SteerForTab = null; window.__FAKE__.replies.RunShellForTab = null; true")
    type_and_return(page, "!ls")
    page.wait("document.querySelector('.followups') && !document.querySelector('.followups').hidden")
    assert page.eval("window.__count('RunShellForTab')") == 0
    page.emit("agent:event", {"kind": "turn_done", "tabId": TAB})
    page.wait("window.__count('RunShellForTab') === 1")
    assert page.calls("RunShellForTab") == [[TAB, "ls"]]
    body = page.eval("document.body.innerText")
    for word in ("状态码", "turn already running", "发送写作请求失败"):
        assert word not in body, word
    page.close()


ATTACHING = dict(REPLIES, SavePastedImage=".vusk/attachments/p-1.png", SubmitDisplayToTab=None)
HELD_INPUT = "这是交房通知书 @.vusk/attachments/p-1.png"


def hold_with_an_image(page):
    """While t1's turn runs: an image pasted and a line typed, sent with Return; it waits."""
    page.emit("agent:event", {"kind": "turn_started", "tabId": TAB})
    page.wait("!document.querySelector('.steer-button').hidden")
    page.eval(PASTE + "('交房通知书.png', 'image/png')")
    page.wait("document.querySelector('.attachment')")
    type_and_return(page, "这是交房通知书")
    page.wait("document.querySelector('.followups') && !document.querySelector('.followups').hidden")
    assert waiting(page) == "本轮回答结束后发送：这是交房通知书", waiting(page)
    assert page.eval("window.__count('SubmitDisplayToTab')") == 0


@case
def a_message_waiting_for_a_tab_not_shown_goes_when_its_turn_ends():
    page = ready(ATTACHING)
    hold_with_an_image(page)
    # She works in another tab meanwhile; the first one's turn ends there.
    page.click_text(".tab-title", "法规检索准备中")
    page.wait("window.__count('HistoryForTab') === 2")
    page.emit("agent:event", {"kind": "turn_done", "tabId": TAB})
    page.wait("window.__count('SubmitDisplayToTab') === 1")
    tab, shown, sent = page.calls("SubmitDisplayToTab")[0]
    assert (tab, sent) == (TAB, HELD_INPUT) and shown.startswith("这是交房通知书\n附件："), (tab, shown, sent)
    page.emit("agent:event", {"kind": "turn_started", "tabId": TAB})
    page.emit("agent:event", {"kind": "text", "tabId": TAB, "text": "已收到通知书。"})
    page.emit("agent:event", {"kind": "turn_done", "tabId": TAB})
    # Back in it, the conversation is idle as it is: nothing waits, nothing is steered.
    page.eval("document.querySelectorAll('.tab-title')[0].click(); true")
    page.wait("window.__count('HistoryForTab') === 3")
    page.settle()
    assert page.eval("document.querySelector('.steer-button').hidden") is True
    assert waiting(page) == ""
    type_and_return(page, "下一个问题")
    page.wait("window.__count('SubmitToTab') === 1")
    assert page.eval("window.__count('SteerForTab')") == 0
    page.close()


@case
def a_message_waiting_for_the_turn_is_kept_for_the_page_loaded_again():
    # The page's web process dies while a message waits: the page loaded again shows it waiting
    # and sends it when the turn ends.
    page = ready(ATTACHING)
    hold_with_an_image(page)
    page.wait("window.__calls.some(c => c.method === 'KeepFollowUpsForTab' && c.args[1].length === 1)")
    kept = page.calls("KeepFollowUpsForTab")[-1]
    assert kept[0] == TAB and kept[1][0]["message"]["references"] == ["@.vusk/attachments/p-1.png"], kept
    assert "data:image" not in json.dumps(kept), "a thumbnail's bytes kept"
    page.close()
    working = [dict(TABS[0], running=True)] + TABS[1:]
    page = ready(dict(ATTACHING, ListTabs=working, FollowUpsForTab=kept[1],
                      HistoryForTab=HISTORY + [{"role": "user", "content": "请说明逾期交房的违约责任"}]))
    page.wait("document.querySelector('.followups') && !document.querySelector('.followups').hidden")
    assert waiting(page) == "本轮回答结束后发送：这是交房通知书", waiting(page)
    page.emit("agent:event", {"kind": "turn_done", "tabId": TAB})
    page.wait("window.__count('SubmitDisplayToTab') === 1")
    assert page.calls("SubmitDisplayToTab")[0][2] == HELD_INPUT
    users = page.eval("[...document.querySelectorAll('.msg.user .text')].map(e => e.textContent)")
    assert users[-1].startswith("这是交房通知书"), users
    page.close()


@case
def a_line_steered_as_the_turn_ended_is_her_message_of_the_turn_it_began():
    # The page still showed the turn working when it had ended: the program sent her line as a
    # message of its own. It is hers in the conversation, and never comes back to the composer.
    page = ready()
    page.emit("agent:event", {"kind": "turn_started", "tabId": TAB})
    page.wait("!document.querySelector('.steer-button').hidden")
    page.eval("window.__FAKE__.replies.SteerForTab = {__delayMs: 300, value: null}; true")
    type_and_return(page, "请列出证据目录")
    page.wait("window.__count('SteerForTab') === 1")
    # The program's answer to the steer comes after the turn it began.
    page.emit("agent:event", {"kind": "turn_started", "tabId": TAB})
    page.settle()
    assert waiting(page) == "", waiting(page)
    users = page.eval("[...document.querySelectorAll('.msg.user .text')].map(e => e.textContent)")
    assert users[-1] == "请列出证据目录", users
    page.emit("agent:event", {"kind": "text", "tabId": TAB, "text": "证据目录如下。"})
    page.emit("agent:event", {"kind": "turn_done", "tabId": TAB})
    page.settle()
    assert waiting(page) == "" and composer_text(page) == "", (waiting(page), composer_text(page))
    page.close()


# A conversation long enough that the log scrolls on a 1024x700 window.
LONG_HISTORY = [record for n in range(12) for record in (
    {"role": "user", "content": "第%d个问题：违约金如何计算？" % n},
    {"role": "assistant", "content": "第%d个回答：按合同第十二条，逾期每日万分之五。\n\n" % n + "理由如下。" * 40})]


def at_log_end(page):
    return page.eval("(() => { const l = document.querySelector('.log');"
                     " return l.scrollHeight - l.scrollTop - l.clientHeight < 24; })()")


@case
def the_answer_to_a_message_sent_at_the_end_of_a_long_conversation_stays_in_view():
    # The composer grows while the turn runs (its 引导 and 停止): the log under it still follows
    # the answer as it streams, as it did before she sent.
    page = ready(dict(REPLIES, HistoryForTab=LONG_HISTORY, SubmitToTab={"__delayMs": 150, "value": None}),
                 width=1024, height=700)
    page.wait("document.querySelectorAll('.msg.assistant').length >= 12")
    page.settle()
    assert at_log_end(page), "the conversation opens at its end"
    type_and_return(page, "再说明一下违约金的上限")
    page.wait("window.__count('SubmitToTab') === 1")
    page.emit("agent:event", {"kind": "turn_started", "tabId": TAB})
    for n in range(8):
        page.emit("agent:event", {"kind": "text", "tabId": TAB, "text": "违约金上限的第%d段说明。\n\n" % n})
        page.settle()
    assert not page.eval("document.querySelector('.stop-button').hidden")
    assert at_log_end(page), "the answer streams below the window's edge"
    page.screenshot("turn-answer-followed-1024x700.png")
    page.close()


@case
def the_toolbar_sets_effort_and_token_saving_and_says_how_full_the_context_is():
    page = ready(width=1024, height=700)
    usage = page.eval("document.querySelector('.tab-usage').textContent")
    assert usage == "上下文 25% · 余额 ¥12.30", usage
    assert "51,234" in page.eval("document.querySelector('.tab-usage').title")
    page.wait("!document.querySelector('.effort').closest('label').hidden")
    assert page.eval("[...document.querySelectorAll('.effort option')].map(o => o.textContent)") == ["自动", "低", "中", "高"]
    assert page.eval("document.querySelector('.effort').value") == "medium"
    page.eval("(() => { const e = document.querySelector('.effort'); e.value = 'high'; e.dispatchEvent(new Event('change')); return true; })()")
    page.wait("window.__count('SetEffortForTab') === 1")
    assert page.calls("SetEffortForTab") == [[TAB, "high"]]
    # Refused while the tab works: said in Chinese, the choice goes back.
    page.eval("window.__FAKE__.replies.SetEffortForTab = {__error: 'finish or cancel the current turn, answer pending prompts, "
              "and stop background jobs before changing effort'}; true")
    page.eval("(() => { const e = document.querySelector('.effort'); e.value = 'low'; e.dispatchEvent(new Event('change')); return true; })()")
    page.wait("window.__count('SetEffortForTab') === 2 && document.querySelector('.effort').value === 'high'")
    assert not page.eval("[...document.querySelectorAll('.notice-line')].some(n => n.textContent.includes('finish'))")
    page.eval("document.querySelector('.token-economy').click(); true")
    page.wait("window.__count('SetTokenModeForTab') === 1")
    assert page.calls("SetTokenModeForTab") == [[TAB, "economy"]]
    # A provider without effort levels has no effort control.
    page.close()
    page = ready(dict(REPLIES, EffortForTab={"supported": False, "current": "auto", "default": "", "levels": []},
                      BalanceForTab={"available": False, "display": "", "err": "no balance"}))
    page.settle()
    assert page.eval("document.querySelector('.effort').closest('label').hidden") is True
    assert page.eval("document.querySelector('.tab-usage').textContent") == "上下文 25%"
    page.assert_quiet()
    page.close()


@case
def the_controls_set_the_goal_the_way_of_working_and_the_approval_of_tools():
    page = ready()
    controls(page)
    text = page.eval("document.querySelector('.tab-controls').innerText")
    for shown in ("整理证据 " + XSS, "运行中", "当前目标（进行中）", "上下文已用 32,000 / 128,000 个词元（25%）", "余额 ¥12.30"):
        assert shown in text, shown
    assert page.eval("document.querySelector('.goal-text').value") == "整理完证据目录"
    assert page.eval("document.querySelector('.collaboration-mode').value") == "goal"
    assert page.eval("document.querySelector('.approval-mode').value") == "auto"
    no_paths(text)
    for width, height in ((1024, 700), (1920, 1080)):
        page.size(width, height)
        page.settle()
        assert page.eval("(() => { const d = document.querySelector('.tab-controls'); return d.scrollWidth <= d.clientWidth + 1; })()")
        page.screenshot("turn-controls-%dx%d.png" % (width, height))
    page.eval("document.querySelector('.goal-text').value = '  起草答辩状并核对证据  '; true")
    page.click_text(".tab-goal button", "设定目标")
    page.wait("window.__count('SetGoalForTab') === 1")
    assert page.calls("SetGoalForTab") == [[TAB, "起草答辩状并核对证据"]]
    page.click_text(".tab-goal button", "清除目标")
    page.wait("window.__count('ClearGoalForTab') === 1")
    assert page.calls("ClearGoalForTab") == [[TAB]]
    page.eval("(() => { const s = document.querySelector('.collaboration-mode'); s.value = 'plan'; s.dispatchEvent(new Event('change')); return true; })()")
    page.wait("window.__count('SetCollaborationModeForTab') === 1")
    assert page.calls("SetCollaborationModeForTab") == [[TAB, "plan"]]
    page.eval("(() => { const s = document.querySelector('.approval-mode'); s.value = 'ask'; s.dispatchEvent(new Event('change')); return true; })()")
    page.wait("window.__count('SetToolApprovalModeForTab') === 1")
    assert page.calls("SetToolApprovalModeForTab") == [[TAB, "ask"]]
    # Each change is read back, so what holds is what shows.
    page.wait("window.__count('MetaForTab') >= 5")
    # A note for the turn from here too.
    page.eval("document.querySelector('.steer-text').value = '先核对借条原件'; true")
    page.click_text(".tab-controls button", "引导")
    page.wait("window.__count('SteerForTab') === 1 && document.querySelector('.steer-sent').textContent")
    assert page.calls("SteerForTab") == [[TAB, "先核对借条原件"]]
    # A refusal is said in the dialog, in Chinese, and the choice goes back.
    page.eval("window.__FAKE__.replies.SetToolApprovalModeForTab = {__error: 'tab \"x\" not found'}; true")
    page.eval("(() => { const s = document.querySelector('.approval-mode'); s.value = 'yolo'; s.dispatchEvent(new Event('change')); return true; })()")
    page.wait("document.querySelector('.tab-controls-error').textContent !== ''")
    error = page.eval("document.querySelector('.tab-controls-error').textContent")
    assert "not found" not in error and "tab" not in error, error
    page.assert_quiet()
    page.close()


@case
def what_the_assistant_remembers_is_shown_forgotten_after_a_yes_added_and_edited():
    page = ready()
    controls(page)
    fact = page.eval("document.querySelector('.memory-fact').innerText")
    assert "对方代理人" + XSS in fact and "对方代理律师为王律师" in fact, fact
    assert page.eval("document.querySelector('.memory-doc-project').value") == "本案由张律师主办。"
    assert page.eval("document.querySelector('.memory-doc-user').value") == "称呼客户为“您”。"
    assert page.eval("document.querySelector('.memory-doc-local')") is None, "a file the program names no place for"
    no_paths(page.eval("document.querySelector('.memory-panel').innerText"))
    page.click_text(".memory-fact button", "忘记")
    page.wait("document.querySelector('.confirm-text')")
    page.click_text(".overlay:last-child .dialog button", "取消")
    page.settle()
    assert page.eval("window.__count('ForgetForTab')") == 0
    page.click_text(".memory-fact button", "忘记")
    page.wait("document.querySelector('.confirm-text')")
    page.click_text(".overlay:last-child .dialog button.primary", "忘记")
    page.wait("window.__count('ForgetForTab') === 1")
    assert page.calls("ForgetForTab") == [[TAB, "opponent-counsel"]]
    page.wait("window.__count('MemoryForTab') === 2")
    page.eval("""(() => { document.querySelector('.memory-note').value = '开庭时间另行通知';
        document.querySelector('.memory-remember').requestSubmit(); return true; })()""")
    page.wait("window.__count('RememberForTab') === 1")
    assert page.calls("RememberForTab") == [[TAB, "project", "开庭时间另行通知"]]
    page.wait("window.__count('MemoryForTab') === 3 && document.querySelector('.memory-doc-project')")
    page.eval("document.querySelector('.memory-doc-project').value = '本案由张律师主办。\\n证据原件在所里保险柜。'; true")
    page.eval("document.querySelector('.memory-doc-project').closest('.memory-scope').querySelector('button').click(); true")
    page.wait("window.__count('SaveDocForTab') === 1")
    assert page.calls("SaveDocForTab") == [[TAB, "project", "本案由张律师主办。\n证据原件在所里保险柜。"]]
    page.wait("document.querySelector('.memory-saved').textContent === '已保存'")
    page.close()
    # A tab whose conversation is not ready says so.
    page = ready(dict(REPLIES, MemoryForTab={"docs": [], "facts": [], "archives": [], "scopes": [], "storeDir": "",
                                             "available": False}))
    page.click_text(".toolbar button", "会话控制")
    page.wait("document.querySelector('.memory-panel').textContent.includes('尚未就绪')")
    page.assert_quiet()
    page.close()


@case
def a_sentence_dictated_goes_through_the_tabs_speech_route_into_the_composer():
    page = ready()
    page.eval("(() => { const b = document.querySelector('.composer textarea'); b.value = '关于借款：'; b.selectionStart = b.selectionEnd = 5; return true; })()")
    page.click_text(".composer-actions button", "语音")
    page.wait("document.querySelector('.speech-button').classList.contains('recording')")
    assert "正在录音" in page.eval("document.querySelector('.speech-status').textContent")
    page.screenshot("turn-recording-1024x700.png")
    page.eval("new Promise(r => setTimeout(r, 1200))")
    page.click_text(".composer-actions button", "停止录音")
    page.wait("window.__count('TranscribeRecordingForTab') === 1")
    tab, token, kind, audio = page.calls("TranscribeRecordingForTab")[0]
    assert tab == TAB and token == "tok-" + "x" * 39, (tab, token)
    # 16-bit mono PCM at 16 kHz that holds the fake microphone's tone, not silence.
    wav = base64.b64decode(audio)
    assert kind == "audio/wav" and wav[:4] == b"RIFF" and wav[8:16] == b"WAVEfmt ", (kind, wav[:16])
    channels, rate, bits = struct.unpack("<H", wav[22:24])[0], struct.unpack("<I", wav[24:28])[0], struct.unpack("<H", wav[34:36])[0]
    assert (channels, rate, bits) == (1, 16000, 16), (channels, rate, bits)
    samples = struct.unpack("<%dh" % ((len(wav) - 44) // 2), wav[44:44 + (len(wav) - 44) // 2 * 2])
    assert len(samples) >= 16000 and max(abs(x) for x in samples) > 1000, (len(samples), max(map(abs, samples)))
    page.wait("document.querySelector('.composer textarea').value === '关于借款：被告逾期未还款'")
    # The lawyer reads it before she sends it: nothing is sent by the dictation.
    assert page.eval("window.__count('SubmitToTab')") == 0
    assert page.eval("document.querySelector('.speech-status').hidden") is True
    # The engine's refusal while it starts is said as the program words it.
    page.eval("window.__FAKE__.replies.TranscribeRecordingForTab = {__error: '语音识别引擎正在启动，请稍后再试'}; true")
    page.click_text(".composer-actions button", "语音")
    page.wait("document.querySelector('.speech-button').classList.contains('recording')")
    page.eval("new Promise(r => setTimeout(r, 800))")
    page.click_text(".composer-actions button", "停止录音")
    page.wait("document.querySelector('.speech-status').textContent.includes('语音识别引擎正在启动')")
    page.assert_quiet()
    page.close()


@case
def an_installation_without_an_engine_source_says_so_and_offers_no_install():
    page = ready(dict(REPLIES, AsrEngineInstalled=False, AsrEngineInstallable=False))
    page.click_text(".composer-actions button", "语音")
    page.wait("document.querySelector('.speech-status').textContent.includes('没有附带语音识别引擎')")
    assert page.eval("!document.querySelector('.speech-status button')"), "an install that can only fail is offered"
    assert page.eval("window.__count('InstallAsrEngine')") == 0
    page.screenshot("turn-speech-no-engine-1024x700.png")
    page.assert_quiet()
    page.close()


@case
def without_an_engine_the_microphone_offers_its_install_and_shows_its_progress():
    page = ready(dict(REPLIES, AsrEngineInstalled=False, AsrEngineInstallable=True))
    page.click_text(".composer-actions button", "语音")
    page.wait("document.querySelector('.speech-status').textContent.includes('尚未安装')")
    assert page.eval("window.__count('TranscribeRecordingForTab')") == 0
    page.click_text(".speech-status button", "安装语音识别引擎")
    page.wait("window.__count('InstallAsrEngine') === 1")
    page.emit("asr-engine:install", {"state": "downloading", "message": "正在下载语音引擎…", "percent": 42})
    assert page.eval("document.querySelector('.speech-status').textContent") == "正在下载语音引擎… 42%"
    page.emit("asr-engine:install", {"state": "error", "message": "语音引擎下载配置无效，请联系管理员更新安装包。", "percent": 0})
    page.wait("document.querySelector('.speech-status').textContent.includes('下载配置无效')")
    assert page.eval("!!document.querySelector('.speech-status button')"), "a failed install can be tried again"
    page.emit("asr:warmup", {"state": "downloading", "message": "正在下载语音识别模型…"})
    assert "正在下载语音识别模型" in page.eval("document.querySelector('.speech-status').textContent")
    page.emit("asr:warmup", {"state": "done", "message": "语音识别模型已就绪。"})
    assert page.eval("document.querySelector('.speech-status').textContent") == "语音识别模型已就绪。"
    page.screenshot("turn-speech-install-1024x700.png")
    page.assert_quiet()
    page.close()


run()
