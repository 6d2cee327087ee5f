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
from page_fixtures import SIGNED_IN, TABS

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


@case
def a_note_reaches_the_running_turn_and_the_models_taking_it_is_shown():
    page = ready()
    steer = "document.querySelector('.steer-button')"
    assert page.eval(steer + ".hidden") is True, "no turn runs: nothing to steer"
    page.emit("agent:event", {"kind": "turn_started", "tabId": TAB})
    page.wait("!" + steer + ".hidden")
    page.eval("document.querySelector('.composer textarea').value = '请重点关注违约金是否过高'; true")
    page.click_text(".composer-actions button", "引导")
    page.wait("window.__count('SteerForTab') === 1")
    assert page.calls("SteerForTab") == [[TAB, "请重点关注违约金是否过高"]]
    assert page.eval("document.querySelector('.composer textarea').value") == ""
    assert page.eval("window.__count('SubmitToTab')") == 0
    page.emit("agent:event", {"kind": "steer", "tabId": TAB, "text": "请重点关注违约金是否过高"})
    log = page.eval("document.querySelector('.log').innerText")
    assert "引导已送出" in log and "助手已收到引导：请重点关注违约金是否过高" in log, log[-300:]
    page.screenshot("turn-steered-1024x700.png")
    page.emit("agent:event", {"kind": "turn_done", "tabId": TAB})
    page.wait(steer + ".hidden")
    # Its end reads the usage again.
    page.wait("window.__count('ContextUsageForTab') >= 2")
    page.assert_quiet()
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
