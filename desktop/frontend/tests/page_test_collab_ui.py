"""The case page's comment threads and collaboration settings, and the organisations screen, in
headless Chromium against the scripted bridge. Started as FILE CHROMIUM DIST OUT."""
import json

from page_cases import XSS, case, run, signed_in_page
from page_fixtures import SIGNED_IN

ROOT = "/cases/合同纠纷"
REMOTE = "case-" + "c" * 32
TASK = "task-" + "1" * 32
OTHER_TASK = "task-" + "2" * 32
NOW = "2026-12-27T17:00:00Z"


def op_id(n):
    return "comment-op-%032x" % n


def comment_id(n):
    return "comment-%032x" % n


BINDING = {"accountScope": "https://auth.halvane.com|user:42", "remoteCaseId": REMOTE, "remoteAlias": "张三案",
           "workspaceRoot": ROOT, "localCaseId": "case-" + "d" * 32, "projectLabel": "合同纠纷",
           "boundAt": NOW, "updatedAt": NOW, "protocolVersion": 2, "accessRevision": 4, "role": "member",
           "membershipStatus": "active", "pauseReason": "none"}
LOCAL_TASK = {"id": "task-" + "9" * 32, "title": "整理证据目录", "status": "in_progress", "priority": "high"}
SHARED_TASK = {"id": TASK, "title": "起草答辩状" + XSS, "status": "pending", "priority": "normal", "source": "remote",
               "remoteCaseId": REMOTE, "remoteTaskId": TASK, "remoteRevision": 3, "syncState": "synced"}
OTHER_CASE_TASK = dict(SHARED_TASK, id=OTHER_TASK, remoteTaskId=OTHER_TASK, remoteCaseId="case-" + "e" * 32,
                       title="别的协作案件的事项")


def confirmed(n, body, **extra):
    return dict({"id": comment_id(n), "remoteTaskId": TASK, "body": body, "status": "open", "revision": 1, "sequence": n,
                 "author": {"id": 7, "publicId": "KQ00000007", "name": "王律师" + XSS},
                 "createdAt": "2026-12-27T02:0%d:00Z" % n, "updatedAt": "2026-12-27T02:0%d:00Z" % n}, **extra)


def draft(n, body):
    return {"id": comment_id(n), "remoteTaskId": TASK, "body": body, "status": "open", "revision": 0,
            "createdAt": "2026-12-27T03:0%d:00Z" % n, "updatedAt": "2026-12-27T03:0%d:00Z" % n}


def operation(n, comment, state, kind="comment_create", **extra):
    return dict({"operationId": op_id(n), "idempotencyKey": op_id(n), "kind": kind, "commentId": comment_id(comment),
                 "remoteTaskId": TASK, "expectedTaskRevision": 3, "expectedAccessRevision": 4, "state": state,
                 "attempts": 1, "createdAt": "2026-12-27T03:0%d:00Z" % n}, **extra)


def snapshot(revision, comments, operations):
    return {"version": 1, "revision": revision, "workspaceRoot": ROOT, "remoteCaseId": REMOTE, "accessRevision": 4,
            "comments": comments, "operations": operations, "generatedAt": NOW}


THREAD = snapshot(6, [
    confirmed(1, "请补充借款合同原件的扫描件"),
    draft(2, "已补充，见证据目录第三项" + XSS),
    draft(3, "对方的答辩期限是否已届满？"),
    draft(4, "请复核利息计算"),
], [
    operation(1, 2, "pending"),
    operation(2, 3, "conflict", lastErrorCode="task_revision_conflict", lastError="批注所属事项已变化，需要人工确认"),
    operation(3, 4, "retry_wait", lastErrorCode="network_error", lastError="批注同步网络不可用，将按计划重试",
              nextAttemptAt="2026-12-27T03:04:30Z"),
])

PROFILE = {"version": 1, "caseId": "case-" + "d" * 32, "displayLabel": "合同纠纷（张三诉李四）", "workspaceRoot": ROOT,
           "createdAt": "2026-12-01T08:00:00Z", "updatedAt": "2026-12-02T08:00:00.5Z",
           "collaboration": {"enabled": False, "alias": "", "shareTaskDescription": False, "shareOutcomePath": False}}

