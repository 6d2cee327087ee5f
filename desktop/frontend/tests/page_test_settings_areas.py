"""The settings page's areas that keep their own state: tool servers, skills, bot connections,
updates and the legal research source. Each is driven on its main path and through a table of
the program's refusals, with hostile names everywhere."""
import json

from page_cases import XSS, case, run, signed_in_page
from page_fixtures import SIGNED_IN

LONG = "北京市朝阳区人民法院合同纠纷案件材料检索服务器（第二审程序专用）" * 3

SERVERS = [
    {"name": "casefiles" + XSS, "transport": "stdio", "status": "connected", "runtimeState": "ready", "configured": True,
     "autoStart": True, "tier": "background", "command": "npx", "args": ["server-filesystem", "--token=********"],
     "tools": 2, "prompts": 0, "resources": 0,
     "toolList": [{"name": "read_file" + XSS, "description": "读取文件" + XSS}, {"name": "list_dir", "description": ""}]},
    {"name": LONG, "transport": "http", "status": "failed", "runtimeState": "issue", "configured": True,
     "autoStart": True, "tier": "eager", "url": "https://law.example.cn/mcp?key=********", "tools": 0,
     "error": "connect: connection refused", "authStatus": "required", "authConfigured": True,
     "headerKeys": ["Authorization"]},
    {"name": "离线服务器", "transport": "stdio", "status": "disabled", "runtimeState": "idle", "configured": True,
     "autoStart": False, "tier": "background", "command": "law-server", "tools": 0},
]
SKILLS = {"skills": [{"name": "pleading" + XSS, "description": "起草起诉状" + XSS, "scope": "project", "runAs": "",
                      "enabled": True},
                     {"name": "evidence", "description": "", "scope": "global", "runAs": "", "enabled": False}],
          "skillRoots": [{"dir": "/cases/合同纠纷/.vusk/skills" + XSS, "scope": "project", "priority": 1, "status": "ok",
                          "configured": False, "removable": True, "skills": 1},
                         {"dir": "/home/g/律所共享技能", "scope": "custom", "priority": 0, "status": "inactive",
                          "configured": True, "removable": True, "skills": 0,
                          "warning": "configured in user config but not active in this workspace; project [skills].paths may override it"},
                         {"dir": "/home/g/.config/vusk/accounts/acct_5f3a9c0e/global-workspace/.agents/skills",
                          "inGlobalWorkspace": "/.agents/skills", "scope": "global", "priority": 2, "status": "ok",
                          "configured": False, "removable": True, "skills": 0}]}
CONNECTION = {"id": "feishu-feishu", "provider": "feishu", "domain": "feishu", "label": "飞书" + XSS, "enabled": True,
              "status": "connected", "model": "", "toolApprovalMode": "ask", "workspaceRoot": "",
              "credential": {"appId": "cli_1", "appSecretEnv": "FEISHU_BOT_APP_SECRET", "accountId": "", "tokenEnv": "",
                             "secretSet": True},
              "sessionMappings": [], "lastError": "", "createdAt": "2026-12-28T01:00:00Z", "updatedAt": ""}
SETTINGS_VIEW = {"providers": [], "officialProviders": [], "permissions": {"mode": "ask"}, "sandbox": {}, "network": {},
                 "agent": {}, "bot": {"enabled": True, "feishu": {}, "qq": {}, "weixin": {}, "connections": [CONNECTION]}}
ROUTING = {"primary": "pkulaw", "effective": "pkulaw", "fallbacks": ["wk"],
           "sources": [{"id": "pkulaw", "label": "北大法宝(PKULaw)", "configured": True, "servers": ["pkulaw" + XSS]},
                       {"id": "yuandian", "label": "元典(Yuandian)", "configured": False, "servers": None},
                       {"id": "wk", "label": "威科先行(WK)", "configured": True, "servers": ["wk-mcp"]}]}
UPDATE = {"available": True, "current": "1.4.0", "latest": "1.5.0", "notes": "## 新功能\n\n- 案件分析" + XSS,
          "channel": "stable", "canSelfUpdate": True, "downloaded": False, "downloadUrl": "https://vusk.example.cn/download",
          "assetSize": 52428800}

REPLIES = dict(SIGNED_IN, Settings=SETTINGS_VIEW, HooksSettings={"hooks": [], "events": [], "scope": "global", "trusted": True},
               GetPkulawDailyClaimStatus={"state": "not_configured"}, MCPServers=SERVERS, SkillsSettings=SKILLS,
               BotRuntimeStatus={"running": True, "status": "running", "message": "1 bot connection(s) running",
                                 "connections": 1, "startedAt": "2026-12-28T01:00:00Z"},
               GetLegalResearchRouting=ROUTING, CheckUpdate=UPDATE,
               SetMCPServerEnabled=None, SetMCPServerTier=None, ReconnectMCPServer=None, RemoveMCPServer=None,
               ClearMCPServerAuthentication=None, AddMCPServer=3, UpdateMCPServer=None,
               SetSkillEnabled=None, AddSkillPath=None, RemoveSkillPath=None, PickSkillFolder="/home/g/新技能",
               RefreshSkills=None, ReloadCommands=None)

AREA = "document.querySelector('.settings-area.%s')"
BUSY = "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing MCP server"
ENGLISH = ("finish", "connect", "MCP", "manifest", "UPDATE_", "HTTP ", "null", "undefined", "[object", "error")


