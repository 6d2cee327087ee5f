"""The replies the case page reads when it opens, for a case with nothing in it, and opening it
from the tree; files of cases about one section of the case page add their own replies."""
from page_cases import case_section, signed_in_page
from page_fixtures import SIGNED_IN, TABS

ROOT = "/cases/合同纠纷"
CASE_PAGE = dict(SIGNED_IN,
                 GetCaseProfile={"version": 1, "caseId": "case-" + "a" * 32, "displayLabel": "合同纠纷（张三诉李四）",
                                 "workspaceRoot": ROOT},
                 GetCaseTasks={"version": 1, "revision": 1, "tasks": []},
                 GetCaseDomainSnapshot={"version": 1, "revision": 2, "matter": {}, "documents": [], "parties": [],
                                        "entities": [], "analyses": []},
                 ListCaseParties=[],
                 GetCaseActivityTimeline={"records": [], "coverage": [], "truncated": False, "unavailableSources": []},
                 OpenCaseMainConversation=TABS[0], ListCaseMaterialFailures=[],
                 InspectCaseMaterialImportRecovery={"pending": False}, MaterialOCRRuntimeStatus={"state": "ready"},
                 GetCaseRedactionSettings={"enabled": False, "revision": 0}, ListCaseRedactionDocuments=[],
                 ListUserDocumentTemplates=[], ListLegalWorkflowPresets=[],
                 ResolveCollaborationCaseBindingForWorkspace={"found": False},
                 ListCollaborationCaseBindings={"bindings": [], "legacyUnclaimedCount": 0},
                 GetLegalSchedule={"version": 1, "revision": 0, "deadlines": [], "alerts": []})


def open_case_page(replies, ready, section="overview"):
    """The signed-in page with the case page opened from the tree, once `ready` holds, showing
    `section`."""
    page = signed_in_page(replies)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait(ready)
    case_section(page, section)
    return page