CASE_PAGE = dict(
    SIGNED_IN,
    GetCaseProfile=PROFILE,
    GetCaseTasks={"version": 1, "revision": 4, "workspaceRoot": ROOT, "path": ROOT + "/x", "events": [],
                  "generatedAt": NOW, "tasks": [LOCAL_TASK, SHARED_TASK, OTHER_CASE_TASK]},
    ResolveCollaborationCaseBindingForWorkspace={"found": True, "binding": BINDING},
    ListCollaborationCaseBindings={"bindings": [BINDING], "legacyUnclaimedCount": 0, "generatedAt": NOW},
    ListCollaborationSyncConflicts={"conflicts": [], "unavailableCaseCount": 0, "unavailableCases": [], "generatedAt": NOW},
    GetCaseDomainSnapshot={"version": 1, "revision": 2, "path": ROOT + "/legal-case.json", "matter": {}, "documents": [],
                           "parties": [], "entities": [], "analyses": []},
    GetCaseActivityTimeline={"records": [], "coverage": [], "truncated": False, "generatedAt": NOW,
                             "unavailableSources": []},
    GetLegalSchedule={"version": 1, "revision": 1, "workspaceRoot": ROOT, "path": ROOT + "/x", "eventCount": 0,
                      "generatedAt": NOW, "deadlines": [], "alerts": []},
    ListLegalWorkflowPresets=[],
    FetchNextCollaborationComment=False,
    GetCollaborationComments=THREAD,
)


def open_case(replies, width=1024, height=700):
    page = signed_in_page(replies, width=width, height=height)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-collab .collab-binding')")
    return page


def thread_text(page):
    return page.eval("document.querySelector('.case-comments').innerText")


@case
def a_shared_task_has_a_thread_whose_operations_show_their_state():
    page = open_case(CASE_PAGE)
    page.wait("document.querySelectorAll('.comment-thread .comment').length === 4")
    scope = {"workspaceRoot": ROOT, "remoteCaseId": REMOTE, "expectedAccessRevision": 4}
    assert page.calls("FetchNextCollaborationComment") == [[scope]]
    assert page.calls("GetCollaborationComments") == [[scope]]
    order = page.eval("window.__calls.map(c => c.method).filter(m => /^(Fetch|Get)\\w*CollaborationComment/.test(m))")
    assert order == ["FetchNextCollaborationComment", "GetCollaborationComments"], order
    # One thread: the local task and the other case's task have none.
    assert page.eval("document.querySelectorAll('.comment-thread').length") == 1
    text = thread_text(page)
    for shown in ("起草答辩状", "请补充借款合同原件的扫描件", "王律师", "2026-12-27 10:01", "等待发送",
                  "发送失败 · 批注所属事项已变化，需要人工确认", "发送失败，将自动重试 · 批注同步网络不可用，将按计划重试",
                  "标记已解决"):
        assert shown in text, (shown, text)
    for hidden in ("别的协作案件的事项", "整理证据目录", "conflict", "task_revision_conflict", "comment-", "T02:0"):
        assert hidden not in text, (hidden, text)
    # Which comment offers what: the conflicted create may be sent again or given up; the pending
    # and waiting ones only given up; the confirmed one resolved.
    buttons = page.eval("""[...document.querySelectorAll('.comment')].map(li =>
        [...li.querySelectorAll('button')].map(b => b.textContent))""")
    assert buttons == [["标记已解决"], ["放弃"], ["放弃", "重新发送"], ["放弃"]], buttons
    page.eval("document.querySelector('.case-collab').scrollIntoView(); true")
    page.screenshot("comments-1024x700.png")
    page.size(1920, 1080)
    page.settle()
    page.eval("document.querySelector('.case-collab').scrollIntoView(); true")
    page.screenshot("comments-1920x1080.png")
    page.assert_quiet()
    page.close()


@case
def writing_resolving_retrying_and_discarding_send_the_views_revisions():
    after = snapshot(7, THREAD["comments"] + [draft(5, "新的批注")], THREAD["operations"] + [operation(4, 5, "pending")])
    page = open_case(dict(CASE_PAGE, QueueCollaborationComment=after, QueueCollaborationCommentStatus=THREAD,
                          RecreateCollaborationCommentOperation=THREAD, DiscardCollaborationCommentOperation=THREAD))
    page.wait("document.querySelectorAll('.comment-thread .comment').length === 4")
    page.eval("""(() => { const i = document.querySelector('.comment-input'); i.focus(); i.value = '  新的批注 ';
        i.form.requestSubmit(); return true; })()""")
    page.wait("document.querySelectorAll('.comment-thread .comment').length === 5")
    assert page.calls("QueueCollaborationComment") == [[{
        "workspaceRoot": ROOT, "remoteCaseId": REMOTE, "remoteTaskId": TASK, "body": "新的批注",
        "expectedStoreRevision": 6, "expectedTaskRevision": 3, "expectedAccessRevision": 4}]]
    assert page.eval("document.querySelector('.comment-input').value") == ""
    assert "新的批注" in thread_text(page)
    page.click_text(".comment button", "标记已解决")
    page.wait("window.__count('QueueCollaborationCommentStatus') === 1")
    assert page.calls("QueueCollaborationCommentStatus") == [[{
        "workspaceRoot": ROOT, "remoteCaseId": REMOTE, "commentId": comment_id(1), "status": "resolved",
        "expectedStoreRevision": 7, "expectedCommentRevision": 1, "expectedTaskRevision": 3, "expectedAccessRevision": 4}]]
    page.wait("document.querySelectorAll('.comment-thread .comment').length === 4")
    page.click_text(".comment button", "重新发送")
    page.wait("window.__count('RecreateCollaborationCommentOperation') === 1")
    # A create is sent again without a comment revision: the draft has none.
    assert page.calls("RecreateCollaborationCommentOperation") == [[{
        "workspaceRoot": ROOT, "remoteCaseId": REMOTE, "operationId": op_id(2), "expectedStoreRevision": 6,
        "expectedTaskRevision": 3, "expectedAccessRevision": 4}]]
    # Giving up takes a second click.
    page.eval("document.querySelectorAll('.comment')[1].querySelector('.comment-discard').click(); true")
    page.settle()
    assert page.calls("DiscardCollaborationCommentOperation") == []
    page.click_text(".comment button", "确认放弃")
    page.wait("window.__count('DiscardCollaborationCommentOperation') === 1")
    assert page.calls("DiscardCollaborationCommentOperation") == [[{
        "workspaceRoot": ROOT, "remoteCaseId": REMOTE, "operationId": op_id(1), "expectedStoreRevision": 6,
        "expectedAccessRevision": 4}]]
    page.assert_quiet()
    page.close()


