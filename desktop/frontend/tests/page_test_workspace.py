"""The workspace panel beside the conversation (files, changes, git, context) and the sidebar's
folder tools, tab and case order, and working folders, against the scripted bridge."""
import json

from page_cases import XSS, case, run, signed_in_page
from page_harness import Page
from page_fixtures import SIGNED_IN, TABS, TREE

RTL = "\u202e合同.exe"
LONG = "北京某某科技有限公司与上海某某贸易有限公司买卖合同纠纷一案证据材料汇编" * 3
ROOT = "/cases/合同纠纷"

WS_TREE = [
    dict(TREE[0], projectColor="teal"),
    dict(TREE[1], projectColor="red", pinned=True),
    {"key": "project_/cases/b", "kind": "project", "label": XSS, "root": "/cases/b", "children": [
        {"key": "topic_b1", "kind": "topic", "label": XSS, "topicId": "b1", "root": "/cases/b", "pinned": True}]},
    {"key": "project_/cases/c", "kind": "project", "label": LONG, "root": "/cases/c"},
]
CHANGES = {"files": [
    {"path": "起诉状.docx", "sources": ["session", "git"], "gitStatus": "M", "turns": [1, 3],
     "latestPrompt": "起草", "latestTime": 1767000000000},
    {"path": XSS + ".txt", "sources": ["git"], "gitStatus": "??"},
    {"path": "证据/新.pdf", "oldPath": RTL, "sources": ["git"], "gitStatus": "R"}],
    "gitAvailable": True, "gitBranch": "main"}
COMMITS = [
    {"hash": "a" * 40, "author": XSS, "date": "Tue Dec 29 04:25:53 2026 +0000", "message": "补充证据目录" + XSS},
    {"hash": "b" * 40, "author": "张律师", "date": "Mon Dec 28 10:00:00 2026 +0800", "message": ""}]
CONTEXT = {"usedTokens": 32000, "windowTokens": 128000, "promptTokens": 1200, "completionTokens": 300,
           "totalTokens": 45000, "reasoningTokens": 80, "cacheHitTokens": 900, "cacheMissTokens": 300,
           "requestCount": 7, "elapsedMs": 12500, "sessionCost": 0.0321, "sessionCurrency": "CNY",
           "readFiles": [{"path": "/cases/合同纠纷/" + XSS, "turn": 2, "time": 1, "truncated": True}],
           "changedFiles": [{"path": "起诉状.docx", "sources": ["session"], "turns": [3]}]}
CAPS = {"servers": [{"name": XSS, "transport": "stdio", "status": "connected", "autoStart": True, "tools": 4,
                     "prompts": 0, "resources": 0},
                    {"name": "检索服务", "transport": "http", "status": "failed", "autoStart": True, "tools": 0,
                     "prompts": 0, "resources": 0, "error": "dial tcp: refused"}],
        "skills": [{"name": "起诉状", "description": "", "scope": "user", "runAs": "", "enabled": True},
                   {"name": "cn-case-analysis", "description": "对案件进行结构化分析：结论、法律事实。\n触发词：案件分析",
                    "scope": "builtin", "runAs": "", "enabled": True}],
        "skillRoots": []}
WORKSPACE = dict(SIGNED_IN, ListProjectTree=WS_TREE,
                 ListDir=[{"name": ".vusk", "isDir": True}, {"name": ".claude", "isDir": True}, {"name": "证据", "isDir": True}, {"name": XSS, "isDir": False},
                          {"name": RTL, "isDir": False}, {"name": LONG + ".docx", "isDir": False}],
                 ReadFile={"path": "x", "body": "第一条 " + XSS, "size": 300000, "truncated": True, "binary": False},
                 OpenWorkspacePath=None, RevealWorkspacePath=None, RevealPath=None,
                 WorkspaceChanges=CHANGES, WorkspaceGitHistory=COMMITS, GitBranches=["main", XSS, "功能/合同审查"],
                 GitCheckout=None, WorkspaceGitCommitDetail={"files": ["起诉状.docx", XSS]},
                 ContextPanel=CONTEXT, Capabilities=CAPS, SearchFileRefs=[{"name": "证据/合同.docx", "isDir": False},
                                                                         {"name": XSS, "isDir": False}],
                 RenameProject=None, SetProjectColor=None, SetProjectPinned=None, ReorderProjects=None,
                 SetTopicPinned=None, ReorderTabs=None,
                 ListWorkspaces=[{"path": ROOT, "name": "合同纠纷", "current": True},
                                 {"path": "/cases/" + XSS, "name": XSS, "current": False},
                                 {"path": "/cases/c", "name": LONG, "current": False}],
                 SwitchWorkspace="/cases/c", PickWorkspace="", RemoveWorkspace=None)


