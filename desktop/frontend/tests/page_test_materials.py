"""The case page's materials and redaction as a lawyer meets them after an import went wrong: each
failure with its own reason and a retry only where one can help, a dismiss for the rest, an
interrupted copy cleared with one click, a scan's pages counted while it is read, the OCR card
while Debian's engine reads scans, and the default redaction of every material in one step,
against the scripted bridge.

usage: page_test_materials.py CHROMIUM DIST OUT
"""
from page_cases import case, case_section, run, signed_in_page
from page_fixtures import SIGNED_IN

ROOT = "/cases/合同纠纷"
LONG = "北京某某科技有限公司诉上海某某房地产开发有限公司房屋租赁合同纠纷一案证据" * 2
FAILURES = [
    {"id": "1" * 16, "fileName": "空白.txt", "status": "failed", "errorCode": "empty_material",
     "error": "材料解析失败：文件为空（0 字节）", "retryable": False},
    {"id": "2" * 16, "fileName": LONG + ".docx", "status": "failed", "errorCode": "format_mismatch",
     "error": "材料解析失败：文件内容是 PDF，与扩展名 .docx 不符，请改回正确的扩展名后重新导入", "retryable": False},
    {"id": "3" * 16, "fileName": "卷宗扫描件.pdf", "rawRelativePath": "案件材料/.import-quarantine/" + "a" * 64 + "-卷宗扫描件.pdf",
     "status": "failed", "errorCode": "ocr_timed_out", "retryable": True,
     "error": "OCR 处理超时：共 200 页，已识别 120 页，超过本文件 53 分钟的识别时限，可稍后重试"},
]
TXN = "txn-" + "c" * 32


def finding(id_, type_, label, original, redacted, selected=True, review=True):
    return {"id": id_, "type": type_, "typeLabel": label, "original": original, "redacted": redacted,
            "context": "……【" + original + "】……", "confidence": 0.8, "reviewRequired": review,
            "defaultSelected": selected}


def preview(doc, digest, findings):
    return {"documentId": doc, "fileName": doc, "previewHash": digest * 64, "policy": "external_client",
            "findings": findings, "typeCounts": {}, "reviewCount": 0, "sourceLength": 100, "truncated": False,
            "truncationLimit": 5000}


COMPLAINT = preview("起诉状.docx.md", "a", [
    finding("person_name-" + "1" * 12, "person_name", "姓名", "张三", "当事人甲"),
    finding("phone_number-" + "2" * 12, "phone_number", "电话号码", "13800138000", "138****8000", review=False)])
# The evidence names 张三 only in running text; the program ticks him there (the complaint labels
# him a party) and leaves the case number offered: the page applies what it ticks, nothing more.
EVIDENCE = preview(LONG + ".txt.md", "b", [
    finding("person_name-" + "3" * 12, "person_name", "姓名", "张三", "当事人甲"),
    finding("case_number-" + "4" * 12, "case_number", "案号", "（2023）京01民初123号", "[案号已脱敏]", selected=False)])
