"""The case page's comment threads and collaboration settings, and the organisations screen, in
headless Chromium against the scripted bridge. Started as FILE CHROMIUM DIST OUT."""
import json

from page_cases import XSS, case, case_section, run, signed_in_page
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
    # The collaboration cycle waits for this answer before its first run: the thread's own calls
    # are counted here, the cycle's in page_test_collab_sync.py.
    ResumeCollaborationSyncAfterLogin={"__delayMs": 10 ** 7, "value": None},
    GetCaseProfile=PROFILE,
    GetCaseTasks={"version": 1, "revision": 4, "workspaceRoot": ROOT, "path": ROOT + "/x", "events": [],
                  "generatedAt": NOW, "tasks": [LOCAL_TASK, SHARED_TASK, OTHER_CASE_TASK]},
    ResolveCollaborationCaseBindingForWorkspace={"found": True, "binding": BINDING},
    ListCollaborationCaseBindings={"bindings": [BINDING], "legacyUnclaimedCount": 0, "generatedAt": NOW},
    ListCollaborationSyncConflicts={"conflicts": [], "unavailableCaseCount": 0, "unavailableCases": [], "generatedAt": NOW},
    ListCaseParties=[],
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
    case_section(page, "collaboration")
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
def a_paused_case_keeps_its_threads_readable_without_forms():
    paused = dict(BINDING, paused=True, pauseReason="user_paused")
    page = signed_in_page(dict(CASE_PAGE, ResolveCollaborationCaseBindingForWorkspace={"found": True, "binding": paused},
                               GetCollaborationComments=THREAD,
                               GetCollaborationSyncSnapshot={"status": "synced", "pendingOperationCount": 0,
                                                             "pausedOperationCount": 1}))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.comment-thread .comment')")
    page.settle()
    text = page.eval("document.querySelector('.case-comments').innerText")
    assert "请补充借款合同原件的扫描件" in text and "本案已暂停同步：批注只可查看" in text, text
    # Nothing can be written or sent while paused, and nothing is fetched from the service.
    assert page.eval("[...document.querySelectorAll('.comment-form')].every((f) => f.hidden)")
    assert page.eval("document.querySelectorAll('.case-comments .card-actions button').length") == 0
    assert page.eval("window.__count('FetchNextCollaborationComment')") == 0
    page.wait("document.querySelector('.collab-summary').innerText !== '…'")
    summary = page.eval("document.querySelector('.collab-summary').innerText")
    assert summary == "本案已暂停同步 · 1 项协作操作因暂停同步而等待恢复", summary
    case_section(page, "collaboration")
    page.eval("document.querySelector('.case-comments').scrollIntoView(); true")
    page.screenshot("comments-paused-1024x700.png")
    page.assert_quiet()
    page.close()