def reply(page, method, value):
    page.eval("window.__FAKE__.replies[%s] = %s; true" % (json.dumps(method), json.dumps(value)))


def body(page):
    return page.eval("document.querySelector('.ws-body').innerText")


def open_panel(page, view=None):
    page.eval("document.querySelector('.ws-toggle').click(); true")
    page.wait("!document.querySelector('.ws-panel').hidden")
    if view:
        page.click_text(".ws-view", view)


def no_english(text):
    text = text.replace(XSS, "")  # the hostile names themselves are shown as they are
    for word in ("invalid", "path", "git", "error", "fatal", "denied", "undefined", "null", "NaN"):
        assert word not in text, "%s in %r" % (word, text[:300])


@case
def the_files_view_lists_previews_opens_and_reveals():
    page = signed_in_page(WORKSPACE)
    assert page.eval("document.querySelector('.ws-panel').hidden"), "the panel starts closed"
    open_panel(page)
    page.wait("document.querySelectorAll('.ws-entry').length === 4")
    names = page.eval("[...document.querySelectorAll('.ws-entry .ws-name')].map(e => e.textContent)")
    assert names == ["证据", XSS, "合同.exe", LONG + ".docx"], names  # the override dropped
    assert page.eval("getComputedStyle(document.querySelectorAll('.ws-entry .ws-name')[3]).textOverflow") == "ellipsis"
    # Into a folder and back by the path line.
    page.click_text(".ws-entry", "▸证据")
    page.wait("window.__count('ListDir') === 2")
    assert page.calls("ListDir")[-1] == ["证据"]
    page.wait("document.querySelector('.ws-crumbs').innerText.includes('证据')")
    # A file of the folder: its path goes to ReadFile, and its preview is cut at the program's cap.
    page.eval("[...document.querySelectorAll('.ws-entry')][1].click(); true")
    page.wait("document.querySelector('.ws-text')")
    assert page.calls("ReadFile")[-1] == ["证据/" + XSS]
    shown = body(page)
    assert "大小：293 KB" in shown and "仅显示前 256 KB" in shown, shown
    assert page.eval("document.querySelector('.ws-text').textContent") == "第一条 " + XSS
    page.click_text(".ws-actions button", "打开")
    page.click_text(".ws-actions button", "在文件夹中显示")
    page.wait("window.__count('RevealWorkspacePath') === 1")
    assert page.calls("OpenWorkspacePath") == [["证据/" + XSS]]
    assert page.calls("RevealWorkspacePath") == [["证据/" + XSS]]
    # Every other outcome of a preview, as the lawyer reads it.
    previews = [
        ({"path": "p", "body": "", "size": 10, "truncated": False, "binary": True}, "不是文本"),
        ({"path": "p", "body": "", "size": 0, "truncated": False, "binary": False}, "此文件为空"),
        ({"path": "p", "body": "", "size": 0, "truncated": False, "binary": False, "err": "path is not a regular file"},
         "无法预览：不是普通文件"),
        ({"path": "p", "body": "", "size": 0, "truncated": False, "binary": False, "err": "invalid path"}, "无法预览：路径无效"),
        ({"path": "p", "body": "", "size": 0, "truncated": False, "binary": False,
          "err": "open 证据/x: permission denied"}, "无法预览：没有访问权限"),
        ({"path": "p", "body": "", "size": 2048, "truncated": False, "binary": False, "kind": "pdf",
          "mime": "application/pdf", "url": "/__vusk_workspace_media/t/x.pdf"}, "请用“打开”查看"),
        ({"__error": "bridge: unknown method ReadFile"}, "读取失败："),
    ]
    for value, expected in previews:
        reply(page, "ReadFile", value)
        page.click_text(".ws-view", "文件")
        page.wait("document.querySelectorAll('.ws-entry').length === 4")
        page.eval("[...document.querySelectorAll('.ws-entry')][2].click(); true")
        page.wait("document.querySelector('.ws-body').innerText.includes(%s)" % json.dumps(expected))
        no_english(body(page))
    # An image from the window's media route is shown; an address elsewhere is not loaded.
    for url, shown in [("/__vusk_workspace_media/tok/a.png", True), ("https://example.invalid/a.png", False)]:
        reply(page, "ReadFile", {"path": "p", "body": "", "size": 5, "truncated": False, "binary": False,
                                 "kind": "image", "mime": "image/png", "url": url})
        page.click_text(".ws-view", "文件")
        page.wait("document.querySelectorAll('.ws-entry').length === 4")
        page.eval("[...document.querySelectorAll('.ws-entry')][2].click(); true")
        page.wait("document.querySelector('.ws-size')")
        assert page.eval("!!document.querySelector('.ws-image')") is shown, url
    # The folder's listing fails, and an empty folder says so.
    for value, expected in [({"__error": "open /cases: permission denied"}, "读取失败：程序未能完成操作：没有访问权限"),
                            ([], "此文件夹为空")]:
        reply(page, "ListDir", value)
        page.click_text(".ws-view", "文件")
        page.wait("document.querySelector('.ws-body').innerText.includes(%s)" % json.dumps(expected))
    # Escape inside the panel closes it and gives the focus back to its toggle.
    page.eval("document.querySelector('.ws-body').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); true")
    assert page.eval("document.querySelector('.ws-panel').hidden")
    assert page.eval("document.activeElement === document.querySelector('.ws-toggle')")
    page.assert_quiet()
    page.close()