def open_areas(replies, width=1024, height=700):
    page = signed_in_page(replies)
    page.size(width, height)
    page.emit("app:open-settings")
    page.wait("document.querySelectorAll('.settings-area').length === 6")
    return page


def area_text(page, area):
    return page.eval("(%s).innerText" % (AREA % area))


def click_in(page, area, text, nth=0, scope=""):
    ok = page.eval("""(() => { const b = [...(%s).querySelectorAll(%s)].filter(e => e.textContent.trim() === %s)[%d];
                      if (!b) return false; b.click(); return true; })()"""
                   % (AREA % area, json.dumps((scope + " button").strip()), json.dumps(text), nth))
    assert ok, "no button %s in %s" % (text, area)


def notice_says(page, text):
    page.wait("[...document.querySelectorAll('.notice-line')].some(e => e.textContent.includes(%s))" % json.dumps(text))
    no_english(page.eval("document.querySelector('.notices').innerText"))


def no_english(text):
    text = text.replace(XSS, "")
    for english in ENGLISH:
        assert english not in text, (english, text)


def shoot_both(page, area, name):
    for w, h in ((1024, 700), (1920, 1080)):
        page.size(w, h)
        page.settle()
        page.eval("(() => { (%s).scrollIntoView(); return true; })()" % (AREA % area))
        page.settle()
        assert page.eval("document.documentElement.scrollWidth <= window.innerWidth"), "wider than the window at %d" % w
        page.screenshot("%s-%dx%d.png" % (name, w, h))
    page.size(1024, 700)


@case
def tool_servers_show_their_state_and_send_each_change():
    page = open_areas(REPLIES)
    page.wait("(%s).querySelectorAll('.tool-row').length === 3" % (AREA % "tool-servers"))
    whole = page.eval("document.querySelector('.settings-body').innerText")
    for wrong in ("null", "undefined", "[object"):
        assert wrong not in whole, (wrong, whole)
    text = area_text(page, "tool-servers")
    for want in ("已连接", "2 个工具", "连接失败", "已停用", "需要登录或密钥", "--token=********", "本机程序", "网络连接失败"):
        assert want in text, (want, text)
    no_english(text)
    # A long name is cut, and whole in its title.
    cut = page.eval("[...document.querySelectorAll('.tool-name')].filter(e => e.scrollWidth > e.clientWidth).map(e => e.title)")
    assert LONG in cut, cut
    shoot_both(page, "tool-servers", "settings-tools")

    # Off for the conversation, by its raw name; the list is read again.
    reads = page.eval("window.__count('MCPServers')")
    page.eval("(() => { const b = document.querySelector('.tool-row input[name=toolEnabled]'); b.focus(); b.click(); return true; })()")
    page.wait("window.__count('SetMCPServerEnabled') === 1")
    assert page.calls("SetMCPServerEnabled") == [["casefiles" + XSS, False]]
    page.wait("window.__count('MCPServers') > %d" % reads)
    # The rows are drawn anew; the keyboard stays on the same switch.
    page.wait("document.activeElement.name === 'toolEnabled' && "
              "document.activeElement.closest('.tool-row').dataset.server === %s" % json.dumps("casefiles" + XSS))
    page.eval("""(() => { const s = document.querySelector('.tool-row select[name=toolTier]'); s.value = 'eager';
                 s.dispatchEvent(new Event('change')); return true; })()""")
    page.wait("window.__count('SetMCPServerTier') === 1")
    assert page.calls("SetMCPServerTier") == [["casefiles" + XSS, "eager"]]
    # One that does not start by itself says so; a tier chosen makes it start by itself.
    manual = "document.querySelectorAll('.tool-row')[2].querySelector('select[name=toolTier]')"
    assert page.eval("%s.selectedOptions[0].textContent" % manual) == "不自动启动"
    page.eval("(() => { const s = %s; s.value = 'background'; s.dispatchEvent(new Event('change')); return true; })()" % manual)
    page.wait("window.__count('SetMCPServerTier') === 2")
    assert page.calls("SetMCPServerTier")[1] == ["离线服务器", "background"]
    click_in(page, "tool-servers", "重新连接", 1)
    page.wait("window.__count('ReconnectMCPServer') === 1")
    assert page.calls("ReconnectMCPServer") == [[LONG]]

    # Removal and clearing the sign-in ask first; leaving the button takes the question back.
    page.eval("(() => { const b = document.querySelectorAll('.tool-row')[2].querySelector('button.danger'); b.focus(); b.click();"
              " return true; })()")
    page.wait("(%s).textContent.includes('确认移除？')" % (AREA % "tool-servers"))
    page.eval("(() => { document.querySelector('.settings-close').focus(); return true; })()")
    page.wait("!(%s).textContent.includes('确认移除？')" % (AREA % "tool-servers"))
    assert page.eval("window.__count('RemoveMCPServer')") == 0
    click_in(page, "tool-servers", "移除", 2)
    click_in(page, "tool-servers", "确认移除？")
    page.wait("window.__count('RemoveMCPServer') === 1")
    assert page.calls("RemoveMCPServer") == [["离线服务器"]]
    click_in(page, "tool-servers", "清除登录信息")
    click_in(page, "tool-servers", "确认清除登录信息？")
    page.wait("window.__count('ClearMCPServerAuthentication') === 1")
    assert page.calls("ClearMCPServerAuthentication") == [[LONG]]
    page.assert_quiet()
    page.close()


