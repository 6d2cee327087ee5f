"""The case page's collaboration members, requests and refusals, in headless Chromium against the
scripted bridge and a scripted collaboration service (the page's fetch): who may remove, leave or
hand the case or a task over, what is queued for each, a refused invitation in words, a declined one, a
removed lawyer's case and a comment past the limit. Started as FILE CHROMIUM DIST OUT."""
import json

from page_cases import XSS, case, case_section, run, signed_in_page
from page_fixtures import SIGNED_IN

ROOT = "/cases/合同纠纷"
REMOTE = "case-" + "c" * 32
TASK = "task-" + "1" * 32
NOW = "2026-12-27T17:00:00Z"
TRANSFER = "transfer-" + "e" * 32


def binding(role, **extra):
    return dict({"accountScope": "https://auth.halvane.com|user:42", "remoteCaseId": REMOTE, "remoteAlias": "张三案",
                 "workspaceRoot": ROOT, "localCaseId": "case-" + "d" * 32, "projectLabel": "合同纠纷", "boundAt": NOW,
                 "updatedAt": NOW, "protocolVersion": 2, "caseRevision": 5, "accessRevision": 4, "role": role,
                 "membershipStatus": "active", "pauseReason": "none"}, **extra)


SHARED_TASK = {"id": TASK, "title": "起草答辩状", "status": "pending", "priority": "normal", "source": "remote",
               "remoteCaseId": REMOTE, "remoteTaskId": TASK, "remoteRevision": 3, "syncState": "synced"}
TASKS = {"version": 1, "revision": 4, "workspaceRoot": ROOT, "path": ROOT + "/x", "events": [], "generatedAt": NOW,
         "tasks": [SHARED_TASK]}
MEMBERS = {"items": [
    {"userId": 42, "name": "张律师", "role": "owner", "membershipStatus": "active", "revision": 1},
    {"userId": 7, "name": "王律师" + XSS, "role": "member", "membershipStatus": "active", "revision": 2}]}


def snapshot(notifications=()):
    return {"accountScope": "https://auth.halvane.com|user:42", "cursor": 3, "status": "synced",
            "notifications": list(notifications), "unpresented": [], "legacyUnclaimedBindingCount": 0,
            "pendingOperationCount": 0, "conflictCount": 0, "retryWaitCount": 0, "authRequiredCount": 0,
            "permanentErrorCount": 0, "pausedOperationCount": 0, "pausedConflictCount": 0, "generatedAt": NOW}


def case_page(b, service=None, ready=".case-collab .collab-binding", **replies):
    """The case page on its collaboration section; the service answers `service` by path ending."""
    page = signed_in_page(dict(dict(
        SIGNED_IN, ResumeCollaborationSyncAfterLogin={"__delayMs": 10 ** 7, "value": None},
        GetCaseProfile={"version": 1, "caseId": "case-" + "d" * 32, "displayLabel": "合同纠纷", "workspaceRoot": ROOT,
                        "createdAt": NOW, "updatedAt": NOW,
                        "collaboration": {"enabled": True, "alias": "张三案", "shareTaskDescription": False,
                                          "shareOutcomePath": False}},
        GetCaseTasks=TASKS, ResolveCollaborationCaseBindingForWorkspace={"found": True, "binding": b},
        ListCollaborationCaseBindings={"bindings": [b], "legacyUnclaimedCount": 0, "generatedAt": NOW},
        ListCollaborationSyncConflicts={"conflicts": [], "unavailableCaseCount": 0, "unavailableCases": [],
                                        "generatedAt": NOW},
        GetCaseDomainSnapshot={"version": 1, "revision": 2, "path": ROOT + "/x", "matter": {}, "documents": [],
                               "parties": [], "entities": [], "analyses": []},
        GetCaseActivityTimeline={"records": [], "coverage": [], "truncated": False, "generatedAt": NOW,
                                 "unavailableSources": []},
        GetLegalSchedule={"version": 1, "revision": 1, "workspaceRoot": ROOT, "path": ROOT + "/x", "eventCount": 0,
                          "generatedAt": NOW, "deadlines": [], "alerts": []},
        ListLegalWorkflowPresets=[], FetchNextCollaborationComment=False,
        GetCollaborationComments={"version": 1, "revision": 1, "workspaceRoot": ROOT, "remoteCaseId": REMOTE,
                                  "accessRevision": 4, "comments": [], "operations": [], "generatedAt": NOW},
        GetCollaborationSyncSnapshot=snapshot(), ListCollaborationCaseControlOperations=[],
        QueueCollaborationControlOperation={"operationId": "sync-op-" + "7" * 32, "state": "pending"}), **replies))
    answers = dict({"/members": MEMBERS, "/owner-transfers": {"items": []}}, **(service or {}))
    page.eval("""window.fetch = async (url) => {
        const path = new URL(String(url)).pathname, answers = %s;
        const key = Object.keys(answers).find((k) => path.endsWith(k));
        return new Response(JSON.stringify(key ? answers[key] : {items: []}),
          {status: 200, headers: {'Content-Type': 'application/json'}}); }; true""" % json.dumps(answers))
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector(%s)" % json.dumps(ready))
    case_section(page, "collaboration")
    return page