CASE = dict(SIGNED_IN,
            GetCaseProfile={"version": 1, "caseId": "case-" + "a" * 32, "displayLabel": "张三诉李四", "workspaceRoot": ROOT},
            GetCaseTasks={"version": 1, "revision": 1, "tasks": []},
            ListCaseParties=[],
            GetCaseDomainSnapshot={"version": 1, "revision": 1, "matter": {}, "documents": [], "parties": [], "entities": [],
                                   "analyses": []},
            GetCaseActivityTimeline={"records": [], "coverage": [], "truncated": False, "unavailableSources": []},
            ListCaseMaterialFailures=FAILURES,
            InspectCaseMaterialImportRecovery=[
                {"transactionId": TXN, "state": "staging", "sourceLabel": "聊天记录.txt", "recommendedAction": "rollback",
                 "message": "导入在复制文件时中断，没有留下任何材料，可清除后重新选择该文件"}],
            RecoverCaseMaterialImport={"transactionId": TXN, "outcome": "discarded", "message": "已清除中断的导入，请重新选择该文件"},
            DismissCaseMaterialFailure=True, RetryCaseMaterialFailure={"id": "3" * 16, "fileName": "卷宗扫描件.pdf",
                                                                       "status": "completed"},
            PickAndImportCaseMaterials={"__delayMs": 600, "value": [
                {"fileName": "起诉状.docx", "status": "completed",
                 "warnings": ["文档包含实体声明，均未展开，原文中的 &…; 引用保持原样，请人工复核"]}]},
            CancelCaseMaterialImport=True, CaseMaterialsPath="案件材料", RevealCasePath=None,
            MaterialOCRRuntimeStatus={"sourceReady": False, "pythonReady": False, "dependenciesReady": False,
                                      "modelsReady": False, "ocrReady": True, "installing": False, "systemEngine": True,
                                      "message": "可用：扫描件和图片由本机文字识别读取；专用识别环境可选装"},
            GetCaseRedactionSettings={"enabled": True, "policy": "external_client", "revision": 1},
            ListCaseRedactionDocuments=[{"id": "起诉状.docx.md", "fileName": "起诉状.docx.md", "size": 932,
                                         "modifiedAt": 1766973600000},
                                        {"id": LONG + ".txt.md", "fileName": LONG + ".txt.md", "size": 20480,
                                         "modifiedAt": 1766973500000}],
            PreviewCaseRedaction={"__sequence": [COMPLAINT, EVIDENCE]},
            ApplyCaseRedaction={"__sequence": [
                {"outputRelativePath": "案件材料/脱敏副本/起诉状.docx.redacted.md",
                 "reportRelativePath": "案件材料/脱敏副本/起诉状.docx.redacted.redaction.json", "appliedCount": 2,
                 "createdAt": "2026-12-29T10:05:00+08:00"},
                {"outputRelativePath": "案件材料/脱敏副本/证据.txt.redacted.md",
                 "reportRelativePath": "案件材料/脱敏副本/证据.txt.redacted.redaction.json", "appliedCount": 1,
                 "createdAt": "2026-12-29T10:05:01+08:00"}]},
            SearchCaseMaterials={"results": [], "skipped": [], "skippedCount": 0}, CancelCaseSearch=True,
            ListUserDocumentTemplates=[], ListLegalWorkflowPresets=[],
            GetLegalSchedule={"version": 1, "revision": 0, "deadlines": [], "alerts": []},
            ResolveCollaborationCaseBindingForWorkspace={"found": False},
            ListCollaborationCaseBindings={"bindings": [], "legacyUnclaimedCount": 0})


def case_page(replies=CASE):
    page = signed_in_page(replies)
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    case_section(page, "materials")
    page.wait("document.querySelector('.case-view .case-materials .material-failures li') && "
              "document.querySelector('.material-recovery:not([hidden]) button')")
    return page


def failure_rows(page):
    return page.eval("[...document.querySelectorAll('.material-failures li')].map(li => li.textContent)")


@case
def failures_say_why_and_offer_a_retry_only_where_it_can_help():
    page = case_page()
    rows = failure_rows(page)
    assert len(rows) == 3, rows
    assert rows[0].endswith("移除") and "文件为空（0 字节）" in rows[0] and "重试" not in rows[0], rows
    assert rows[1].endswith("移除") and "扩展名 .docx 不符" in rows[1] and "format_mismatch" not in rows[1], rows
    # A retryable entry can leave the list too.
    assert rows[2].endswith("重试 移除") and "共 200 页，已识别 120 页" in rows[2], rows
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.case-view').scrollWidth <= document.querySelector('.case-view').clientWidth + 1")
    page.eval("document.querySelector('.material-failures').scrollIntoView(); true")
    page.settle()
    page.screenshot("materials-reasons-600x500.png")
    page.click_text(".material-failures li:nth-child(1) button", "移除")
    page.wait("window.__count('DismissCaseMaterialFailure') === 1")
    assert page.calls("DismissCaseMaterialFailure") == [[ROOT, "1" * 16]]
    page.wait("window.__count('ListCaseMaterialFailures') === 2")
    page.click_text(".material-failures li:nth-child(3) button", "重试")
    page.wait("window.__count('RetryCaseMaterialFailure') === 1")
    assert page.calls("RetryCaseMaterialFailure") == [[ROOT, "3" * 16]]
    page.close()


CHANGED = dict(CASE["GetCaseDomainSnapshot"],
               documents=[{"id": "民事起诉状.docx", "fileName": "民事起诉状.docx", "documentType": "pleading",
                           "rawPath": "案件材料/原始材料/民事起诉状.docx"}],
               unavailable=[
                   {"fileName": "催告函.docx", "reason": "committed_artifact_unavailable", "kind": "renamed",
                    "renamedTo": "催告函（已送达）.docx", "message": "原件已在原始材料中改名为“催告函（已送达）.docx”"},
                   {"fileName": LONG + ".docx", "reason": "committed_artifact_unavailable", "kind": "missing",
                    "message": "原件已从原始材料中删除或移走"},
                   {"fileName": "备忘.txt", "reason": "incomplete_commit", "kind": "not_imported",
                    "message": "不是经“导入材料”加入的文件，尚未读取；如需加入本案，请用“导入材料”选择它"}])