def fill(page, area, values):
    page.eval("""(() => { const f = (%s).querySelector('.tool-form'); const v = %s;
                 for (const [k, x] of Object.entries(v)) { const el = f.querySelector('[name=' + k + ']'); el.value = x; }
                 return true; })()""" % (AREA % area, json.dumps(values)))


def submit_form(page):
    page.eval("(() => { (%s).querySelector('.tool-form button[type=submit]').click(); return true; })()" % (AREA % "tool-servers"))


@case
def a_server_is_added_and_edited_without_sending_back_a_masked_secret():
    page = open_areas(REPLIES)
    page.wait("(%s).querySelectorAll('.tool-row').length === 3" % (AREA % "tool-servers"))
    click_in(page, "tool-servers", "添加工具服务器")
    page.wait("(%s).querySelector('.tool-form')" % (AREA % "tool-servers"))
    # A name in use would replace the stored server: refused before the program is asked.
    fill(page, "tool-servers", {"toolName": "离线服务器", "toolCommand": "npx"})
    submit_form(page)
    notice_says(page, "已有同名的工具服务器")
    fill(page, "tool-servers", {"toolName": "法规库", "toolCommand": "npx", "toolArgs": "-y\n@law/server\n",
                                "toolEnv": "LAW_TOKEN = abc\n\n", "toolHeaders": ""})
    submit_form(page)
    page.wait("window.__count('AddMCPServer') === 1")
    assert page.calls("AddMCPServer") == [[{"name": "法规库", "transport": "stdio", "command": "npx",
                                            "args": ["-y", "@law/server"], "url": "", "env": {"LAW_TOKEN": "abc"}}]]
    page.wait("!(%s).querySelector('.tool-form')" % (AREA % "tool-servers"))
    # Saved but not connected: the program keeps the entry, so the list shows it and the form closes.
    failed = dict(SERVERS[2], name="坏服务器", status="failed", error="exec: not found")
    page.eval("window.__FAKE__.replies.AddMCPServer = {__error: 'exec: not found'}; "
              "window.__FAKE__.replies.MCPServers = %s; true" % json.dumps(SERVERS + [failed]))
    click_in(page, "tool-servers", "添加工具服务器")
    fill(page, "tool-servers", {"toolName": "坏服务器", "toolCommand": "missing-program"})
    submit_form(page)
    page.wait("!(%s).querySelector('.tool-form') && (%s).querySelectorAll('.tool-row').length === 4"
              % (AREA % "tool-servers", AREA % "tool-servers"))
    page.eval("window.__FAKE__.replies.MCPServers = %s; true" % json.dumps(SERVERS))

    # The stored arguments come masked: sent back they would replace the token with the mask.
    click_in(page, "tool-servers", "编辑", 0)
    page.wait("(%s).querySelector('.tool-form')" % (AREA % "tool-servers"))
    submit_form(page)
    notice_says(page, "被遮盖的密钥")
    assert page.eval("window.__count('UpdateMCPServer')") == 0
    fill(page, "tool-servers", {"toolArgs": "server-filesystem\n--token=t-real"})
    submit_form(page)
    page.wait("window.__count('UpdateMCPServer') === 1")
    name, sent = page.calls("UpdateMCPServer")[0]
    # Blank environment and headers are left out, so the stored ones stay.
    assert name == "casefiles" + XSS and sent["args"] == ["server-filesystem", "--token=t-real"], sent
    assert "env" not in sent and "headers" not in sent, sent
    # Escape closes the form.
    click_in(page, "tool-servers", "编辑", 1)
    page.wait("(%s).querySelector('.tool-form')" % (AREA % "tool-servers"))
    assert "Authorization" in area_text(page, "tool-servers")
    page.eval("(() => { (%s).querySelector('.tool-form input[name=toolUrl]').dispatchEvent(new KeyboardEvent('keydown', "
              "{key: 'Escape', bubbles: true})); return true; })()" % (AREA % "tool-servers"))
    page.wait("!(%s).querySelector('.tool-form')" % (AREA % "tool-servers"))
    page.assert_quiet()
    page.close()


@case
def refusals_of_tool_servers_and_skills_read_in_chinese():
    table = [
        ("tool-servers", dict(MCPServers={"__error": "no active session"}), None, "读取工具服务器：没有打开的会话"),
        ("tool-servers", dict(SetMCPServerEnabled={"__error": BUSY}), "toggle", "请先完成或停止当前回答"),
        ("tool-servers", dict(RemoveMCPServer={"__error": 'no MCP server named "离线服务器"'}), "remove",
         "没有找到这个工具服务器的配置"),
        ("tool-servers", dict(MCPServers={"__delayMs": 1500, "value": []}), None, "正在读取"),
        # Refused before anything was saved: the form keeps what was typed.
        ("tool-servers", dict(AddMCPServer={"__error": BUSY}), "add", "请先完成或停止当前回答"),
        ("tool-servers", dict(MCPServers=[]), None, "当前会话没有配置工具服务器"),
        ("skills", dict(SkillsSettings={"__error": "no active tab"}), None, "读取技能：没有打开的会话"),
        ("skills", dict(SetSkillEnabled={"__error": 'skill name "a b": use letters, digits'}), "skill", "技能名称只能使用"),
        ("skills", dict(ReloadCommands={"__error": "wait for the current turn to finish, then retry"}), "commands",
         "请等当前回答结束后再试"),
        ("skills", dict(SkillsSettings={"skills": [], "skillRoots": []}), None, "当前会话没有技能"),
    ]
    for area, replies, act, shown in table:
        page = open_areas(dict(REPLIES, **replies))
        if act is None:
            page.wait("(%s).innerText.includes(%s)" % (AREA % area, json.dumps(shown)))
            no_english(area_text(page, area))
        else:
            page.wait("(%s).querySelector('li')" % (AREA % area))
            if act == "toggle":
                page.eval("(() => { document.querySelector('.tool-row input[name=toolEnabled]').click(); return true; })()")
            elif act == "remove":
                click_in(page, area, "移除", 2)
                click_in(page, area, "确认移除？")
            elif act == "skill":
                page.eval("(() => { document.querySelector('.skill-row input[name=skillEnabled]').click(); return true; })()")
            elif act == "commands":
                click_in(page, area, "重新载入命令")
            elif act == "add":
                click_in(page, area, "添加工具服务器")
                page.wait("(%s).querySelector('.tool-form')" % (AREA % area))
                fill(page, area, {"toolName": "法规库", "toolCommand": "law-server"})
                submit_form(page)
            notice_says(page, shown)
            if act == "add":
                page.wait("window.__count('MCPServers') >= 2")
                page.settle()
                assert page.eval("(%s).querySelector('.tool-form input[name=toolName]').value" % (AREA % area)) == "法规库"
        page.assert_quiet()
        page.close()