@case
def changes_history_and_a_checkout_only_after_yes():
    page = signed_in_page(WORKSPACE)
    open_panel(page, "变更")
    page.wait("document.querySelectorAll('.ws-entry').length === 3")
    assert page.calls("WorkspaceChanges") == [["t1"]]
    shown = body(page)
    assert "当前分支：main" in shown and "已修改" in shown and "未跟踪" in shown and "已重命名" in shown, shown
    assert "本会话第 1、3 轮修改" in shown and "原名：合同.exe" in shown, shown
    # A changed file leads to its own commits.
    page.eval("document.querySelector('.ws-entry').click(); true")
    page.wait("window.__count('WorkspaceGitHistory') === 1")
    assert page.calls("WorkspaceGitHistory") == [["t1", "起诉状.docx"]]
    page.wait("document.querySelectorAll('.ws-commit').length === 2")
    shown = body(page)
    # Git's dates in the lawyer's local time (UTC+8), the empty message named.
    assert "2026-12-29 12:25" in shown and "2026-12-28 10:00" in shown and "（无说明）" in shown, shown
    no_english(shown)
    # The whole history with the branches; a commit's files, then one file's diff.
    page.click_text(".ws-view", "提交历史")
    page.wait("document.querySelector('.ws-branches select')")
    assert page.calls("WorkspaceGitHistory")[-1] == ["t1", ""]
    options = page.eval("[...document.querySelectorAll('.ws-branches option')].map(o => o.value)")
    assert options == ["main", XSS, "功能/合同审查"], options
    reply(page, "WorkspaceGitCommitDetail", {"files": ["起诉状.docx", XSS]})
    page.eval("document.querySelector('.ws-commit').click(); true")
    page.wait("document.querySelectorAll('.ws-entry').length === 2")
    assert page.calls("WorkspaceGitCommitDetail") == [["t1", "a" * 40, ""]]
    reply(page, "WorkspaceGitCommitDetail", {"diff": "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n"
                                             "@@ -1,2 +1,2 @@\n--- 旧的\n+新的 " + XSS})
    page.eval("document.querySelectorAll('.ws-entry')[1].click(); true")
    page.wait("document.querySelector('.ws-diff')")
    assert page.calls("WorkspaceGitCommitDetail")[-1] == ["t1", "a" * 40, XSS]
    assert page.eval("[...document.querySelectorAll('.ws-diff .add')].map(e => e.textContent)") == ["+新的 " + XSS + "\n"]
    assert page.eval("document.querySelectorAll('.ws-diff .del').length") == 1
    # Git's header lines are left out, a removed line that looks like one stays; a binary file says so.
    shown = page.eval("document.querySelector('.ws-diff').textContent")
    assert "+++ b/x" not in shown and "--- a/x" not in shown and "diff --git" not in shown and "index" not in shown, shown
    assert page.eval("document.querySelector('.ws-diff .del').textContent") == "--- 旧的\n"
    reply(page, "WorkspaceGitCommitDetail", {"files": ["起诉状.docx", XSS]})
    page.click_text(".ws-file-head button", "返回")
    page.wait("document.querySelectorAll('.ws-entry').length === 2")
    reply(page, "WorkspaceGitCommitDetail", {"diff": 'diff --git "a/\\350" "b/\\350"\nindex 1..2\nBinary files a/x and b/x differ'})
    page.eval("document.querySelectorAll('.ws-entry')[0].click(); true")
    page.wait("document.querySelector('.ws-body').innerText.includes('无法显示差异')")
    # Checking out: the first click only asks; no keeps the branch; yes switches.
    page.click_text(".ws-view", "提交历史")
    page.wait("document.querySelector('.ws-branches select')")
    page.eval("const s = document.querySelector('.ws-branches select'); s.value = %s; true" % json.dumps(XSS))
    page.click_text(".ws-branches button", "切换分支")
    page.wait("document.querySelector('.ws-confirm')")
    assert page.calls("GitCheckout") == []
    assert XSS in page.eval("document.querySelector('.ws-confirm').textContent")
    page.click_text(".ws-confirm button", "取消")
    assert page.calls("GitCheckout") == [] and not page.eval("document.querySelector('.ws-confirm')")
    page.click_text(".ws-branches button", "切换分支")
    page.click_text(".ws-confirm button", "确认切换")
    page.wait("window.__count('GitCheckout') === 1")
    assert page.calls("GitCheckout") == [[XSS]]
    page.wait("document.querySelector('.notices').innerText.includes('已切换到分支')")
    # Git's refusals, in Chinese.
    refusals = [("git checkout: error: Your local changes to the following files would be overwritten by checkout",
                 "有尚未提交的修改会被覆盖"),
                ('branch "-f" is not allowed', "分支名称无效"),
                ("git checkout: error: pathspec 'x' did not match any file(s) known to git", "分支名称无效")]
    for raw, expected in refusals:
        reply(page, "GitCheckout", {"__error": raw})
        page.wait("document.querySelector('.ws-branches select')")
        page.click_text(".ws-branches button", "切换分支")
        page.click_text(".ws-confirm button", "确认切换")
        page.wait("document.querySelector('.notices').innerText.includes(%s)" % json.dumps(expected))
        no_english(page.eval("document.querySelector('.notices').innerText"))
    # A case folder without version control: the history and the changes say so calmly, as
    # the program words it ("exit status 128: not a git repository").
    reply(page, "WorkspaceGitHistory", {"__error": "exit status 128: not a git repository"})
    page.click_text(".ws-view", "提交历史")
    page.wait("document.querySelector('.ws-body').innerText.includes('没有使用版本管理，因此没有提交记录')")
    assert not page.eval("document.querySelector('.ws-body .form-error')")
    reply(page, "WorkspaceChanges", {"files": [], "gitAvailable": False, "gitErr": "exit status 128: not a git repository"})
    page.click_text(".ws-view", "变更")
    page.wait("document.querySelector('.ws-body').innerText.includes('没有变更')")
    assert "没有使用版本管理" in body(page) and "Git" not in body(page)
    page.screenshot("workspace-not-versioned-1000x700.png")
    page.assert_quiet()
    page.close()