@case
def a_material_changed_in_the_case_folder_is_said_as_what_it_is_and_mended_beside_the_others():
    replies = dict(CASE, GetCaseDomainSnapshot=CHANGED,
                   RelinkCaseMaterial={"fileName": "催告函（已送达）.docx", "message": "已将“催告函.docx”重新关联为“催告函（已送达）.docx”"},
                   RemoveCaseMaterial={"fileName": LONG + ".docx", "message": "已移除"})
    page = case_page(replies)
    page.wait("document.querySelectorAll('.material-changed').length === 3")
    listed = page.eval("document.querySelector('.case-documents').textContent")
    assert "民事起诉状.docx" in listed, listed
    rows = page.eval("[...document.querySelectorAll('.material-changed')].map(li => li.textContent)")
    assert "已改名" in rows[0] and "催告函（已送达）.docx" in rows[0] and rows[0].endswith("重新关联移除"), rows[0]
    assert "原件已删除" in rows[1] and rows[1].endswith("移除") and "重新关联" not in rows[1], rows[1]
    # A file no import placed is named, never offered for deletion.
    assert "未导入" in rows[2] and "移除" not in rows[2], rows[2]
    assert all("committed_artifact" not in r and "not_imported" not in r for r in rows), rows
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.case-view').scrollWidth <= document.querySelector('.case-view').clientWidth + 1")
    page.eval("document.querySelector('.material-changed-list').scrollIntoView(); true")
    page.settle()
    page.screenshot("materials-changed-600x500.png")
    page.size(1000, 700)
    reads = page.eval("window.__count('GetCaseDomainSnapshot')")
    page.click_text(".material-changed button", "重新关联")
    page.wait("window.__count('RelinkCaseMaterial') === 1")
    assert page.calls("RelinkCaseMaterial") == [[ROOT, "催告函.docx"]]
    page.wait("window.__count('GetCaseDomainSnapshot') > %d" % reads)
    # 移除 is asked first; cancelled, nothing is sent.
    page.click_text(".material-changed:nth-child(2) button", "移除")
    page.wait("document.querySelector('.confirm-text')")
    assert "原始材料文件夹中的文件不会被删除" in page.eval("document.querySelector('.confirm-text').textContent")
    page.click_text(".overlay:last-child .dialog button", "取消")
    page.wait("!document.querySelector('.confirm-text')")
    assert page.calls("RemoveCaseMaterial") == []
    page.click_text(".material-changed:nth-child(2) button", "移除")
    page.wait("document.querySelector('.confirm-text')")
    page.click_text(".overlay:last-child .dialog button", "移除")
    page.wait("window.__count('RemoveCaseMaterial') === 1")
    assert page.calls("RemoveCaseMaterial") == [[ROOT, LONG + ".docx"]]
    page.assert_quiet()
    page.close()


@case
def past_five_hundred_materials_the_list_stays_and_the_parties_are_said_once():
    docs = [{"id": "送货单%04d.txt" % i, "fileName": "送货单%04d.txt" % i} for i in range(2000)]
    page = case_page(dict(CASE, GetCaseDomainSnapshot=dict(CASE["GetCaseDomainSnapshot"], documents=docs, summaryLimit=500)))
    page.wait("document.querySelectorAll('.case-documents li').length === 2000")
    case_section(page, "overview")
    page.wait("document.querySelector('.case-summary-limit')")
    said = page.eval("document.querySelector('.case-parties').textContent")
    assert said == "本案共有 2000 份材料，超过 500 份，当事人不再自动汇总；材料列表、导入和检索不受影响。", said
    page.assert_quiet()
    page.close()


@case
def an_interrupted_copy_is_cleared_with_one_click_and_the_lawyer_asked_to_pick_again():
    page = case_page()
    banner = page.eval("document.querySelector('.material-recovery').textContent")
    assert "清除后重新选择" in banner and "需要人工检查" not in banner and "staging" not in banner, banner
    page.click_text(".material-recovery button", "清除后重新选择")
    page.wait("window.__count('RecoverCaseMaterialImport') === 1")
    assert page.calls("RecoverCaseMaterialImport") == [[ROOT, TXN, "rollback"]]
    page.wait("document.querySelector('.material-status').textContent === '已清除中断的导入，请重新选择该文件'")
    page.close()