@case
def skills_are_switched_and_their_folders_added_and_removed():
    page = open_areas(REPLIES)
    page.wait("(%s).querySelectorAll('.skill-row').length === 2" % (AREA % "skills"))
    text = area_text(page, "skills")
    for want in ("起草起诉状", "项目", "全局", "未生效", "1 个技能", "全局工作区/.agents/skills"):
        assert want in text, (want, text)
    # A folder of her global workspace is named by it, not by the account's storage key.
    assert "acct_" not in text, text
    no_english(text)
    boxes = page.eval("[...document.querySelectorAll('.skill-row input')].map(b => b.checked)")
    assert boxes == [True, False], boxes
    page.eval("(() => { document.querySelectorAll('.skill-row input')[1].click(); return true; })()")
    page.wait("window.__count('SetSkillEnabled') === 1")
    assert page.calls("SetSkillEnabled") == [["evidence", True]]
    # A typed path by Enter; a picked folder; a blank path is not sent.
    page.eval("""(() => { const i = document.querySelector('input[name=skillPath]'); i.value = '  ';
                 i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); i.value = '~/律所技能';
                 i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); return true; })()""")
    page.wait("window.__count('AddSkillPath') === 1")
    click_in(page, "skills", "选择文件夹…")
    page.wait("window.__count('AddSkillPath') === 2")
    assert page.calls("AddSkillPath") == [["~/律所技能"], ["/home/g/新技能"]]
    click_in(page, "skills", "移除", 0)
    click_in(page, "skills", "确认移除？")
    page.wait("window.__count('RemoveSkillPath') === 1")
    assert page.calls("RemoveSkillPath") == [["/cases/合同纠纷/.vusk/skills" + XSS]]
    click_in(page, "skills", "重新读取技能")
    page.wait("window.__count('RefreshSkills') === 1")
    click_in(page, "skills", "重新载入命令")
    page.wait("window.__count('ReloadCommands') === 1")
    shoot_both(page, "skills", "settings-skills")
    page.assert_quiet()
    page.close()
    # Many skills start folded and stay unfolded once opened, across a change.
    many = dict(SKILLS, skills=[dict(SKILLS["skills"][1], name="skill-%d" % i) for i in range(30)])
    page = open_areas(dict(REPLIES, SkillsSettings=many))
    page.wait("document.querySelector('.skill-fold')")
    assert not page.eval("document.querySelector('.skill-fold').open")
    assert "当前会话的技能（30 个）" in area_text(page, "skills")
    page.eval("document.querySelector('.skill-fold summary').click(); true")
    page.wait("document.querySelector('.skill-fold').open")
    page.eval("document.querySelectorAll('.skill-row input')[3].click(); true")
    page.wait("window.__count('SetSkillEnabled') === 1 && window.__count('SkillsSettings') >= 2")
    page.settle()
    assert page.eval("document.querySelector('.skill-fold').open")
    page.assert_quiet()
    page.close()


FEISHU_START = {"ok": True, "provider": "feishu", "domain": "feishu", "installId": "abc123",
                "url": "https://accounts.feishu.cn/oauth/v1/device/verify?code=XY" + XSS + "&from=sdk",
                "deviceCode": "dc", "userCode": "XY-12", "interval": 1, "expireIn": 300, "message": ""}
PNG = ("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA"
       "60e6kgAAAABJRU5ErkJggg==")