@case
def the_context_view_shows_figures_files_servers_and_skills():
    page = signed_in_page(WORKSPACE)
    open_panel(page, "上下文")
    page.wait("document.querySelector('.ws-figures')")
    assert page.calls("ContextPanel") == [["t1"]]
    shown = body(page)
    for text in ("已用 32,000 / 128,000（25%）", "会话合计", "45,000", "12.5 秒", "0.0321 元", "第 2 轮", "未读完",
                 "本会话第 3 轮修改", "工具服务 2 个；技能 2 个，已启用 2 个", "已连接", "连接失败", "4 个工具",
                 "对案件进行结构化分析"):
        assert text in shown, (text, shown)
    assert "dial tcp" not in shown and "cn-case-analysis" not in shown
    page.click_text(".ws-read button", "在文件夹中显示")
    page.wait("window.__count('RevealPath') === 1")
    assert page.calls("RevealPath") == [["/cases/合同纠纷/" + XSS]]
    # The empty record of a tab the program no longer knows, and tool servers that cannot be read.
    # A cost the program names by its symbol reads with its unit; none at all says so.
    reply(page, "ContextPanel", dict(CONTEXT, sessionCurrency="¥"))
    page.eval("document.querySelector('.ws-head button[title=\"刷新\"]').click(); true")
    page.wait("document.querySelector('.ws-body').innerText.includes('0.0321 元')")
    reply(page, "ContextPanel", {"usedTokens": 0, "windowTokens": 0, "readFiles": [], "changedFiles": []})
    reply(page, "Capabilities", {"__error": "no active tab"})
    page.eval("document.querySelector('.ws-head button[title=\"刷新\"]').click(); true")
    page.wait("document.querySelector('.ws-body').innerText.includes('无法读取：')")
    assert "尚无用量数据" in body(page) and "尚未产生费用" in body(page)
    reply(page, "ContextPanel", {"__error": "context deadline exceeded"})
    page.eval("document.querySelector('.ws-head button[title=\"刷新\"]').click(); true")
    page.wait("document.querySelector('.ws-body').innerText.includes('读取失败：')")
    no_english(body(page))
    page.assert_quiet()
    page.close()


