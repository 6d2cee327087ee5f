"""The red team's view across the program's answers: a read carries the policy's state
(controlStatus), a change answers with the stored view alone. The page keeps the last state read
and never writes a missing part of the view as text."""
import copy

from page_cases import XSS, case, run, signed_in_page
from page_fixtures import SIGNED_IN

ROOT = "/cases/合同纠纷"
HALTED_LINE = "红队政策或试点授权当前不可用，暂不能开始运行。"
MATERIAL = {"schemaVersion": "halvane-red-team-v1", "bundleId": "material-" + "a" * 55, "caseId": "case-1",
            "workspaceIdentity": "w-1", "createdAt": "2026-12-28T02:00:00Z", "redactionEnabled": True,
            "sources": [{"sourceId": "M001", "providerName": "借款合同" + XSS, "segments": []}], "exclusions": [],
            "sha256": "a" * 64}
LEGAL = {"schemaVersion": "halvane-red-team-v1", "bundleId": "legal-" + "b" * 58, "caseId": "case-1",
         "createdAt": "2026-12-28T02:05:00Z", "sha256": "b" * 64, "authorities": []}


def view(revision, **kw):
    v = {"version": 1, "revision": revision, "workspaceRoot": ROOT, "runs": [], "cards": [], "decisions": [],
         "actions": [], "clarifications": [], "generatedAt": "2026-12-28T03:00:00Z", "material": MATERIAL}
    v.update(copy.deepcopy(kw))
    return v


@case
def a_change_keeps_the_policy_state_read_last_and_shows_no_missing_part():
    cases = [  # the read's controlStatus → whether the halted line and the disabled start stay
        ({"available": False, "halted": True}, True),
        ({"available": True, "halted": True}, True),
        ({"available": True, "halted": False}, False),
    ]
    for status, halted in cases:
        replies = dict(SIGNED_IN)
        replies.update(GetCaseTasks={"version": 1, "revision": 1, "workspaceRoot": ROOT, "tasks": [], "events": []},
                       GetRedTeamWorkspace=view(1, controlStatus=status),
                       SaveRedTeamLegalAuthorities=view(2, legal=LEGAL))
        page = signed_in_page(replies, width=1000, height=700)
        page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
        page.wait("document.querySelector('.case-redteam button')")
        page.click_text(".case-redteam button", "展开红队演练")
        page.wait("document.querySelector('.rt-body h4')")
        page.click_text(".case-redteam button", "没有适用的法律来源，继续")
        page.wait("window.__count('SaveRedTeamLegalAuthorities') === 1 && "
                  "document.querySelector('.case-redteam').innerText.includes('法律依据包为空')")
        shown = page.eval("document.querySelector('.rt-body').innerText")
        assert "null" not in shown and "undefined" not in shown, (status, shown)
        assert (HALTED_LINE in shown) == halted, (status, shown)
        disabled = page.eval("document.querySelector('.rt-disclosure-form button[type=submit]').disabled")
        assert disabled == halted, (status, disabled)
        page.eval("document.querySelector('.rt-body').scrollIntoView(); true")
        page.screenshot("redteam-views-after-change-%s.png" % ("halted" if halted else "available"))
        page.assert_quiet()


run()