def confirm(page):
    page.wait("document.querySelector('.dialog .primary.danger')")
    page.eval("document.querySelector('.dialog .primary.danger').click(); true")


def queued(page, n):
    page.wait("window.__count('QueueCollaborationControlOperation') >= %d" % n)
    return page.calls("QueueCollaborationControlOperation")[n - 1][0]


@case
def the_owner_removes_a_member_or_asks_her_to_take_the_case_over():
    page = case_page(binding("owner"))
    page.wait("document.querySelectorAll('.collab-member').length === 2")
    text = page.eval("document.querySelector('.collab-members').innerText")
    for shown in ("协作成员", "张律师（您）", "负责人", "王律师", "成员", "移出", "请其接任负责人"):
        assert shown in text, (shown, text)
    assert "退出本案协作" not in text, "the owner cannot leave"
    assert not page.eval("window.__pwned")
    page.eval("document.querySelector('.collab-members').scrollIntoView(); true")
    page.screenshot("collab-members-owner-1024x700.png")
    page.click_text(".collab-member button", "移出")
    confirm(page)
    assert queued(page, 1) == {"kind": "member_remove", "caseId": REMOTE, "userId": 7, "expectedRevision": 2}
    page.wait("document.querySelector('.collab-member .collab-transfer')")
    page.click_text(".collab-member button", "请其接任负责人")
    confirm(page)
    ask = queued(page, 2)
    assert {k: ask[k] for k in ("kind", "caseId", "toUserId")} == {"kind": "owner_transfer_create", "caseId": REMOTE,
                                                                   "toUserId": 7}, ask
    # Seven whole days: the request runs out at the lawyer's midnight, seven days after today's.
    days = page.eval("""(() => { const end = new Date(%s), now = new Date();
        const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
        return [end.getHours(), end.getMinutes(), Math.round((end - today) / 86400000)]; })()""" % json.dumps(ask["expiresAt"]))
    assert days == [0, 0, 8], days
    # Any member hands a shared task to another, with a note for her.
    page.wait("document.querySelector('.collab-handoff-form')")
    page.eval("""(() => { document.querySelector('.collab-handoff-note').value = '请接手，卷宗在第三册';
        document.querySelector('.collab-handoff-form').requestSubmit(); return true; })()""")
    assert queued(page, 3) == {"kind": "handoff_start", "caseId": REMOTE, "taskId": TASK, "toUserId": 7,
                               "note": "请接手，卷宗在第三册", "expectedRevision": 3}
    page.assert_quiet()
    page.close()


@case
def a_member_leaves_and_answers_a_transfer_and_a_handoff_asked_of_her():
    transfer = {"transferId": TRANSFER, "caseId": REMOTE, "caseAlias": "张三案", "fromUser": {"id": 9, "name": "周律师"},
                "toUser": {"id": 42, "name": "张律师"}, "revision": 3, "caseRevision": 5, "expiresAt": "2027-01-03T16:00:00Z"}
    handoff = {"id": "notice-8", "deliverySeq": 8, "kind": "handoff_requested", "caseId": REMOTE, "taskId": TASK,
               "actorId": 9, "actorName": "周律师", "payload": {"handoffId": "handoff-abc", "title": "起草答辩状", "revision": 3},
               "createdAt": NOW, "readAt": ""}
    page = case_page(binding("member"), service={"/owner-transfers": {"items": [transfer]}},
                     GetCollaborationSyncSnapshot=snapshot([handoff]))
    page.wait("document.querySelectorAll('.collab-request').length === 2")
    text = page.eval("document.querySelector('.collab-members').innerText")
    for shown in ("周律师 请您接任本案负责人", "周律师 请您接手事项“起草答辩状”", "退出本案协作"):
        assert shown in text, (shown, text)
    assert "移出" not in text, "a member removes no one"
    page.click_text(".collab-request button", "接受")
    assert queued(page, 1) == {"kind": "owner_transfer_respond", "caseId": REMOTE, "transferId": TRANSFER,
                               "expectedRevision": 3, "decision": "accepted"}
    page.wait("document.querySelector('.collab-handoff-decline')")
    page.eval("document.querySelector('.collab-handoff-decline').click(); true")
    assert queued(page, 2) == {"kind": "handoff_response", "caseId": REMOTE, "handoffId": "handoff-abc", "decision": "rejected",
                               "expectedRevision": 3, "notificationId": "notice-8"}
    page.wait("document.querySelector('.collab-leave')")
    page.eval("document.querySelector('.collab-leave').click(); true")
    confirm(page)
    assert queued(page, 3) == {"kind": "member_leave", "caseId": REMOTE, "expectedRevision": 1}
    page.close()