@case
def the_panel_follows_the_tab_and_a_slow_read_never_overwrites_a_newer_one():
    slow = dict(WORKSPACE, ListDir={"__delayMs": 600, "value": [{"name": "旧标签的文件", "isDir": False}]})
    page = signed_in_page(slow)
    open_panel(page)
    page.wait("document.querySelector('.ws-body').innerText.includes('正在读取')")
    # Another view is chosen while the slow listing is on its way: the listing lands nowhere.
    page.click_text(".ws-view", "变更")
    page.wait("document.querySelectorAll('.ws-entry').length === 3")
    page.eval("new Promise(r => setTimeout(r, 800))")
    assert "旧标签的文件" not in body(page)
    # Without a tab the panel says what to do.
    reply(page, "ListTabs", [])
    page.emit("agent:ready", {"tabId": "t1"})
    page.wait("document.querySelector('.ws-body').innerText.includes('请先打开一个会话')")
    page.assert_quiet()
    page.close()


@case
def at_completion_offers_the_folders_files_and_keeps_enter_for_itself():
    page = signed_in_page(WORKSPACE)
    typed = """(text => { const i = document.querySelector('.composer textarea'); i.focus(); i.value = text;
        i.setSelectionRange(text.length, text.length); i.dispatchEvent(new Event('input')); return true; })(%s)"""
    key = "document.querySelector('.composer textarea').dispatchEvent(new KeyboardEvent('keydown', {key: %s, bubbles: true, cancelable: true})); true"
    page.eval(typed % json.dumps("请看 @合同"))
    page.wait("!document.querySelector('.ref-menu').hidden")
    assert page.calls("SearchFileRefs") == [["合同"]]
    assert page.eval("[...document.querySelectorAll('.ref-menu .ref-path')].map(e => e.textContent)") == ["证据/合同.docx", XSS]
    page.eval(key % json.dumps("ArrowDown"))
    page.eval(key % json.dumps("ArrowUp"))
    page.eval(key % json.dumps("Enter"))
    assert page.eval("document.querySelector('.composer textarea').value") == "请看 @证据/合同.docx "
    assert page.calls("SubmitToTab") == [], "Enter chose the file, it did not send"
    assert page.eval("document.querySelector('.ref-menu').hidden")
    # Escape closes the list; a word without "@" asks nothing; e-mail addresses are no reference.
    page.eval(typed % json.dumps("@证"))
    page.wait("!document.querySelector('.ref-menu').hidden")
    page.eval(key % json.dumps("Escape"))
    assert page.eval("document.querySelector('.ref-menu').hidden")
    before = page.eval("window.__count('SearchFileRefs')")
    page.eval(typed % json.dumps("联系 zhang@firm.cn"))
    page.eval("new Promise(r => setTimeout(r, 400))")
    assert page.eval("window.__count('SearchFileRefs')") == before
    # Without an active tab the program answers null; a failure is a notice, not a console error.
    for value in (None, {"__error": "bridge: unknown method SearchFileRefs"}):
        reply(page, "SearchFileRefs", value)
        page.eval(typed % json.dumps("@合"))
        page.eval("new Promise(r => setTimeout(r, 400))")
        assert page.eval("document.querySelector('.ref-menu').hidden")
    page.wait("document.querySelector('.notices').innerText.includes('操作失败')")
    page.assert_quiet()
    page.close()