@case
def a_scan_counts_its_pages_and_an_import_names_what_to_review():
    page = case_page()
    page.click_text(".case-view .case-materials button", "导入材料")
    page.wait("window.__count('PickAndImportCaseMaterials') === 1")
    page.emit("case-materials:progress", {"workspaceRoot": ROOT, "fileName": "卷宗扫描件.pdf", "current": 1, "total": 1,
                                          "state": "recognizing", "message": "已识别 12/200 页"})
    page.wait("document.querySelector('.material-status').textContent === "
              "'正在处理第 1/1 份：卷宗扫描件.pdf（已识别 12/200 页）'")
    page.wait("document.querySelector('.material-status').textContent.startsWith('完成 1 份，未完成 0 份')")
    status = page.eval("document.querySelector('.material-status').textContent")
    assert "起诉状.docx：文档包含实体声明" in status, status
    # The import's end lists the new parsed materials for redaction at once.
    listed = page.eval("window.__count('ListCaseRedactionDocuments')")
    page.emit("case-materials:progress", {"workspaceRoot": ROOT, "current": 1, "total": 1, "state": "completed",
                                          "message": "案件材料处理完成"})
    page.wait("window.__count('ListCaseRedactionDocuments') === %d" % (listed + 1))
    page.close()


@case
def a_reopened_page_shows_the_running_import_and_offers_no_second_one():
    running = {"workspaceRoot": ROOT, "fileName": "卷宗扫描件.pdf", "current": 1, "total": 2, "state": "recognizing",
               "message": "已识别 37/300 页"}
    # The program answers null once the import has ended.
    page = case_page(dict(CASE, RunningCaseMaterialImport={"__sequence": [running, None]}))
    page.wait("document.querySelector('.material-status').textContent === "
              "'正在处理第 1/2 份：卷宗扫描件.pdf（已识别 37/300 页）'")
    button = "[...document.querySelectorAll('.case-materials button')].find(b => b.textContent === '导入材料')"
    assert page.eval(button + ".disabled") is True
    assert page.eval("[...document.querySelectorAll('.case-materials button')].find(b => b.textContent === '停止导入').hidden") is False
    page.emit("case-materials:progress", {"workspaceRoot": ROOT, "fileName": "卷宗扫描件.pdf", "current": 1, "total": 2,
                                          "state": "recognizing", "message": "已识别 38/300 页"})
    page.wait("document.querySelector('.material-status').textContent.endsWith('（已识别 38/300 页）')")
    page.emit("case-materials:progress", {"workspaceRoot": ROOT, "current": 2, "total": 2, "state": "completed",
                                          "message": "案件材料处理完成"})
    page.wait(button + ".disabled === false")
    assert page.eval("document.querySelector('.material-status').textContent") == "案件材料处理完成"
    page.close()


@case
def the_ocr_card_says_scans_are_read_and_offers_the_private_engine_as_an_option():
    page = case_page()
    page.wait("document.querySelector('.material-ocr-status').textContent.startsWith('可用')")
    button = "[...document.querySelectorAll('.material-ocr button')].find(b => b.textContent === '安装专用识别环境（可选）')"
    assert page.eval(button + ".hidden") is False
    assert "尚未" not in page.eval("document.querySelector('.material-ocr').textContent")
    page.close()


@case
def the_default_redaction_of_every_material_goes_in_one_step_each_with_its_own_audit():
    page = case_page()
    page.wait("document.querySelectorAll('.redaction-document').length === 2")
    names = page.eval("[...document.querySelectorAll('.redaction-document .redaction-name')].map(e => e.textContent)")
    assert names == ["起诉状.docx", LONG + ".txt"], names
    listing = page.eval("document.querySelector('.redaction-documents').textContent")
    assert ".md" not in listing and "932" not in listing and " B" not in listing, listing
    page.click_text(".redaction-documents button", "预览全部材料的默认脱敏")
    page.wait("document.querySelectorAll('.redaction-all-item').length === 2")
    items = page.eval("[...document.querySelectorAll('.redaction-all-item')].map(e => e.textContent)")
    assert "默认脱敏 2 处" in items[0] and "默认脱敏 1 处" in items[1], items
    page.size(600, 500)
    page.settle()
    assert page.eval("document.querySelector('.case-view').scrollWidth <= document.querySelector('.case-view').clientWidth + 1")
    page.screenshot("redaction-all-600x500.png")
    page.click_text(".redaction-preview button", "全部应用（2 份）")
    page.wait("window.__count('ApplyCaseRedaction') === 2 && !document.querySelector('.redaction-copies').hidden")
    assert page.calls("ApplyCaseRedaction") == [
        [{"workspaceRoot": ROOT, "documentId": "起诉状.docx.md", "previewHash": "a" * 64,
          "selectedEntityIds": ["person_name-" + "1" * 12, "phone_number-" + "2" * 12]}],
        [{"workspaceRoot": ROOT, "documentId": LONG + ".txt.md", "previewHash": "b" * 64,
          "selectedEntityIds": ["person_name-" + "3" * 12]}]]
    copies = page.eval("document.querySelector('.redaction-copies').textContent")
    # Each copy by its material's own name; no file of the program's is named.
    assert "起诉状.docx · 脱敏 2 处" in copies and LONG + ".txt · 脱敏 1 处" in copies, copies
    assert ".md" not in copies and "脱敏副本/" not in copies and ".json" not in copies, copies
    assert page.eval("window.__pwned === undefined") is True
    page.close()