@case
def a_bot_connects_by_qr_code_and_the_asking_stops_when_it_is_done():
    done_connection = dict(CONNECTION, id="weixin-weixin", provider="weixin", domain="weixin", label="微信")
    replies = dict(REPLIES, StartBotConnectionInstall=FEISHU_START,
                   PollBotConnectionInstall={"done": False, "status": "pending", "message": "等待扫码授权。", "error": "",
                                             "connection": {}},
                   DiagnoseBotConnection={"id": "feishu-feishu", "status": "ok", "code": "config_ok", "phase": "config",
                                          "message": "连接配置已保存。", "reportDetail": "Bot connection diagnostic"},
                   TestBotConnection={"id": "feishu-feishu", "status": "warning", "code": "test_target_missing",
                                      "message": "请输入测试会话 ID 后再发送测试消息。"},
                   ClearBotSecret=None)
    page = open_areas(replies)
    page.wait("(%s).querySelector('.bot-row')" % (AREA % "bot-connections"))
    text = area_text(page, "bot-connections")
    for want in ("机器人正在运行", "1 个连接", "已连接", "密钥已保存"):
        assert want in text, (want, text)
    no_english(text)
    click_in(page, "bot-connections", "诊断")
    page.wait("(%s).textContent.includes('连接配置已保存。')" % (AREA % "bot-connections"))
    assert "Bot connection diagnostic" not in area_text(page, "bot-connections")
    click_in(page, "bot-connections", "发送测试消息")
    page.wait("(%s).textContent.includes('请输入测试会话 ID 后再发送测试消息。')" % (AREA % "bot-connections"))
    assert page.calls("TestBotConnection") == [["feishu-feishu", ""]]
    click_in(page, "bot-connections", "清除密钥")
    click_in(page, "bot-connections", "确认清除密钥？")
    page.wait("window.__count('ClearBotSecret') === 1")
    assert page.calls("ClearBotSecret") == [["FEISHU_BOT_APP_SECRET"]]

    # The link is encoded into a picture here; the page asks at the given interval.
    click_in(page, "bot-connections", "飞书")
    page.wait("document.querySelector('.bot-qr')")
    assert page.calls("StartBotConnectionInstall") == [["feishu", "feishu"]]
    src = page.eval("document.querySelector('.bot-qr').src")
    assert src.startswith("data:image/gif;base64,") and page.eval("document.querySelector('.bot-qr').naturalWidth") > 100, src[:40]
    page.wait("window.__count('PollBotConnectionInstall') >= 2", limit=6)
    assert page.calls("PollBotConnectionInstall")[0] == ["abc123"]
    assert "等待扫码授权。" in area_text(page, "bot-connections") and "XY-12" in area_text(page, "bot-connections")
    shoot_both(page, "bot-connections", "settings-bots-qr")
    # Done: the new connection is read again, and no more asking.
    page.eval("""window.__FAKE__.replies.PollBotConnectionInstall = {done: true, status: 'connected', message: '微信已连接。',
                 error: '', connection: %s}; window.__FAKE__.replies.Settings.bot.connections.push(%s); true"""
              % (json.dumps(done_connection), json.dumps(done_connection)))
    page.wait("[...document.querySelectorAll('.notice-line')].some(e => e.textContent.includes('微信已连接。'))", limit=5)
    page.wait("(%s).querySelectorAll('.bot-row').length === 2 && !document.querySelector('.bot-qr')" % (AREA % "bot-connections"))
    polls = page.eval("window.__count('PollBotConnectionInstall')")
    page.eval("new Promise(r => setTimeout(r, 2500))")
    assert page.eval("window.__count('PollBotConnectionInstall')") == polls, "asked again after the connection was made"

    # A picture the program made is shown as it is; closing the settings stops the asking.
    page.eval("""window.__FAKE__.replies.StartBotConnectionInstall = Object.assign({}, %s, {provider: 'weixin', url: %s});
                 window.__FAKE__.replies.PollBotConnectionInstall = {done: false, status: 'wait', message: '等待扫码。',
                 error: '', connection: {}}; true""" % (json.dumps(FEISHU_START), json.dumps(PNG)))
    click_in(page, "bot-connections", "微信")
    page.wait("document.querySelector('.bot-qr') && document.querySelector('.bot-qr').src === %s" % json.dumps(PNG))
    page.click_text(".settings-close", "关闭")
    page.wait("!document.querySelector('.settings')")
    polls = page.eval("window.__count('PollBotConnectionInstall')")
    page.eval("new Promise(r => setTimeout(r, 2500))")
    assert page.eval("window.__count('PollBotConnectionInstall')") == polls, "asked again after the settings closed"
    page.assert_quiet()
    page.close()


@case
def a_bot_install_that_fails_or_expires_says_so_in_chinese():
    table = [
        # The platform refused the start with an English text.
        (dict(StartBotConnectionInstall=dict(FEISHU_START, ok=False, installId="", url="", message="HTTP 503: ")),
         "程序未能完成操作", True),
        # The code's own lifetime runs out before the first answer is due: not asked at all.
        (dict(StartBotConnectionInstall=dict(FEISHU_START, interval=2, expireIn=1)), "二维码已过期，请重新开始", False),
        (dict(PollBotConnectionInstall={"done": False, "status": "expired", "message": "", "error": "install session expired",
                                        "connection": {}}), "二维码已过期，请重新开始", True),
        (dict(PollBotConnectionInstall={"done": False, "status": "error", "message": "", "error": "access_denied",
                                        "connection": {}}), "程序未能完成操作", True),
        (dict(StartBotConnectionInstall={"__error": "bridge: unknown method StartBotConnectionInstall"}),
         "这个版本的程序还不支持", True),
    ]
    for replies, shown, may_ask in table:
        page = open_areas(dict(dict(REPLIES, StartBotConnectionInstall=FEISHU_START), **replies))
        page.wait("(%s).querySelector('.bot-install')" % (AREA % "bot-connections"))
        click_in(page, "bot-connections", "飞书")
        notice_says(page, shown)
        page.wait("!document.querySelector('.bot-qr')")
        if not may_ask:
            assert page.eval("window.__count('PollBotConnectionInstall')") == 0
        no_english(area_text(page, "bot-connections"))
        page.assert_quiet()
        page.close()
    # Without the runtime's state the connections still show.
    page = open_areas(dict(REPLIES, BotRuntimeStatus={"__error": "context deadline exceeded"}))
    page.wait("(%s).querySelector('.bot-row')" % (AREA % "bot-connections"))
    assert "机器人状态未知" in area_text(page, "bot-connections")
    page.assert_quiet()
    page.close()