@case
def a_case_is_renamed_coloured_pinned_and_moved_by_keys_and_by_dragging():
    page = signed_in_page(WORKSPACE)
    assert page.eval("document.querySelector('.tree .project .colour-dot').className") == "colour-dot c-red"
    assert page.eval("!!document.querySelector('.tree .project .pin-mark')")
    labels = page.eval("[...document.querySelectorAll('.tree .folder-label')].map(e => e.textContent)")
    assert labels[2] == XSS, labels
    tools = "document.querySelectorAll('.tree .row.project button[title=\"名称、颜色与顺序\"]')[%d]"
    page.eval((tools % 0) + ".click(); true")
    page.wait("document.querySelector('.folder-tools input')")
    page.eval("""(() => { const f = document.querySelector('.folder-tools form'); f.querySelector('input').value = %s;
        f.requestSubmit(); return true; })()""" % json.dumps("  " + XSS + "  "))
    page.wait("window.__count('RenameProject') === 1")
    assert page.calls("RenameProject") == [[ROOT, XSS]]
    for clicked, method, args in [("蓝色", "SetProjectColor", [ROOT, "blue"]), ("无颜色", "SetProjectColor", [ROOT, ""]),
                                  ("取消置顶", "SetProjectPinned", [ROOT, False])]:
        page.wait("!document.querySelector('.folder-tools')")
        page.eval((tools % 0) + ".click(); true")
        page.eval("[...document.querySelectorAll('.folder-tools button')].find(b => b.title === %s || b.textContent === %s).click(); true"
                  % (json.dumps(clicked), json.dumps(clicked)))
        page.wait("window.__calls.some(c => c.method === %s && JSON.stringify(c.args) === %s)"
                  % (json.dumps(method), json.dumps(json.dumps(args, ensure_ascii=False, separators=(",", ":")))))
    # The global workspace is renamed and coloured through the empty root, and cannot be pinned.
    page.wait("!document.querySelector('.folder-tools')")
    page.eval("document.querySelector('.tree .row.global_folder button[title=\"名称、颜色与顺序\"]').click(); true")
    page.wait("document.querySelector('.folder-tools')")
    assert not page.eval("[...document.querySelectorAll('.folder-tools button')].some(b => b.textContent.includes('置顶'))")
    page.eval("document.querySelector('.folder-tools .swatch.c-green').click(); true")
    page.wait("window.__count('SetProjectColor') === 3")
    assert page.calls("SetProjectColor")[-1] == ["", "green"]
    # Alt+↓ on a case's "⋯" moves it one place; the focus stays with it.
    page.wait("!document.querySelector('.folder-tools')")
    page.eval((tools % 0) + ".focus(); " + (tools % 0) +
              ".dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown', altKey: true, bubbles: true})); true")
    page.wait("window.__count('ReorderProjects') === 1")
    assert page.calls("ReorderProjects") == [[["__global__", "/cases/b", ROOT, "/cases/c"]]]
    # Dragging the last case above the first.
    reply(page, "ReorderProjects", {"__error": "本机案件当前不可用"})
    reads = page.eval("window.__count('ListProjectTree')")
    page.eval("""(() => { const rows = document.querySelectorAll('.tree .row.project'); const dt = new DataTransfer();
        const from = rows[2], to = rows[0], box = to.getBoundingClientRect();
        from.dispatchEvent(new DragEvent('dragstart', {dataTransfer: dt, bubbles: true}));
        to.dispatchEvent(new DragEvent('dragover', {dataTransfer: dt, bubbles: true, cancelable: true}));
        to.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true, clientY: box.top + 1}));
        return true; })()""")
    page.wait("window.__count('ReorderProjects') === 2")
    assert page.calls("ReorderProjects")[-1] == [["__global__", "/cases/c", "/cases/b", ROOT]]
    # The refusal is shown, and the tree reads the stored order again.
    page.wait("document.querySelector('.notices').innerText.includes('本机案件当前不可用')")
    page.wait("window.__count('ListProjectTree') > %d" % reads)
    page.assert_quiet()
    page.close()