@case
def a_damaged_register_is_said_and_rebuilt_only_by_her_click():
    page = case_page(dict(CASE, GetCaseRedactionRegisterState={"damaged": True},
                          RebuildCaseRedactionRegister={"damaged": False},
                          PreviewCaseRedaction={"__error": "本案的脱敏登记已损坏或无法读取，请在“程序化脱敏”中重建脱敏登记"}))
    page.wait("!document.querySelector('.redaction-register').hidden")
    said = page.eval("document.querySelector('.redaction-register').textContent")
    assert "脱敏登记已损坏" in said and "此前的勾选" in said and "重建脱敏登记" in said, said
    assert "JSON" not in said and ".json" not in said, said
    page.size(600, 500)
    page.eval("document.querySelector('.redaction-register').scrollIntoView(); true")
    page.settle()
    assert page.eval("document.querySelector('.case-view').scrollWidth <= document.querySelector('.case-view').clientWidth + 1")
    page.screenshot("redaction-register-damaged-600x500.png")
    assert page.calls("RebuildCaseRedactionRegister") == []
    page.click_text(".redaction-register button", "重建脱敏登记")
    page.wait("window.__count('RebuildCaseRedactionRegister') === 1")
    page.wait("document.querySelector('.redaction-register').textContent.includes('脱敏登记已重建')")
    assert page.calls("RebuildCaseRedactionRegister") == [[ROOT]]
    page.close()


@case
def a_long_material_with_nothing_found_is_copied_only_once_the_lawyer_confirmed_it():
    quiet = dict(preview("判决书.pdf.md", "c", []), sourceLength=3200, noFindingsWarning=True)
    page = case_page(dict(CASE, PreviewCaseRedaction=quiet, ApplyCaseRedaction={
        "outputRelativePath": "案件材料/脱敏副本/判决书.pdf.redacted.md",
        "reportRelativePath": "案件材料/脱敏副本/判决书.pdf.redacted.redaction.json", "appliedCount": 0,
        "createdAt": "2026-12-29T10:05:00+08:00"}))
    page.wait("document.querySelectorAll('.redaction-document').length === 2")
    page.click_text(".redaction-document:nth-child(1) button", "预览")
    page.wait("document.querySelector('.redaction-quiet')")
    text = page.eval("document.querySelector('.redaction-preview').textContent")
    assert "可能是文字读取异常" in text and "应用后生成与原文相同的副本" not in text, text
    apply = ".redaction-preview .card-actions button.primary"
    assert page.eval(f"document.querySelector('{apply}').disabled") is True
    page.size(600, 500)
    page.settle()
    page.eval("document.querySelector('.redaction-quiet').scrollIntoView({block: 'center'}); true")
    page.settle()
    page.screenshot("redaction-quiet-600x500.png")
    page.eval("document.querySelector('.redaction-quiet-confirm').click(); true")
    assert page.eval(f"document.querySelector('{apply}').disabled") is False
    page.eval(f"document.querySelector('{apply}').click(); true")
    page.wait("window.__count('ApplyCaseRedaction') === 1")
    assert page.calls("ApplyCaseRedaction") == [[{"workspaceRoot": ROOT, "documentId": "判决书.pdf.md",
                                                  "previewHash": "c" * 64, "selectedEntityIds": [],
                                                  "confirmedNoFindings": True}]]
    # In the apply-all view it is left out, with the reason.
    page.click_text(".redaction-documents button", "预览全部材料的默认脱敏")
    page.wait("document.querySelectorAll('.redaction-all-item').length === 2")
    items = page.eval("[...document.querySelectorAll('.redaction-all-item')].map(e => e.textContent)")
    assert all("请单独预览，核对后确认" in i for i in items), items
    page.close()


run()