@case
def an_update_is_downloaded_and_installed_with_its_progress():
    page = open_areas(dict(REPLIES, DownloadUpdate={"version": "1.5.0", "channel": "stable", "path": "/x", "size": 52428800,
                                                    "sha256": "ab"}, InstallUpdate=None))
    page.wait("(%s).innerText.includes('尚未检查更新')" % (AREA % "updates"))
    click_in(page, "updates", "检查更新")
    page.wait("(%s).innerText.includes('发现新版本 1.5.0（当前 1.4.0）')" % (AREA % "updates"))
    assert page.eval("(%s).querySelector('.update-notes h2').textContent" % (AREA % "updates")) == "新功能"
    click_in(page, "updates", "下载更新（50.0 MB）")
    page.wait("window.__count('DownloadUpdate') === 1")
    page.emit("updater:progress", {"phase": "downloading", "received": 26214400, "total": 52428800})
    page.wait("(%s).innerText.includes('正在下载 50%%')" % (AREA % "updates"))
    shoot_both(page, "updates", "settings-updates")
    page.emit("updater:progress", {"phase": "downloaded", "received": 52428800, "total": 52428800})
    page.wait("[...(%s).querySelectorAll('button')].some(b => b.textContent === '安装并重新启动')" % (AREA % "updates"))
    click_in(page, "updates", "安装并重新启动")
    page.wait("window.__count('InstallUpdate') === 1")
    page.emit("updater:progress", {"phase": "done", "received": 1, "total": 1})
    page.wait("(%s).innerText.includes('安装完成')" % (AREA % "updates"))
    no_english(area_text(page, "updates"))
    page.assert_quiet()
    page.close()


@case
def an_update_that_cannot_go_on_says_why_and_offers_the_download_page():
    manual = dict(UPDATE, canSelfUpdate=False, manualOnly=True, manualReason="automatic updates are not enabled for this build")
    managed = {"available": False, "current": "1.4.0", "latest": "", "notes": "", "channel": "stable", "canSelfUpdate": False,
               "manualOnly": True, "manualReason": "UPDATE_MANAGED_PROFILE: 当前为受管部署，禁止在应用内下载或原位安装更新。",
               "err": "UPDATE_MANAGED_PROFILE: 当前为受管部署，禁止在应用内下载或原位安装更新。", "downloaded": False,
               "downloadUrl": "", "assetSize": 0}
    table = [
        (dict(CheckUpdate=dict(UPDATE, available=False, err="UPDATE_SOURCE_UNAVAILABLE")), None, "无法连接更新服务器", True),
        (dict(CheckUpdate=manual), None, "这个版本不能自动更新", True),
        (dict(CheckUpdate=managed), None, "当前为受管部署", False),
        (dict(DownloadUpdate={"__error": "update: sha256 mismatch: got 1 want 2"}), "下载更新（50.0 MB）", "下载的更新未通过校验", False),
        (dict(CheckUpdate={"__delayMs": 1500, "value": UPDATE}), None, "正在检查更新", False),
    ]
    for replies, press, shown, page_offered in table:
        page = open_areas(dict(REPLIES, OpenDownloadPage=None, **replies))
        page.wait("(%s).querySelector('button')" % (AREA % "updates"))
        click_in(page, "updates", "检查更新")
        if press:
            page.wait("[...(%s).querySelectorAll('button')].some(b => b.textContent === %s)" % (AREA % "updates", json.dumps(press)))
            click_in(page, "updates", press)
            notice_says(page, shown)
        else:
            page.wait("(%s).innerText.includes(%s)" % (AREA % "updates", json.dumps(shown)))
        offered = page.eval("[...(%s).querySelectorAll('button')].some(b => b.textContent === '打开下载页')" % (AREA % "updates"))
        assert offered == page_offered, (shown, offered)
        if offered:
            click_in(page, "updates", "打开下载页")
            page.wait("window.__count('OpenDownloadPage') === 1")
        no_english(area_text(page, "updates"))
        page.assert_quiet()
        page.close()