@case
def topics_are_pinned_and_tabs_move_by_dragging_and_keys():
    page = signed_in_page(WORKSPACE)
    pins = page.eval("[...document.querySelectorAll('.tree .icon.pin')].map(b => b.getAttribute('aria-pressed'))")
    assert pins == ["false", "false", "false", "true"], pins
    page.eval("document.querySelectorAll('.tree .icon.pin')[1].click(); true")
    page.eval("document.querySelectorAll('.tree .icon.pin')[3].click(); true")
    page.wait("window.__count('SetTopicPinned') === 2")
    assert page.calls("SetTopicPinned") == [["p1", True], ["b1", False]]
    # Tabs: Alt+→ on the first moves it behind the second; dragging puts it back in front.
    page.wait("document.querySelectorAll('.tab').length === 2")
    page.eval("document.querySelector('.tab .tab-title').dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight', altKey: true, bubbles: true})); true")
    page.wait("window.__count('ReorderTabs') === 1")
    assert page.calls("ReorderTabs") == [[["t2", "t1"]]]
    assert page.eval("[...document.querySelectorAll('.tab')].map(e => e.dataset.tab)") == ["t2", "t1"]
    # A refused order: the program's order comes back.
    reply(page, "ReorderTabs", {"__error": 'tab "t9" not found'})
    page.eval("""(() => { const tabs = document.querySelectorAll('.tab'); const dt = new DataTransfer();
        const box = tabs[0].getBoundingClientRect();
        tabs[1].dispatchEvent(new DragEvent('dragstart', {dataTransfer: dt, bubbles: true}));
        tabs[0].dispatchEvent(new DragEvent('dragover', {dataTransfer: dt, bubbles: true, cancelable: true}));
        tabs[0].dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true, clientX: box.left + 2}));
        return true; })()""")
    page.wait("window.__count('ReorderTabs') === 2")
    assert page.calls("ReorderTabs")[-1] == [["t1", "t2"]]
    page.wait("[...document.querySelectorAll('.tab')].map(e => e.dataset.tab).join() === 't1,t2'")
    page.wait("document.querySelector('.notices').innerText.includes('操作失败')")
    page.assert_quiet()
    page.close()


@case
def working_folders_switch_pick_and_remove():
    switched = dict(TABS[0], id="t5", workspaceRoot="/cases/c", topicId="n1", topicTitle="新的会话", active=True)
    page = signed_in_page(WORKSPACE)
    page.click_text(".sidebar-tools button", "工作文件夹")
    page.wait("document.querySelectorAll('.ws-folder').length === 3")
    names = page.eval("[...document.querySelectorAll('.ws-folder .ws-name')].map(e => e.textContent)")
    assert names == ["合同纠纷", XSS, LONG], names
    assert page.eval("document.querySelectorAll('.ws-folder .badge').length") == 1
    # A cancelled folder dialog leaves everything as it was.
    page.click_text(".dialog button", "选择文件夹…")
    page.wait("window.__count('PickWorkspace') === 1")
    page.settle()
    assert page.eval("!!document.querySelector('.dialog')")
    # A folder that is no case of the lawyer's: the way to register it.
    reply(page, "SwitchWorkspace", {"__error": "native_case_claim_required"})
    page.eval("document.querySelectorAll('.ws-folder .ws-actions button')[2].click(); true")
    page.wait("document.querySelector('.dialog .form-error').innerText.includes('还不是您的案件')")
    assert page.calls("SwitchWorkspace") == [["/cases/" + XSS]]
    assert page.eval("[...document.querySelectorAll('.dialog .form-error button')].map(b => b.textContent)") == ["登记已有案件文件夹"]
    # Removing asks first; a folder still at work is refused in Chinese.
    reply(page, "RemoveWorkspace", {"__error": "workspace has running sessions; stop them before removing"})
    page.eval("document.querySelectorAll('.ws-folder .ws-actions button')[1].click(); true")
    assert page.calls("RemoveWorkspace") == []
    page.eval("document.querySelectorAll('.ws-folder .ws-actions button')[1].click(); true")
    page.wait("document.querySelector('.dialog .form-error').innerText.includes('正在进行的会话')")
    assert page.calls("RemoveWorkspace") == [[ROOT]]
    no_english(page.eval("document.querySelector('.dialog').innerText"))
    reply(page, "RemoveWorkspace", None)
    page.eval("document.querySelectorAll('.ws-folder .ws-actions button')[1].click(); true")
    page.wait("window.__count('RemoveWorkspace') === 2 && window.__count('ListWorkspaces') === 2")
    page.screenshot("workspace-folders-1000x700.png")
    # A switch: the dialog closes and the tab the program opened is shown.
    reply(page, "SwitchWorkspace", "/cases/c")
    reply(page, "ListTabs", TABS + [switched])
    page.wait("document.querySelectorAll('.ws-folder').length === 3")
    page.eval("document.querySelectorAll('.ws-folder .ws-actions button')[4].click(); true")
    page.wait("!document.querySelector('.dialog')")
    page.wait("document.querySelector('.tab.active') && document.querySelector('.tab.active').dataset.tab === 't5'")
    # The list cannot be read.
    reply(page, "ListWorkspaces", {"__error": "bridge: unknown method ListWorkspaces"})
    page.click_text(".sidebar-tools button", "工作文件夹")
    page.wait("document.querySelector('.dialog').innerText.includes('读取失败')")
    page.assert_quiet()
    page.close()