@case
def the_threads_follow_their_cases_events_and_keep_what_is_being_typed():
    page = open_case(CASE_PAGE)
    page.wait("document.querySelectorAll('.comment-thread .comment').length === 4")
    page.eval("(() => { const i = document.querySelector('.comment-input'); i.focus(); i.value = '写到一半'; return true; })()")
    page.emit("collaboration-comments:changed", {"remoteCaseId": "case-" + "e" * 32, "taskId": OTHER_TASK,
                                                 "commentId": comment_id(9), "revision": 1, "status": "open"})
    page.settle()
    assert page.eval("window.__count('GetCollaborationComments')") == 1
    page.eval("window.__FAKE__.replies.FetchNextCollaborationComment = {__delayMs: 50, value: false}; true")
    page.emit("collaboration-comments:dirty", {"remoteCaseId": REMOTE, "taskId": TASK, "commentId": comment_id(1),
                                               "revision": 2, "status": "resolved"})
    page.wait("window.__count('GetCollaborationComments') === 2")
    page.settle()
    assert page.eval("document.querySelector('.comment-input').value") == "写到一半"
    assert page.eval("document.activeElement === document.querySelector('.comment-input')")
    page.assert_quiet()
    page.close()


@case
def failures_are_told_in_chinese_and_stored_comments_stay_readable():
    rows = [
        # (replies, what the thread area says, whether the comments are still listed)
        ({"GetCollaborationComments": {"__error": "本案协作批注访问版本不一致"}}, "批注读取失败：本案协作批注访问版本不一致", False),
        ({"FetchNextCollaborationComment": {"__error": "本机案件当前不可用"}}, "新批注暂时无法更新：本机案件当前不可用", True),
        ({"FetchNextCollaborationComment": True}, "新批注暂时无法更新：待更新的批注过多，请稍后再试", True),
    ]
    for replies, said, listed in rows:
        page = open_case(dict(CASE_PAGE, **replies))
        page.wait("document.querySelector('.case-comments .form-error')")
        text = thread_text(page)
        assert said in text, (said, text)
        assert page.eval("document.querySelectorAll('.comment').length") == (4 if listed else 0), said
        if replies.get("FetchNextCollaborationComment") is True:
            assert page.eval("window.__count('FetchNextCollaborationComment')") == 50
        page.assert_quiet()
        page.close()
    # A refused comment: the reason under its thread, the text kept to correct, the thread read again.
    page = open_case(dict(CASE_PAGE, QueueCollaborationComment={"__error": "协作批注请求无效或包含不允许的本机内容"}))
    page.wait("document.querySelectorAll('.comment').length === 4")
    page.eval("""(() => { const i = document.querySelector('.comment-input'); i.value = '见 /Users/zhang/证据.pdf';
        i.form.requestSubmit(); return true; })()""")
    page.wait("document.querySelector('.comment-form .form-error').textContent !== ''")
    assert page.eval("document.querySelector('.comment-form .form-error').textContent") == \
        "操作失败：协作批注请求无效或包含不允许的本机内容"
    assert page.eval("document.querySelector('.comment-input').value") == "见 /Users/zhang/证据.pdf"
    page.wait("window.__count('GetCollaborationComments') === 2")
    page.eval("document.querySelector('.comment-form').scrollIntoView(); true")
    page.screenshot("comments-refused-1024x700.png")
    page.assert_quiet()
    page.close()