@case
def a_case_without_shared_tasks_shows_no_threads():
    rows = [
        ("not bound", {"ResolveCollaborationCaseBindingForWorkspace": {"found": False}}),
        ("access ended", {"ResolveCollaborationCaseBindingForWorkspace": {"found": True, "binding": dict(
            BINDING, paused=True, pauseReason="access_ended")}}),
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
    assert page.eval("!document.querySelector('.collab-settings-saved')"), "an old save is still announced"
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



ORG_A = "org-" + "a" * 32
ORG_B = "org-" + "b" * 32
ORG_C = "org-" + "c" * 32
LONG_ALIAS = "北京市" + "某某某" * 8 + "律师事务所" + XSS
AS_OF = "2026-12-27T09:00:00Z"


def org(oid, alias, role):
    return {"id": oid, "safeAlias": alias, "status": "active", "role": role, "revision": 5, "membershipRevision": 2}


def user(uid, name):
    return {"id": uid, "publicId": "KQ%08d" % uid, "name": name}


ORGS = {"items": [org(ORG_A, LONG_ALIAS, "org_admin"), org(ORG_B, "天津分所", "org_manager")], "asOf": AS_OF}
MEMBERS = {"organization": org(ORG_A, LONG_ALIAS, "org_admin"), "asOf": AS_OF, "items": [
    {"user": user(1, "周主任"), "role": "org_owner", "status": "active", "revision": 2},
    {"user": user(7, "王律师" + XSS), "role": "lawyer", "status": "active", "revision": 3}]}
GOVERNANCE_ONLY = {"organization": org(ORG_A, LONG_ALIAS, "org_admin"), "summary": {
    "authorizedCaseCount": 0, "taskCount": 0, "attentionCount": 0, "reviewCount": 0}, "workload": [],
    "visibilityScope": "organization_governance_only", "cases": [],
    "plannedAtPolicy": "lawyer_entered_not_statutory_deadline", "asOf": AS_OF}
MANAGEMENT = {"organization": org(ORG_B, "天津分所", "org_manager"), "summary": {
    "authorizedCaseCount": 1, "taskCount": 5, "attentionCount": 1, "reviewCount": 2},
    "workload": [{"member": user(7, "王律师" + XSS), "taskCount": 3, "byStatus": {"pending": 2, "pending_review": 1}}],
    "visibilityScope": "organization_management", "cases": [{
        "caseRef": "omc-" + "e" * 64, "safeAlias": "张三诉李四借款合同纠纷" + XSS, "lead": user(7, "王律师" + XSS),
        "taskCount": 5, "completedTaskCount": 2, "attentionCount": 1, "reviewCount": 2,
        "nextPlannedAt": "2027-01-05T02:00:00Z", "lastActivityAt": "2026-12-27 08:30:00"}],
    "plannedAtPolicy": "lawyer_entered_not_statutory_deadline", "asOf": AS_OF}
INVITATIONS = {"items": [{
    "id": "oi-" + "1" * 32, "organizationId": ORG_C, "invitee": user(42, "张律师"), "invitedBy": user(9, "李主任" + XSS),
    "role": "lawyer", "status": "pending", "revision": 4, "expiresAt": "2027-01-03T00:00:00Z",
    "createdAt": "2026-12-27 08:00:00", "respondedAt": None, "organizationSafeAlias": "上海某律所" + XSS}]}
NOTIFICATIONS = {"items": [{
    "id": "on-" + "2" * 32, "deliverySeq": 5, "kind": "membership_role_changed", "organizationId": ORG_A,
    "member": user(7, "王律师" + XSS), "createdAt": "2026-12-27 08:00:00", "readAt": None, "actor": user(1, "周主任")}],
    "nextCursor": "5"}
OLDER = {"items": [{
    "id": "on-" + "3" * 32, "deliverySeq": 6, "kind": "invitation_expired", "organizationId": ORG_B, "member": None,
    "createdAt": "2026-12-26T01:00:00Z", "readAt": "2026-12-26T02:00:00Z", "detectedBy": user(1, "周主任")}],
    "nextCursor": None}


def gov_op(n, state, **extra):
    return dict({"operationId": "org-gov-op-%032x" % n, "kind": "member_role_change", "organizationId": ORG_A,
                 "targetPublicId": "KQ00000007", "role": "org_manager", "state": state, "attempts": 1,
                 "createdAt": "2026-12-27T08:0%d:00Z" % n, "updatedAt": "2026-12-27T08:0%d:00Z" % n}, **extra)


GOVERNANCE = {"accountScope": "acct_" + "0" * 64, "revision": 4, "operations": [
    gov_op(1, "revision_conflict", lastErrorCode="revision_conflict"),
    gov_op(2, "discarded", kind="member_remove", role=None),
    gov_op(3, "retry_wait", kind="member_leave", targetPublicId=None, role=None, lastErrorCode="network_error",
           nextAttemptAt="2026-12-27T08:04:00Z")]}
for op in GOVERNANCE["operations"]:
    for key in [k for k, v in op.items() if v is None]:
        del op[key]

ORG_REPLIES = dict(SIGNED_IN, ListOrganizations=ORGS, ListMyOrganizationInvitations=INVITATIONS,
                   ListOrganizationNotifications=NOTIFICATIONS, GetOrganizationGovernanceSnapshot=GOVERNANCE,
                   ListOrganizationMembers=MEMBERS, GetOrganizationDashboard=GOVERNANCE_ONLY,
                   ProcessNextOrganizationGovernanceOperation=False, QueueOrganizationGovernanceOperation=GOVERNANCE,
                   DiscardOrganizationGovernanceOperation=GOVERNANCE,
                   RequeueOrganizationGovernanceOperationAfterRevalidation=GOVERNANCE)


def open_orgs(replies, width=1024, height=700):
    page = signed_in_page(replies, width=width, height=height)
    page.click_text("header button", "组织")
    page.wait("document.querySelector('.org-page .org-queue') && window.__count('ProcessNextOrganizationGovernanceOperation') >= 1")
    return page


def org_text(page):
    return page.eval("document.querySelector('.org-page').innerText")


@case
def the_organisations_screen_lists_organisations_members_invitations_notices_and_the_queue():
    page = open_orgs(dict(ORG_REPLIES, GetOrganizationDashboard=MANAGEMENT))
    assert page.calls("ListOrganizationNotifications") == [[{"cursor": "", "limit": 50}]]
    text = org_text(page)
    for shown in ("管理员", "天津分所", "主管", "上海某律所", "李主任", "待答复", "2027-01-03 08:00 到期",
                  "成员角色已变更", "2026-12-27 16:00", "由 周主任", "变更成员角色", "KQ00000007",
                  "组织数据已变化，需重新校验后再发送", "等待重试 · 无法连接组织服务", "重新校验并发送"):
        assert shown in text, (shown, text)
    # Set aside operations are not listed; no code, id or UTC stamp is shown.
    assert "移除成员" not in text, text
    for hidden in ("org-", "revision_conflict", "network_error", "org_admin", "T08:0", "oi-", "on-"):
        assert hidden not in text, (hidden, text)
    # A long name is cut with its full text kept as the title.
    assert page.eval("document.querySelector('.org-open').title") == LONG_ALIAS
    assert page.eval("document.querySelector('.org-open').scrollWidth > document.querySelector('.org-open').clientWidth")
    page.click_text(".org-open", "天津分所")
    page.wait("document.querySelector('.org-dashboard') && document.querySelector('.org-members')")
    assert page.calls("ListOrganizationMembers") == [[{"organizationId": ORG_B}]]
    assert page.calls("GetOrganizationDashboard") == [[{"organizationId": ORG_B}]]
    text = page.eval("document.querySelector('.org-detail').innerText")
    for shown in ("可查看本组织的全部案件", "授权案件 1 · 事项 5 · 需关注 1 · 待复核 2", "事项 3 · 待办 2 · 待审核 1",
                  "张三诉李四借款合同纠纷", "负责人 王律师", "事项 5（已完成 2）", "下一计划 2027-01-05 10:00",
                  "最近动态 2026-12-27 16:30", "计划时间由律师自行填写，不是法定期限。", "周主任", "所有者", "退出该组织"):
        assert shown in text, (shown, text)
    # A manager neither invites nor changes roles.
    assert page.eval("!document.querySelector('.org-invite') && !document.querySelector('.org-member-actions')")
    page.eval("window.__FAKE__.replies.ListOrganizationNotifications = %s; true" % json.dumps(OLDER))
    page.click_text(".org-notifications button", "更早的通知")
    page.wait("document.querySelectorAll('.org-notice').length === 2")
    assert page.calls("ListOrganizationNotifications")[1] == [{"cursor": "5", "limit": 50}]
    assert "邀请已过期" in org_text(page)
    # The last page offers no more.
    assert page.eval("!document.querySelector('.org-more')")
    page.screenshot("organisations-1024x700.png")
    page.size(1920, 1080)
    page.settle()
    page.screenshot("organisations-1920x1080.png")
    page.assert_quiet()
    page.close()


@case
def organisation_changes_are_queued_then_sent_and_the_views_read_again():
    refused = gov_op(4, "permanent_failure", kind="invitation_respond", organizationId=ORG_C, invitationId="oi-" + "1" * 32,
                     decision="accept", lastErrorCode="permission_denied")
    del refused["targetPublicId"], refused["role"]
    after = dict(GOVERNANCE, operations=GOVERNANCE["operations"] + [refused])
    page = open_orgs(dict(ORG_REPLIES, GetOrganizationGovernanceSnapshot=after, QueueOrganizationGovernanceOperation=after))
    page.click_text(".org-invitation button", "接受")
    page.wait("window.__count('QueueOrganizationGovernanceOperation') === 1 && window.__count('ListOrganizations') === 2")
    # What the send ended in is told above the views.
    assert page.eval("document.querySelector('.org-outcome').textContent") == "答复邀请：未能完成 · 当前账号无权访问该组织数据"
    assert page.calls("QueueOrganizationGovernanceOperation") == [[{
        "kind": "invitation_respond", "organizationId": ORG_C, "invitationId": "oi-" + "1" * 32, "decision": "accept"}]]
    order = page.eval("""window.__calls.map(c => c.method).filter(m => /Governance|^ListOrganizations$/.test(m))""")
    queued = order.index("QueueOrganizationGovernanceOperation")
    assert order[queued:queued + 4] == ["QueueOrganizationGovernanceOperation", "ProcessNextOrganizationGovernanceOperation",
                                        "GetOrganizationGovernanceSnapshot", "ListOrganizations"], order
    page.click_text(".org-open", LONG_ALIAS)
    page.wait("document.querySelector('.org-member-actions') && document.querySelector('.org-invite')")
    # The owner's row has no actions; the lawyer's role changes to manager.
    assert page.eval("document.querySelectorAll('.org-member-actions').length") == 1
    page.eval("""(() => { const s = document.querySelector('.org-member-actions select'); s.value = 'org_manager';
        return true; })()""")
    page.click_text(".org-member-actions button", "变更角色")
    page.wait("window.__count('QueueOrganizationGovernanceOperation') === 2")
    assert page.calls("QueueOrganizationGovernanceOperation")[1] == [{
        "kind": "member_role_change", "organizationId": ORG_A, "targetPublicId": "KQ00000007", "role": "org_manager"}]
    page.wait("window.__count('ListOrganizations') === 3")
    assert page.eval("document.querySelector('.org-outcome').textContent") == "变更成员角色：组织数据已变化，需重新校验后再发送"
    page.wait("document.querySelector('.org-member-actions')")
    page.click_text(".org-member-actions button", "移除")
    page.settle()
    assert page.eval("window.__count('QueueOrganizationGovernanceOperation')") == 2
    page.click_text(".org-member-actions button", "确认移除")
    page.wait("window.__count('QueueOrganizationGovernanceOperation') === 3")
    assert page.calls("QueueOrganizationGovernanceOperation")[2] == [{
        "kind": "member_remove", "organizationId": ORG_A, "targetPublicId": "KQ00000007"}]
    # An invitee that is neither a KQ number nor an address is refused on the page; an address is
    # sent in lower case with an expiry a week ahead in whole seconds.
    page.wait("document.querySelector('.org-invite')")
    page.eval("(() => { const f = document.querySelector('.org-invite'); f.invitee.value = '张三'; f.requestSubmit(); return true; })()")
    page.wait("document.querySelector('.org-invite .form-error').textContent !== ''")
    assert page.eval("window.__count('QueueOrganizationGovernanceOperation')") == 3
    page.eval("""(() => { const f = document.querySelector('.org-invite'); f.invitee.value = ' Zhang.San@Example.COM ';
        f.role.value = 'org_admin'; f.requestSubmit(); return true; })()""")
    page.wait("window.__count('QueueOrganizationGovernanceOperation') === 4")
    invite = page.calls("QueueOrganizationGovernanceOperation")[3][0]
    days = page.eval("(Date.parse(%s) - Date.now()) / 86400000" % json.dumps(invite["expiresAt"]))
    assert 6.99 < days <= 7, invite
    assert invite["expiresAt"].endswith("Z") and "." not in invite["expiresAt"], invite
    assert dict(invite, expiresAt="") == {"kind": "invitation_create", "organizationId": ORG_A,
                                          "invitee": "zhang.san@example.com", "role": "org_admin", "expiresAt": ""}
    # The queue's own actions: requeue a conflicted change, give up the waiting one after confirming.
    page.wait("window.__count('ListOrganizations') === 5")
    page.click_text(".org-queue button", "重新校验并发送")
    page.wait("window.__count('RequeueOrganizationGovernanceOperationAfterRevalidation') === 1")
    assert page.calls("RequeueOrganizationGovernanceOperationAfterRevalidation") == [[{"operationId": "org-gov-op-%032x" % 1}]]
    page.wait("window.__count('ListOrganizations') === 6")
    page.eval("document.querySelectorAll('.org-queue .org-op')[1].querySelector('.org-confirm').click(); true")
    page.click_text(".org-queue button", "确认放弃")
    page.wait("window.__count('DiscardOrganizationGovernanceOperation') === 1")
    assert page.calls("DiscardOrganizationGovernanceOperation") == [[{"operationId": "org-gov-op-%032x" % 3}]]
    page.assert_quiet()
    page.close()


@case
def organisation_failures_are_told_where_they_happen_and_the_rest_still_shows():
    rows = [
        # (a failing reply, the section that says so, what it says)
        ({"ListOrganizations": {"__error": "无法连接组织服务"}}, ".org-list", "操作失败：无法连接组织服务"),
        ({"ListMyOrganizationInvitations": {"__error": "组织服务回执不符合安全合同"}}, ".org-invitations",
         "操作失败：组织服务回执不符合安全合同"),
        ({"ListOrganizationNotifications": {"__error": "组织数据请求超时"}}, ".org-notifications", "操作失败：组织数据请求超时"),
        ({"GetOrganizationGovernanceSnapshot": {"__error": "组织数据访问需要重新登录"}}, ".org-queue",
         "操作失败：组织数据访问需要重新登录"),
        ({"ProcessNextOrganizationGovernanceOperation": {"__error": "组织服务暂不可用"}}, ".org-queue", "操作失败：组织服务暂不可用"),
    ]
    for replies, where, said in rows:
        page = open_orgs(dict(ORG_REPLIES, **replies))
        page.wait("document.querySelector('%s .form-error')" % where)
        assert page.eval("document.querySelector('%s .form-error').textContent" % where) == said, said
        # The other sections still show.
        assert page.eval("document.querySelectorAll('.org-page .form-error').length") == 1, said
        page.assert_quiet()
        page.close()
    # Refused reads of one organisation and a refused change.
    page = open_orgs(dict(ORG_REPLIES, ListOrganizationMembers={"__error": "当前账号无权访问该组织数据"},
                          GetOrganizationDashboard={"__error": "组织不存在或无访问权限"},
                          QueueOrganizationGovernanceOperation={"__error": "组织不存在或无访问权限"}))
    page.click_text(".org-open", "天津分所")
    page.wait("document.querySelectorAll('.org-detail .form-error').length === 2")
    text = page.eval("document.querySelector('.org-detail').innerText")
    assert "操作失败：当前账号无权访问该组织数据" in text and "操作失败：组织不存在或无访问权限" in text, text
    page.click_text(".org-invitation button", "拒绝")
    page.wait("document.querySelector('.org-queue .form-error')")
    assert page.eval("document.querySelector('.org-queue .form-error').textContent") == "操作失败：组织不存在或无访问权限"
    page.assert_quiet()
    page.close()
    # A program that always has more to send is asked a bounded number of times.
    page = open_orgs(dict(ORG_REPLIES, ProcessNextOrganizationGovernanceOperation=True))
    page.wait("window.__count('ProcessNextOrganizationGovernanceOperation') === 20")
    page.settle()
    assert page.eval("window.__count('ProcessNextOrganizationGovernanceOperation')") == 20
    page.close()
    # Nothing anywhere: each section says so.
    page = open_orgs(dict(ORG_REPLIES, ListOrganizations={"items": [], "asOf": AS_OF},
                          ListMyOrganizationInvitations={"items": []},
                          ListOrganizationNotifications={"items": [], "nextCursor": None},
                          GetOrganizationGovernanceSnapshot={"accountScope": "acct_" + "0" * 64, "revision": 1,
                                                             "operations": []}))
    text = org_text(page)
    for shown in ("还没有加入任何组织。", "没有收到组织邀请。", "还没有组织通知。", "没有待发送的组织操作。"):
        assert shown in text, (shown, text)
    page.screenshot("organisations-empty-1024x700.png")
    page.assert_quiet()
    page.close()



SYNC_SNAPSHOT = {"accountScope": "https://auth.halvane.com|user:42", "cursor": 3, "status": "synced", "notifications": [],
                 "unpresented": [], "legacyUnclaimedBindingCount": 0, "pendingOperationCount": 0, "conflictCount": 0,
                 "retryWaitCount": 0, "authRequiredCount": 0, "permanentErrorCount": 0, "pausedOperationCount": 0,
                 "pausedConflictCount": 0, "droppedNotificationCount": 0, "droppedReceiptCount": 0,
                 "unavailableBindings": [], "generatedAt": NOW}
OPEN_TASKS = {"tasks": [
    {"workspaceRoot": ROOT, "projectLabel": "合同纠纷" + XSS, "task": dict(LOCAL_TASK, priority="urgent",
                                                                            plannedAt="2027-01-05T02:00:00Z")},
    {"workspaceRoot": ROOT, "projectLabel": "合同纠纷", "task": dict(SHARED_TASK, accountScope=BINDING["accountScope"])}],
    "unavailableCaseCount": 2, "generatedAt": NOW}


@case
def the_collaboration_page_lists_every_cases_open_tasks():
    rows = [(OPEN_TASKS, ("整理证据目录", "紧急", "合同纠纷" + XSS, "进行中", "计划 2027-01-05 10:00", "起草答辩状",
                          "协作事项", "2 个案件的事项暂时无法读取"), 2),
            ({"tasks": [], "unavailableCaseCount": 0, "generatedAt": NOW}, ("没有未完成的事项。",), 0),
            ({"__error": "本机案件当前不可用"}, ("操作失败：本机案件当前不可用",), 0)]
    for reply, shown, listed in rows:
        page = signed_in_page(dict(SIGNED_IN, GetCollaborationSyncSnapshot=SYNC_SNAPSHOT, ListLocalPendingCaseTasks=reply))
        page.click_text(".sidebar-tools button", "协作")
        page.wait("document.querySelector('.collab-page h3')")
        text = page.eval("document.querySelector('.collab-page').innerText")
        for part in shown:
            assert part in text, (part, text)
        assert "urgent" not in text and "in_progress" not in text and "T02:00" not in text, text
        assert page.eval("document.querySelectorAll('.open-task').length") == listed
        if listed:
            page.eval("document.querySelector('.open-tasks').scrollIntoView(); true")
            page.screenshot("open-tasks-1024x700.png")
        page.assert_quiet()
        page.close()



INVITATION = {"invitationId": "invite-" + "a" * 32, "caseId": REMOTE, "caseAlias": "借款纠纷协作", "role": "member",
              "revision": 1, "caseRevision": 3, "accessRevision": 1, "invitedBy": {"id": 42, "name": "张律师"},
              "expiresAt": "2027-01-10T00:00:00Z"}


def join_page(**replies):
    """The case page of an unbound case, the service listing one invitation (the page's fetch)."""
    page = signed_in_page(dict(CASE_PAGE, ResolveCollaborationCaseBindingForWorkspace={"found": False},
                               ListCollaborationCaseBindings={"bindings": []}, **replies))
    page.eval("""window.fetch = async (url) => new Response(JSON.stringify(String(url).endsWith('/invitations')
        ? {items: [%s]} : {items: []}), {status: 200, headers: {'Content-Type': 'application/json'}}); true"""
              % json.dumps(INVITATION))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-collab .collab-join')")
    case_section(page, "collaboration")
    page.click_text(".case-collab button", "加入受邀的协作案件")
    page.wait("document.querySelector('.collab-join-row button[type=submit]')")
    page.click_text(".collab-join-row button", "接受邀请并绑定")
    return page


@case
def joining_queues_the_answer_first_and_never_binds_silently():
    # The queue refuses the answer: nothing is bound and the row says why.
    page = join_page(QueueCollaborationControlOperation={"__error": "这份邀请缺少协作服务的案件或访问版本，无法接受；请邀请人重新发出邀请"})
    page.wait("document.querySelector('.collab-join-row .form-error').textContent")
    assert "请邀请人重新发出邀请" in page.eval("document.querySelector('.collab-join-row .form-error').textContent")
    assert page.eval("window.__count('BindCollaborationCase')") == 0
    assert not page.eval("document.querySelector('.collab-join-row button[type=submit]').disabled")
    page.screenshot("collab-join-refused-1024x700.png")
    page.close()
    # The bind is refused after the answer was queued: the answer is withdrawn, the reason shown.
    page = join_page(QueueCollaborationControlOperation={"operationId": "sync-op-" + "7" * 32, "state": "pending"},
                     BindCollaborationCase={"__error": "该本机案件已绑定其他协作案件"}, DiscardCollaborationControlOperation=None)
    page.wait("window.__count('DiscardCollaborationControlOperation') === 1")
    assert page.calls("DiscardCollaborationControlOperation") == [[{"operationId": "sync-op-" + "7" * 32}]]
    queued = page.calls("QueueCollaborationControlOperation")[0][0]
    assert queued["kind"] == "invitation_respond" and queued["expectedAccessRevision"] == 1, queued
    page.wait("document.querySelector('.collab-join-row .form-error').textContent.includes('该本机案件已绑定其他协作案件')")
    page.close()

@case
def a_new_shared_task_names_its_assignee_and_reviewer():
    tasks = {"version": 1, "revision": 4, "workspaceRoot": ROOT, "path": ROOT + "/x", "events": [],
             "generatedAt": NOW, "tasks": [SHARED_TASK]}
    page = signed_in_page(dict(CASE_PAGE, ListOrganizations=ORGS, ListOrganizationMembers=MEMBERS,
                               SaveCaseTask=dict(tasks, revision=5), GetCollaborationComments=THREAD))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    case_section(page, "tasks")
    page.eval("document.querySelector('.task-details').open = true; true")
    # The people appear once the case's binding is read: the lawyer herself and her colleagues.
    page.wait("!document.querySelector('.task-people').hidden && document.querySelectorAll('.task-reviewer option').length === 4")
    names = page.eval("[...document.querySelectorAll('.task-reviewer option')].map((o) => o.textContent)")
    assert names == ["未指定", "我本人", "周主任", "王律师" + XSS], names
    page.eval("""(() => { const f = document.querySelector('form.task-add');
        f.querySelector('input').value = '起草代理词'; f.querySelector('.task-description').value = '按二审要点';
        f.querySelector('.task-planned').value = '2027-01-08';
        f.querySelector('.task-assignee').value = '42'; f.querySelector('.task-reviewer').value = '7';
        return true; })()""")
    page.screenshot("task-people-1024x700.png")
    page.eval("document.querySelector('form.task-add').requestSubmit(); true")
    page.wait("window.__count('SaveCaseTask') === 1")
    sent = page.calls("SaveCaseTask")[0][0]
    assert sent["assigneeId"] == 42 and sent["reviewerId"] == 7, sent
    assert sent["task"]["description"] == "按二审要点" and sent["task"]["plannedAt"] == "2027-01-08T01:00:00.000Z", sent
    assert sent["task"]["reviewerName"] == "王律师" + XSS and sent["task"]["assigneeName"] == "", sent
    assert not page.eval("window.__pwned")
    page.close()

def open_task_edit(shared):
    """The case page of a case whose one task is `shared`, its edit form opened."""
    tasks = {"version": 1, "revision": 4, "workspaceRoot": ROOT, "path": ROOT + "/x", "events": [],
             "generatedAt": NOW, "tasks": [shared]}
    page = signed_in_page(dict(CASE_PAGE, GetCaseTasks=tasks, ListOrganizations=ORGS, ListOrganizationMembers=MEMBERS,
                               SaveCaseTask=dict(tasks, revision=5), GetCollaborationComments=THREAD))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    case_section(page, "tasks")
    page.wait("document.querySelector('.case-tasks .task-edit')")
    page.eval("document.querySelector('.case-tasks .task-edit').click(); true")
    return page

@case
def a_shared_task_is_edited_in_place_with_its_people():
    shared = dict(SHARED_TASK, description="初稿", plannedAt="2027-01-06T01:00:00Z", remoteAssigneeId=42,
                  outcomePath="成果/答辩状.docx")
    page = open_task_edit(shared)
    # The form holds the task as it is, its assignee picked once the colleagues are read.
    page.wait("document.querySelector('.task-edit-form .task-assignee').value === '42'")
    assert page.eval("document.querySelector('.task-edit-form .task-description').value") == "初稿"
    assert page.eval("document.querySelector('.task-edit-form .task-planned').value") == "2027-01-06"
    page.eval("""(() => { const f = document.querySelector('.task-edit-form');
        f.querySelector('.task-edit-title').value = '起草答辩状（二稿）';
        f.querySelector('.task-description').value = '按庭前会议意见修改';
        f.querySelector('.task-reviewer').value = '7'; return true; })()""")
    page.screenshot("task-edit-1024x700.png")
    page.eval("document.querySelector('.task-edit-form').requestSubmit(); true")
    page.wait("window.__count('SaveCaseTask') === 1")
    sent = page.calls("SaveCaseTask")[0][0]
    assert sent["assigneeId"] == 42 and sent["reviewerId"] == 7 and sent["expectedRevision"] == 4, sent
    task = sent["task"]
    assert task["id"] == TASK and task["title"] == "起草答辩状（二稿）" and task["status"] == "pending", task
    assert task["description"] == "按庭前会议意见修改" and task["plannedAt"] == "2027-01-06T01:00:00Z", task
    assert task["outcomePath"] == "成果/答辩状.docx" and task["reviewerName"] == "王律师" + XSS, task
    assert not page.eval("window.__pwned")
    page.close()

@case
def an_edit_clears_a_person_set_to_nobody_and_keeps_one_from_outside_her_firm():
    shared = dict(SHARED_TASK, remoteAssigneeId=7, assigneeName="王律师", remoteReviewerId=99, reviewerName="外所刘律师" + XSS)
    page = open_task_edit(shared)
    page.wait("document.querySelector('.task-edit-form .task-assignee').value === '7'")
    # The reviewer from another firm is not among her colleagues: offered under the task's name.
    assert page.eval("document.querySelector('.task-edit-form .task-reviewer').value") == "99"
    assert page.eval("document.querySelector('.task-edit-form .task-reviewer').selectedOptions[0].textContent") == "外所刘律师" + XSS
    page.eval("document.querySelector('.task-edit-form .task-assignee').value = ''; true")
    page.eval("document.querySelector('.task-edit-form').requestSubmit(); true")
    page.wait("window.__count('SaveCaseTask') === 1")
    sent = page.calls("SaveCaseTask")[0][0]
    assert sent["assigneeId"] == 0 and sent["task"]["assigneeName"] == "", sent
    assert sent["reviewerId"] == 99 and sent["task"]["reviewerName"] == "外所刘律师" + XSS, sent
    assert not page.eval("window.__pwned")
    page.close()

ASIDE_OP = "sync-op-" + "5" * 32
ASIDE_TASK = dict(SHARED_TASK, status="in_progress", syncState="permanent_error", syncOperations=[
    {"operationId": ASIDE_OP, "idempotencyKey": ASIDE_OP, "kind": "status", "remoteCaseId": REMOTE, "remoteTaskId": TASK,
     "expectedRevision": 3, "protocolVersion": 2, "expectedAccessRevision": 3, "targetStatus": "in_progress",
     "state": "permanent_error", "lastErrorCode": "access_revalidation_required",
     "lastError": "本案协作权限已变化，该状态变更未发送；请重新确认后再改", "createdAt": NOW}])
ASIDE_SAVE = {"operationId": "sync-op-" + "6" * 32, "kind": "task_save", "caseId": REMOTE, "taskId": LOCAL_TASK["id"],
              "title": "整理证据目录", "state": "permanent_error", "lastErrorCode": "access_revalidation_required",
              "lastError": "协作访问版本已变化，操作未开始", "createdAt": NOW}
# Waiting operations that were not set aside are not offered.
WAITING_SAVE = dict(ASIDE_SAVE, operationId="sync-op-" + "8" * 32, state="pending", lastErrorCode="", title="别的事项")


@case
def an_operation_set_aside_by_changed_access_is_resent_or_given_up():
    tasks = {"version": 1, "revision": 4, "workspaceRoot": ROOT, "path": ROOT + "/x", "events": [],
             "generatedAt": NOW, "tasks": [LOCAL_TASK, ASIDE_TASK]}
    page = open_case(dict(CASE_PAGE, GetCaseTasks=tasks,
                          ListCollaborationCaseControlOperations=[ASIDE_SAVE, WAITING_SAVE],
                          ResendCollaborationSyncOperation=tasks, DiscardCollaborationControlOperation=None))
    page.wait("document.querySelectorAll('.collab-aside-item').length === 2")
    text = page.eval("document.querySelector('.collab-aside').innerText")
    for shown in ("因协作权限变化而搁置的操作", "将事项“起草答辩状", "改为“进行中”", "共享事项“整理证据目录”", "重新发送", "放弃"):
        assert shown in text, (shown, text)
    assert "别的事项" not in text and "access_revalidation" not in text and "in_progress" not in text, text
    assert not page.eval("window.__pwned")
    page.eval("document.querySelector('.collab-aside').scrollIntoView(); true")
    page.screenshot("collab-set-aside-1024x700.png")
    page.eval("document.querySelectorAll('.collab-aside-resend')[0].click(); true")
    page.wait("window.__count('ResendCollaborationSyncOperation') === 1")
    assert page.calls("ResendCollaborationSyncOperation") == [[{"workspaceRoot": ROOT, "taskId": TASK, "operationId": ASIDE_OP}]]
    page.wait("document.querySelectorAll('.collab-aside-discard').length === 2")
    page.eval("document.querySelectorAll('.collab-aside-discard')[1].click(); true")
    page.wait("window.__count('DiscardCollaborationControlOperation') === 1")
    assert page.calls("DiscardCollaborationControlOperation") == [[{"operationId": ASIDE_SAVE["operationId"]}]]
    page.assert_quiet()
    page.close()
    # The program refuses (the case paused meanwhile): the row says why and its buttons work again.
    page = open_case(dict(CASE_PAGE, GetCaseTasks=tasks, ListCollaborationCaseControlOperations=[],
                          ResendCollaborationSyncOperation={"__error": "本案协作已暂停或权限尚未重新确认，请恢复同步后再重新发送"}))
    page.wait("document.querySelectorAll('.collab-aside-item').length === 1")
    page.eval("document.querySelector('.collab-aside-resend').click(); true")
    page.wait("document.querySelector('.collab-aside-item .form-error').textContent.includes('请恢复同步后再重新发送')")
    assert not page.eval("document.querySelector('.collab-aside-resend').disabled")
    page.close()

REFUSED_OP = "sync-op-" + "9" * 32
REFUSED_TASK = dict(SHARED_TASK, status="pending_review", syncState="permanent_error", syncOperations=[
    {"operationId": REFUSED_OP, "idempotencyKey": REFUSED_OP, "kind": "status", "remoteCaseId": REMOTE,
     "remoteTaskId": TASK, "expectedRevision": 3, "protocolVersion": 2, "expectedAccessRevision": 3,
     "targetStatus": "pending_review", "state": "permanent_error", "lastErrorCode": "permission_denied",
     "lastError": "协作服务拒绝了该操作：权限不足", "createdAt": NOW}])


@case
def a_move_the_service_refuses_is_said_in_words_and_can_be_given_up():
    tasks = {"version": 1, "revision": 4, "workspaceRoot": ROOT, "path": ROOT + "/x", "events": [],
             "generatedAt": NOW, "tasks": [REFUSED_TASK]}
    page = open_case(dict(CASE_PAGE, GetCaseTasks=tasks, ListCollaborationCaseControlOperations=[],
                          DiscardCollaborationSyncOperation=tasks))
    page.wait("document.querySelectorAll('.collab-refused-item').length === 1")
    text = page.eval("document.querySelector('.collab-refused').innerText")
    for shown in ("协作服务未接受的操作", "“起草答辩状", "改为“待审核”未被协作服务接受：协作服务拒绝了该操作：权限不足", "放弃"):
        assert shown in text, (shown, text)
    assert "重新发送" not in text and "permission_denied" not in text and "pending_review" not in text, text
    assert not page.eval("document.querySelector('.collab-aside')"), "nothing was set aside by changed access"
    page.eval("document.querySelector('.collab-refused').scrollIntoView(); true")
    page.screenshot("collab-refused-move-1024x700.png")
    page.eval("document.querySelector('.collab-refused .collab-aside-discard').click(); true")
    page.wait("window.__count('DiscardCollaborationSyncOperation') === 1")
    assert page.calls("DiscardCollaborationSyncOperation") == [[{"workspaceRoot": ROOT, "taskId": TASK, "operationId": REFUSED_OP}]]
    # The task offers only the moves the program allows from 待审核, beside where it stands.
    case_section(page, "tasks")
    offered = page.eval("[...document.querySelector('.case-tasks .task select').options].map((o) => o.value)")
    assert offered == ["pending_review", "changes_requested", "ready_handoff", "completed"], offered
    page.assert_quiet()
    page.close()

@case
def unbinding_says_what_stays_and_what_is_given_up_and_asks_first():
    page = open_case(dict(CASE_PAGE, ListCollaborationCaseControlOperations=[ASIDE_SAVE, WAITING_SAVE],
                          UnbindCollaborationCase={"discardedOperationCount": 2}))
    page.click_text(".case-collab button", "解除关联")
    page.wait("document.querySelector('.dialog .confirm-text')")
    ask = page.eval("document.querySelector('.dialog .confirm-text').textContent")
    for shown in ("解除本案与协作案件“张三案”在本机的关联", "成员身份不受影响", "事项、批注和材料都保留", "还有 2 项协作操作尚未发送"):
        assert shown in ask, (shown, ask)
    page.screenshot("collab-unbind-ask-1024x700.png")
    # Cancelled: nothing happens.
    page.click_text(".dialog button", "取消")
    assert page.eval("window.__count('UnbindCollaborationCase')") == 0
    page.click_text(".case-collab button", "解除关联")
    page.wait("document.querySelector('.dialog .confirm-text')")
    page.click_text(".dialog button", "解除关联")
    page.wait("window.__count('UnbindCollaborationCase') === 1")
    assert page.calls("UnbindCollaborationCase") == [[{"remoteCaseId": REMOTE, "workspaceRoot": ROOT}]]
    page.wait("document.body.innerText.includes('已解除本案与协作案件“张三案”在本机的关联')")
    page.assert_quiet()
    page.close()
    # An operation on its way out: the lawyer is told to wait, nothing is asked or done.
    page = open_case(dict(CASE_PAGE, ListCollaborationCaseControlOperations=[dict(WAITING_SAVE, state="in_flight")]))
    page.click_text(".case-collab button", "解除关联")
    page.wait("document.body.innerText.includes('请等它完成后再解除关联')")
    assert not page.eval("document.querySelector('.dialog')")
    assert page.eval("window.__count('UnbindCollaborationCase')") == 0
    page.close()


run()