@case
def a_refused_invitation_says_the_services_reason_and_is_given_up():
    refused = {"operationId": "sync-op-" + "5" * 32, "idempotencyKey": "sync-op-" + "5" * 32, "kind": "invitation_create",
               "caseId": REMOTE, "userId": 7, "role": "member", "state": "permanent_error", "lastErrorCode": "invalid_expiry",
               "lastError": "协作服务拒绝了该操作：邀请有效期须为 1 至 31 天", "createdAt": NOW}
    page = case_page(binding("owner"), ListCollaborationCaseControlOperations=[refused],
                     DiscardCollaborationControlOperation=None)
    page.wait("document.querySelectorAll('.collab-refused-item').length === 1")
    text = page.eval("document.querySelector('.collab-refused').innerText")
    assert "发出邀请未被协作服务接受：协作服务拒绝了该操作：邀请有效期须为 1 至 31 天" in text, text
    assert "invalid_expiry" not in text, text
    page.eval("document.querySelector('.collab-refused .collab-aside-discard').click(); true")
    page.wait("window.__count('DiscardCollaborationControlOperation') === 1")
    page.close()


@case
def a_removed_lawyers_case_says_who_ended_her_access_and_takes_a_new_invitation():
    removal = {"id": "notice-9", "deliverySeq": 9, "kind": "access_ended", "caseId": REMOTE, "actorId": 42,
               "actorName": "周律师", "payload": {"reason": "access_ended"}, "createdAt": "2026-12-27T08:30:00Z", "readAt": ""}
    ended = binding("member", paused=True, pauseReason="access_ended", membershipStatus="removed", accessRevision=5)
    page = case_page(ended, GetCollaborationSyncSnapshot=snapshot([removal]))
    page.wait("document.querySelector('.collab-ended') && !document.querySelector('.collab-ended').hidden")
    text = page.eval("document.querySelector('.case-collab').innerText")
    for shown in ("周律师 已将您移出本案协作（2026-12-27 16:30）", "您对本案的协作权限已结束", "接受新的邀请"):
        assert shown in text, (shown, text)
    for hidden in ("部分操作需人工处理", "已同步", "暂停同步"):
        assert hidden not in text, (hidden, text)
    page.screenshot("collab-removed-1024x700.png")
    page.click_text(".case-collab button", "解除关联")
    page.wait("document.querySelector('.dialog .confirm-text')")
    ask = page.eval("document.querySelector('.dialog .confirm-text').innerText")
    assert "权限已经结束" in ask and "成员身份不受影响" not in ask, ask
    page.close()


@case
def an_invitation_is_declined_without_binding_the_case():
    invitation = {"invitationId": "invite-" + "a" * 32, "caseId": REMOTE, "caseAlias": "张三案", "role": "member", "revision": 2,
                  "caseRevision": 3, "accessRevision": 1, "invitedBy": {"id": 9, "name": "周律师"},
                  "expiresAt": "2027-01-10T00:00:00Z"}
    page = case_page(binding("member"), service={"/invitations": {"items": [invitation]}},
                     ready=".case-collab .collab-join", ResolveCollaborationCaseBindingForWorkspace={"found": False},
                     ListCollaborationCaseBindings={"bindings": []})
    page.click_text(".case-collab button", "加入受邀的协作案件")
    page.wait("document.querySelector('.collab-decline')")
    page.eval("document.querySelector('.collab-decline').click(); true")
    confirm(page)
    assert queued(page, 1) == {"kind": "invitation_respond", "caseId": REMOTE, "invitationId": invitation["invitationId"],
                               "decision": "rejected", "expectedRevision": 2, "expectedCaseRevision": 3,
                               "expectedAccessRevision": 1}
    page.wait("document.querySelector('.case-collab').innerText.includes('已拒绝该邀请')")
    assert page.eval("window.__count('BindCollaborationCase')") == 0
    page.close()


@case
def a_comment_past_the_limit_is_refused_in_words_before_it_leaves():
    page = case_page(binding("member"), QueueCollaborationComment={"version": 1, "revision": 2, "workspaceRoot": ROOT,
                                                                   "remoteCaseId": REMOTE, "accessRevision": 4,
                                                                   "comments": [], "operations": [], "generatedAt": NOW})
    page.wait("document.querySelector('.comment-input')")
    long_memo = "第一段：" + "违约" * 600
    page.eval("""(() => { const i = document.querySelector('.comment-input'); i.focus(); i.value = %s;
        i.dispatchEvent(new Event('input')); i.form.requestSubmit(); return true; })()""" % json.dumps(long_memo))
    page.wait("document.querySelector('.comment-form .form-error').textContent !== ''")
    said = page.eval("document.querySelector('.comment-form .form-error').textContent")
    assert said == "批注最多 1000 字，这条有 %d 字；请删减或分成几条后再发送" % len(long_memo), said
    assert page.eval("document.querySelector('.comment-input').value") == long_memo, "never cut"
    assert page.eval("window.__count('QueueCollaborationComment')") == 0
    page.screenshot("collab-comment-too-long-1024x700.png")
    memo = "甲" * 998 + "\n乙"
    page.eval("""(() => { const i = document.querySelector('.comment-input'); i.value = %s;
        i.dispatchEvent(new Event('input')); i.form.requestSubmit(); return true; })()""" % json.dumps(memo))
    page.wait("window.__count('QueueCollaborationComment') === 1")
    assert page.calls("QueueCollaborationComment")[0][0]["body"] == memo, "a memo of two lines leaves whole"
    page.close()


run()