@case
def the_primary_research_source_is_chosen_and_a_refusal_shows_as_the_program_words_it():
    changed = dict(ROUTING, primary="wk", effective="wk", fallbacks=["pkulaw"])
    page = open_areas(dict(REPLIES, SetPrimaryLegalResearchSource=changed))
    page.wait("(%s).querySelectorAll('input[name=primarySource]').length === 3" % (AREA % "research-source"))
    text = area_text(page, "research-source")
    for want in ("北大法宝(PKULaw)", "当前优先使用：北大法宝(PKULaw)", "备选：威科先行(WK)", "未配置连接器", "wk-mcp"):
        assert want in text, (want, text)
    page.eval("(() => { document.querySelector('input[name=primarySource][value=wk]').click(); return true; })()")
    page.wait("window.__count('SetPrimaryLegalResearchSource') === 1")
    assert page.calls("SetPrimaryLegalResearchSource") == [["wk"]]
    page.wait("(%s).innerText.includes('当前优先使用：威科先行(WK)')" % (AREA % "research-source"))
    shoot_both(page, "research-source", "settings-research-source")
    page.assert_quiet()
    page.close()

    table = [("请先启用元典(Yuandian)连接器", "yuandian", "请先启用元典(Yuandian)连接器"),
             ('未知法律调研来源 "x"', "wk", '未知法律调研来源 "x"'),
             ("finish or cancel the current turn, answer pending prompts, and stop background jobs before changing "
              "primary legal research source", "wk", "请先完成或停止当前回答"),
             ("save config: rename: no space left on device\nrollback legal-source config: permission denied", "wk",
              "无法保存：磁盘空间不足")]
    for raw, choice, shown in table:
        page = open_areas(dict(REPLIES, SetPrimaryLegalResearchSource={"__error": raw}))
        page.wait("(%s).querySelector('input[name=primarySource]')" % (AREA % "research-source"))
        page.eval("(() => { document.querySelector('input[name=primarySource][value=%s]').click(); return true; })()" % choice)
        notice_says(page, shown)
        # The stored choice shows again.
        page.wait("document.querySelector('input[name=primarySource]:checked').value === 'pkulaw'")
        page.assert_quiet()
        page.close()
    page = open_areas(dict(REPLIES, GetLegalResearchRouting={"__error": "config /home/g/.vusk/config.toml: parse error"}))
    page.wait("(%s).innerText.includes('读取法律调研来源')" % (AREA % "research-source"))
    no_english(area_text(page, "research-source"))
    page.assert_quiet()
    page.close()


MORE_VIEW = dict(SETTINGS_VIEW, subagentModel="", subagentEffort="",
                 providers=[{"name": "deep", "added": True, "configured": True, "models": ["chat", "reasoner" + XSS]}])


@case
def sub_tasks_and_the_speech_engine_are_set_here():
    page = open_areas(dict(REPLIES, Settings=MORE_VIEW, AsrEngineInstalled=False, AsrEngineInstallable=True, InstallAsrEngine=None,
                           SetSubagentModel=None, SetSubagentEffort={"__error": 'unknown subagent model "deep/gone"'}))
    page.wait("(%s).querySelector('select[name=subagentModel]')" % (AREA % "more-settings"))
    page.eval("""(() => { const s = document.querySelector('select[name=subagentModel]'); s.value = 'deep/chat';
                 s.dispatchEvent(new Event('change')); return true; })()""")
    page.wait("window.__count('SetSubagentModel') === 1")
    assert page.calls("SetSubagentModel") == [["deep/chat"]]
    page.eval("""(() => { const s = document.querySelector('select[name=subagentEffort]'); s.value = 'high';
                 s.dispatchEvent(new Event('change')); return true; })()""")
    notice_says(page, "子任务模型不可用")
    assert page.calls("SetSubagentEffort") == [["high"]]
    # Refused, the stored level shows again.
    page.wait("document.querySelector('select[name=subagentEffort]').value === 'auto'")
    assert "未安装" in area_text(page, "more-settings")
    click_in(page, "more-settings", "安装语音识别引擎")
    page.wait("window.__count('InstallAsrEngine') === 1")
    page.emit("asr-engine:install", {"state": "downloading", "message": "正在下载语音引擎…", "percent": 40})
    page.wait("(%s).innerText.includes('正在下载语音引擎… 40%%')" % (AREA % "more-settings"))
    assert page.eval("[...(%s).querySelectorAll('button')].find(b => b.textContent === '正在安装…').disabled" % (AREA % "more-settings"))
    page.emit("asr-engine:install", {"state": "done", "message": "语音引擎安装完成。", "percent": 100})
    page.wait("(%s).innerText.includes('语音识别引擎：已安装')" % (AREA % "more-settings"))
    no_english(area_text(page, "more-settings"))
    shoot_both(page, "more-settings", "settings-more")
    page.assert_quiet()
    page.close()


KB_TREE = [{"name": "案例库", "path": "案例库", "isDir": True, "children": [
    {"name": "判决" + XSS + ".md", "path": "案例库/判决" + XSS + ".md", "isDir": False}]}]
KB = dict(SIGNED_IN, GetKnowledgeBasePath="/home/l/知识库", GetKnowledgeBaseTree=KB_TREE,
          GetKnowledgeBaseContent={"path": "案例库/判决.md", "name": "判决.md", "content": "# 判决"},
          GetKnowledgeBaseIndexStatus={"revision": 3, "documentCount": 12, "chunkCount": 40, "indexedAt": "2026-12-28T16:30:00Z"},
          RebuildKnowledgeBaseIndex={"revision": 4, "documentCount": 13, "chunkCount": 41, "indexedAt": "2026-12-29T01:05:00Z"},
          ObsidianInstalled=False, OpenObsidianDownloadPage=None, SetKnowledgeBasePath=None, PickKnowledgeBaseFolder="/home/l/新知识库",
          RenameKnowledgeBaseEntry=None, DeleteFromKnowledgeBase=None, KnowledgeBaseSharing={"shared": False})


@case
def a_folder_of_the_lawyers_own_files_becomes_the_knowledge_base_only_once_she_says_yes():
    asked = {"needsConfirmation": True, "path": "/home/l/卷宗"}
    page = signed_in_page(dict(KB, PickKnowledgeBaseFolder=asked, SetKnowledgeBasePath=None))
    page.click_text(".sidebar-tools button", "知识库")
    page.wait("document.querySelector('.kb-index')")
    for answer, calls in ((False, []), (True, [["/home/l/卷宗", True]])):
        page.eval("window.__asked = ''; window.confirm = (q) => { window.__asked = q; return %s; }; true" % json.dumps(answer))
        before = page.eval("window.__count('PickKnowledgeBaseFolder')")
        page.click_text(".dialog button", "选择文件夹…")
        page.wait("window.__count('PickKnowledgeBaseFolder') === %d" % (before + 1))
        page.wait("window.__asked.includes('卷宗')")
        page.settle()
        assert page.calls("SetKnowledgeBasePath") == calls, page.calls("SetKnowledgeBasePath")
    page.close()