@case
def five_thousand_cases_are_shown_a_page_at_a_time():
    tree = [TREE[0]] + [{"key": "project_/c/%d" % i, "kind": "project", "label": "案件%04d %s" % (i, XSS),
                         "root": "/c/%d" % i, "children": [
                             {"key": "topic_%d" % i, "kind": "topic", "label": "案件主会话", "topicId": "m%d" % i,
                              "root": "/c/%d" % i}]} for i in range(5000)]
    page = signed_in_page(dict(WORKSPACE, ListProjectTree=tree))
    assert page.eval("document.querySelectorAll('.tree > .node').length") == 200
    assert "还有 4801 个" in page.eval("document.querySelector('.tree-more').textContent")
    page.eval("document.querySelector('.tree-more').click(); true")
    assert page.eval("document.querySelectorAll('.tree > .node').length") == 400
    # The first case of the new page has the focus, so the keyboard goes on where it was.
    assert page.eval("document.activeElement.closest('.node') === document.querySelectorAll('.tree > .node')[200]")
    # A move sends the order of all 5,000, not only of those shown.
    page.eval("document.querySelectorAll('.tree .row.project button[title=\"名称、颜色与顺序\"]')[0]"
              ".dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown', altKey: true, bubbles: true})); true")
    page.wait("window.__count('ReorderProjects') === 1")
    order = page.calls("ReorderProjects")[0][0]
    assert len(order) == 5001 and order[:3] == ["__global__", "/c/1", "/c/0"], order[:3]
    page.assert_quiet()
    page.close()


@case
def screenshots_of_the_panel_and_the_folder_tools_at_both_sizes():
    for width, height in [(1024, 700), (1920, 1080)]:
        page = Page(WORKSPACE, width=width, height=height)
        page.wait("document.querySelector('.md') && document.querySelector('.tree .open-link')")
        open_panel(page)
        page.wait("document.querySelectorAll('.ws-entry').length === 4")
        page.eval("document.querySelectorAll('.ws-entry')[1].click(); true")
        page.wait("document.querySelector('.ws-text')")
        page.eval("document.querySelectorAll('.tree .row.project button[title=\"名称、颜色与顺序\"]')[0].click(); true")
        page.settle()
        # Nothing sticks out of the window sideways, and the conversation keeps room to read.
        assert page.eval("document.documentElement.scrollWidth <= window.innerWidth")
        assert page.eval("document.querySelector('.chat').getBoundingClientRect().width") >= 380
        page.screenshot("workspace-files-%dx%d.png" % (width, height))
        page.click_text(".ws-view", "提交历史")
        page.wait("document.querySelectorAll('.ws-commit').length === 2")
        page.screenshot("workspace-history-%dx%d.png" % (width, height))
        page.click_text(".ws-view", "上下文")
        page.wait("document.querySelector('.ws-figures')")
        page.screenshot("workspace-context-%dx%d.png" % (width, height))
        page.assert_quiet()
        page.close()


run()