@case
def a_case_without_shared_tasks_shows_no_threads():
    paused = dict(BINDING, paused=True, pauseReason="user_paused")
    rows = [
        ("not bound", {"ResolveCollaborationCaseBindingForWorkspace": {"found": False}}),
        ("paused", {"ResolveCollaborationCaseBindingForWorkspace": {"found": True, "binding": paused}}),
        ("an older protocol", {"ResolveCollaborationCaseBindingForWorkspace": {
            "found": True, "binding": dict(BINDING, protocolVersion=1)}}),
        ("no shared task", {"GetCaseTasks": {"version": 1, "revision": 1, "workspaceRoot": ROOT, "path": ROOT + "/x",
                                             "events": [], "generatedAt": NOW, "tasks": [LOCAL_TASK, OTHER_CASE_TASK]}}),
    ]
    for what, replies in rows:
        page = signed_in_page(dict(CASE_PAGE, **replies))
        page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
        page.wait("document.querySelector('.case-collab button, .case-collab .collab-binding') && "
                  "document.querySelector('.case-tasks .task')")
        page.settle()
        assert page.eval("window.__count('GetCollaborationComments') + window.__count('FetchNextCollaborationComment')") == 0, what
        assert page.eval("document.querySelector('.case-comments').getBoundingClientRect().height") == 0, what
        page.assert_quiet()
        page.close()


@case
def each_collaboration_cycle_sends_at_most_one_queued_comment():
    for reply in (True, {"__error": "批注同步需要重新登录"}):
        page = signed_in_page(dict(CASE_PAGE, ProcessNextCollaborationCommentOperation=reply,
                                   BeginCollaborationNotificationPoll=None),
                              init="window.__VUSK_COLLAB_CYCLE_MS__ = 200;")
        page.wait("window.__count('ProcessNextCollaborationCommentOperation') >= 3")
        assert page.calls("ProcessNextCollaborationCommentOperation")[0] == []
        # One per cycle, not one after another within a cycle.
        cycles = page.eval("window.__count('BeginCollaborationNotificationPoll')")
        assert page.eval("window.__count('ProcessNextCollaborationCommentOperation')") <= cycles, reply
        page.assert_quiet()
        page.close()


@case
def the_case_collaboration_settings_save_against_the_profiles_time():
    saved = dict(PROFILE, updatedAt="2026-12-27T09:00:00Z",
                 collaboration={"enabled": True, "alias": "张三案" + XSS, "shareTaskDescription": True,
                                "shareOutcomePath": False})
    page = open_case(dict(CASE_PAGE, SaveCaseCollaborationSettings=saved))
    page.click_text(".case-collab button", "协作设置")
    page.wait("document.querySelector('.collab-settings')")
    page.eval("""(() => { const f = document.querySelector('.collab-settings'); f.enabled.checked = true;
        f.requestSubmit(); return true; })()""")
    page.wait("document.querySelector('.collab-settings .form-error').textContent === '启用协作前请填写案件别名'")
    assert page.calls("SaveCaseCollaborationSettings") == []
    page.eval("""(() => { const f = document.querySelector('.collab-settings'); f.alias.value = ' 张三案%s ';
        f.shareTaskDescription.checked = true; f.requestSubmit(); return true; })()""" % XSS.replace('"', '\\"'))
    page.wait("document.querySelector('.collab-settings-saved')")
    assert page.calls("SaveCaseCollaborationSettings") == [[{
        "workspaceRoot": ROOT, "expectedUpdatedAt": "2026-12-02T08:00:00.5Z",
        "settings": {"enabled": True, "alias": "张三案" + XSS, "shareTaskDescription": True, "shareOutcomePath": False}}]]
    # Opened again, the form shows what was saved and a second save sends the saved time.
    page.click_text(".case-collab button", "协作设置")
    page.wait("document.querySelector('.collab-settings')")
    assert page.eval("document.querySelector('.collab-settings').alias.value") == "张三案" + XSS
    page.eval("window.__FAKE__.replies.SaveCaseCollaborationSettings = {__error: '案件协作设置已在其他窗口更新，请刷新后重试'}; true")
    page.eval("document.querySelector('.collab-settings').requestSubmit(); true")
    page.wait("document.querySelector('.collab-settings .form-error').textContent !== ''")
    assert page.eval("document.querySelector('.collab-settings .form-error').textContent") == \
        "操作失败：案件协作设置已在其他窗口更新，请刷新后重试"
    assert page.calls("SaveCaseCollaborationSettings")[1][0]["expectedUpdatedAt"] == "2026-12-27T09:00:00Z"
    page.eval("document.querySelector('.collab-settings').scrollIntoView(); true")
    page.screenshot("collab-settings-1024x700.png")
    page.assert_quiet()
    page.close()


run()