@case
def the_knowledge_base_says_whose_it_is_and_asks_before_it_is_shared():
    page = signed_in_page(KB)
    page.click_text(".sidebar-tools button", "知识库")
    page.wait("document.querySelector('.kb-owner').textContent.includes('当前登录账号自己的知识库')")
    page.close()
    asked = {"needsConfirmation": True, "path": "/home/l/律所共用", "shared": True}
    page = signed_in_page(dict(KB, KnowledgeBaseSharing={"shared": True}, PickKnowledgeBaseFolder=asked))
    page.click_text(".sidebar-tools button", "知识库")
    page.wait("document.querySelector('.kb-owner').textContent.includes('另一个账号的知识库')")
    page.eval("window.__asked = ''; window.confirm = (q) => { window.__asked = q; return false; }; true")
    page.click_text(".dialog button", "选择文件夹…")
    page.wait("window.__asked.includes('律所共用') && window.__asked.includes('共用')")
    page.settle()
    assert page.calls("SetKnowledgeBasePath") == [], page.calls("SetKnowledgeBasePath")
    page.close()


@case
def the_knowledge_base_moves_indexes_renames_deletes_and_offers_obsidians_download_page():
    page = signed_in_page(KB)
    page.click_text(".sidebar-tools button", "知识库")
    page.wait("document.querySelector('.kb-index').textContent.includes('12')")
    # Local time: 16:30 UTC is half past midnight in Beijing.
    assert page.eval("document.querySelector('.kb-index').textContent").endswith("2026-12-29 00:30"), \
        page.eval("document.querySelector('.kb-index').textContent")
    page.click_text(".dialog button", "重建索引")
    page.wait("document.querySelector('.kb-index').textContent.includes('13')")
    # No install that could not be checked: the download page is offered instead.
    page.click_text(".dialog button", "前往 Obsidian 下载页")
    page.wait("window.__count('OpenObsidianDownloadPage') === 1")
    assert page.eval("window.__count('InstallObsidian')") == 0
    page.eval("document.querySelector('.kb-path input').value = '/home/l/律所资料'; "
              "document.querySelector('.kb-path').requestSubmit(); true")
    page.wait("window.__count('SetKnowledgeBasePath') === 1")
    assert page.calls("SetKnowledgeBasePath") == [["/home/l/律所资料", False]]
    page.wait("window.__count('GetKnowledgeBaseTree') >= 2")
    page.click_text(".dialog button", "选择文件夹…")
    page.wait("window.__count('PickKnowledgeBaseFolder') === 1")

    page.wait("document.querySelector('.kb-file')")
    page.eval("document.querySelector('.kb-file').click(); true")
    page.wait("document.querySelector('.kb-text')")
    # A name with a slash would move the note elsewhere: refused before the program is asked.
    page.eval("window.prompt = () => '../外面.md'; true")
    page.click_text(".kb-reader button", "重命名")
    page.wait("[...document.querySelectorAll('.notice-line')].some(e => e.textContent.includes('名称不能包含'))")
    assert page.eval("window.__count('RenameKnowledgeBaseEntry')") == 0
    page.eval("window.prompt = () => '二审判决.md'; true")
    page.click_text(".kb-reader button", "重命名")
    page.wait("window.__count('RenameKnowledgeBaseEntry') === 1")
    assert page.calls("RenameKnowledgeBaseEntry") == [["案例库/判决" + XSS + ".md", "案例库/二审判决.md"]]
    page.wait("document.querySelector('.kb-text')")
    page.click_text(".kb-reader button", "删除")
    assert page.eval("window.__count('DeleteFromKnowledgeBase')") == 0
    page.click_text(".kb-reader button", "确认删除？")
    page.wait("window.__count('DeleteFromKnowledgeBase') === 1")
    assert page.calls("DeleteFromKnowledgeBase") == [["案例库/二审判决.md"]]
    page.wait("!document.querySelector('.kb-text')")
    for w, h in ((1024, 700), (1920, 1080)):
        page.size(w, h)
        page.settle()
        page.screenshot("knowledge-more-%dx%d.png" % (w, h))
    page.assert_quiet()
    page.close()

    # Refusals: a folder the program will not take, a rename onto a name in use.
    for method, raw in (("SetKnowledgeBasePath", "knowledge base path: not a directory"),
                        ("RenameKnowledgeBaseEntry", "rename: file exists")):
        page = signed_in_page(dict(KB, **{method: {"__error": raw}}))
        page.click_text(".sidebar-tools button", "知识库")
        page.wait("document.querySelector('.kb-file')")
        if method == "SetKnowledgeBasePath":
            page.eval("document.querySelector('.kb-path').requestSubmit(); true")
        else:
            page.eval("document.querySelector('.kb-file').click(); true")
            page.wait("document.querySelector('.kb-text')")
            page.eval("window.prompt = () => '另一个.md'; true")
            page.click_text(".kb-reader button", "重命名")
        page.wait("document.querySelector('.notice-line')")
        no_english(page.eval("document.querySelector('.notices').innerText"))
        page.assert_quiet()
        page.close()


run()
