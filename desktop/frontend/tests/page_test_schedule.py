"""The case's deadlines as the lawyer keeps them, over a scripted bridge: edited through the one
save path with every field (title, due time, reminders, status, verified with its source, notes),
completed and verified, source and notes shown, overdue and unverified marked in the case and in
the calendar, deletion asked first, dates in another form refused with words about the date, and
the calendar and the recurring tasks taking the case page's place instead of stacking over it.

usage: page_test_schedule.py CHROMIUM DIST OUT
"""
import json

from page_case_page import CASE_PAGE, ROOT, open_case_page
from page_cases import XSS, case, run
EARLY = "deadline-" + "a" * 32  # 00:00 in Beijing, the day before in UTC
LATE = "deadline-" + "b" * 32   # long past its due time
DONE = "deadline-" + "c" * 32
SOURCE = "（2026）京0105民初1234号民事判决书送达回证" + XSS
LONG = "上诉期届满（" + "北京某某科技有限公司诉上海某某房地产开发有限公司" * 3 + "）"


def deadline(id, title, due, status="pending", verification="unverified", **extra):
    return dict({"id": id, "title": title, "kind": "filing", "dueAt": due, "timeZone": "Asia/Shanghai", "status": status,
                 "verificationStatus": verification, "reminderMinutes": [60, 1440], "acknowledgedReminderMinutes": [],
                 "createdAt": "2026-12-01T08:00:00Z", "updatedAt": "2026-12-01T08:00:00Z"}, **extra)


DEADLINES = [
    deadline(EARLY, LONG, "2027-02-28T16:00:00Z", reminderMinutes=[60, 1440, 4320]),
    deadline(LATE, "举证期限届满", "2020-01-10T02:00:00Z", verification="verified", kind="evidence", source=SOURCE,
             notes="已与书记员电话确认\n第二行"),
    deadline(DONE, "开庭", "2027-01-05T01:30:00Z", status="completed", kind="hearing", completedAt="2026-12-02T08:00:00Z"),
]
VIEW = {"version": 1, "revision": 3, "workspaceRoot": ROOT, "path": ROOT + "/x", "eventCount": 3,
        "generatedAt": "2026-12-27T17:00:00Z", "deadlines": DEADLINES, "alerts": []}
REPLIES = dict(CASE_PAGE,
               GetLegalSchedule=VIEW, SaveLegalDeadline=dict(VIEW, revision=4), DeleteLegalDeadline=dict(VIEW, revision=4),
               GetGlobalCalendar={"items": [
                   {"id": LATE, "kind": "legal_deadline", "caseId": "case-" + "a" * 32, "projectLabel": "合同纠纷",
                    "title": "举证期限届满", "at": "2020-01-10T02:00:00Z", "status": "pending",
                    "verificationStatus": "unverified"},
                   {"id": EARLY, "kind": "legal_deadline", "caseId": "case-" + "a" * 32, "projectLabel": "合同纠纷",
                    "title": "上诉期", "at": "2027-02-28T16:00:00Z", "status": "pending", "verificationStatus": "verified"},
                   {"id": "task-" + "e" * 32, "kind": "case_task", "caseId": "case-" + "b" * 32, "projectLabel": "王五案",
                    "title": "准备质证意见", "at": "2020-01-12T01:00:00Z", "status": "in_progress"}],
                   "unavailableCaseCount": 0, "generatedAt": "2026-12-27T17:00:00Z", "unavailableReasons": []},
               HeartbeatListTasks=[])


def case_page():
    return open_case_page(REPLIES, "document.querySelectorAll('.case-schedule .deadline').length === 3", "tasks")


def row(page, id):
    return page.eval("document.querySelector('[data-deadline=%s]').innerText" % json.dumps(id))


def click_in_row(page, id, text):
    page.click_text("[data-deadline=%s] button" % json.dumps(id), text)


def fill(page, form, **fields):
    page.eval("""(() => { const f = document.querySelector(%s);
        for (const [k, v] of Object.entries(%s)) {
          const e = f.querySelector('[name=' + k + ']');
          if (e.type === 'checkbox') e.checked = v; else e.value = v;
        }
        return true; })()""" % (json.dumps(form), json.dumps(fields)))


def submit(page, form):
    page.eval("document.querySelector(%s).requestSubmit(); true" % json.dumps(form))


def form_error(page, form):
    return page.eval("(document.querySelector(%s + ' .form-error') || {}).textContent || ''" % json.dumps(form))


@case
def a_deadline_is_edited_completed_and_verified_through_the_save_path():
    page = case_page()
    early, late, done = row(page, EARLY), row(page, LATE), row(page, DONE)
    # Local times, overdue and unverified marked, source and notes shown as text.
    assert "2027-03-01 00:00" in early and "未核验" in early and "已逾期" not in early, early
    assert "2020-01-10 10:00" in late and "已逾期" in late and "已核验" in late, late
    assert "核验来源：" + SOURCE in late and "备注：已与书记员电话确认\n第二行" in late, late
    assert "已完成" in done and "恢复待办" in done and "已逾期" not in done, done
    page.eval("document.querySelector('.case-schedule').scrollIntoView(); true")
    page.screenshot("schedule-rows-1000x700.png")

    click_in_row(page, EARLY, "编辑")
    page.wait("document.querySelector('form.deadline-edit')")
    form = "form.deadline-edit"
    values = page.eval("""(() => { const f = document.querySelector('form.deadline-edit');
        return {title: f.querySelector('[name=title]').value, due: f.querySelector('[name=dueAt]').value,
                status: f.querySelector('[name=status]').value, verified: f.querySelector('[name=verified]').checked,
                reminders: [...f.querySelectorAll('.reminders input')].filter(i => i.checked).map(i => Number(i.value)),
                labels: f.querySelector('.reminders').innerText}; })()""")
    assert values["title"] == LONG and values["due"] == "2027-03-01 00:00" and values["status"] == "pending", values
    assert sorted(values["reminders"]) == [60, 1440, 4320] and "提前 3 天" in values["labels"], values
    assert not values["verified"], values
    page.eval("document.querySelector('form.deadline-edit').scrollIntoView(); true")
    page.screenshot("schedule-edit-1000x700.png")
    page.size(1920, 1080)
    page.settle()
    page.eval("document.querySelector('form.deadline-edit').scrollIntoView(); true")
    page.screenshot("schedule-edit-1920x1080.png")
    page.size(1000, 700)

    # Verified without a source is refused on the page; nothing is sent.
    fill(page, form, title="上诉期届满", verified=True, notes="  送达日以回证为准 ")
    submit(page, form)
    page.wait("document.querySelector('form.deadline-edit .form-error')")
    assert form_error(page, form) == "标为已核验的期限须写明核验来源（如送达回证、裁定书）"
    assert page.calls("SaveLegalDeadline") == []
    fill(page, form, source="（2026）京0105民初1234号判决书送达回证")
    submit(page, form)
    page.wait("window.__count('SaveLegalDeadline') === 1")
    sent = page.calls("SaveLegalDeadline")[0][0]
    assert sent["workspaceRoot"] == ROOT and sent["expectedRevision"] == 3, sent
    # The untouched due time keeps its instant and zone; everything the lawyer keeps goes along.
    assert sent["deadline"] == {"id": EARLY, "title": "上诉期届满", "kind": "filing", "dueAt": "2027-02-28T16:00:00Z",
                                "timeZone": "Asia/Shanghai", "status": "pending", "verificationStatus": "verified",
                                "reminderMinutes": [4320, 1440, 60], "source": "（2026）京0105民初1234号判决书送达回证",
                                "notes": "送达日以回证为准"}, sent
    page.wait("!document.querySelector('form.deadline-edit')")
    # The workflows are read again with the changed schedule (one needs a deadline to be ready).
    page.wait("window.__count('ListLegalWorkflowPresets') >= 2")

    # Completed with one click: the same deadline, its status changed (the program stops its reminders).
    click_in_row(page, EARLY, "标为完成")
    page.wait("window.__count('SaveLegalDeadline') === 2")
    sent = page.calls("SaveLegalDeadline")[1][0]["deadline"]
    assert sent["id"] == EARLY and sent["status"] == "completed" and sent["dueAt"] == "2027-02-28T16:00:00Z", sent
    assert sent["title"] == LONG and sent["reminderMinutes"] == [60, 1440, 4320], sent
    click_in_row(page, DONE, "恢复待办")
    page.wait("window.__count('SaveLegalDeadline') === 3")
    assert page.calls("SaveLegalDeadline")[2][0]["deadline"]["status"] == "pending"

    # "核验" opens the form with the box ticked and the source to fill; a new due time is the computer's.
    click_in_row(page, EARLY, "核验")
    page.wait("document.querySelector('form.deadline-edit [name=verified]:checked')")
    assert page.eval("document.activeElement.name") == "source"
    fill(page, form, source="送达回证", dueAt="2027-03-02 08:00")
    submit(page, form)
    page.wait("window.__count('SaveLegalDeadline') === 4")
    sent = page.calls("SaveLegalDeadline")[3][0]["deadline"]
    assert sent["dueAt"] == "2027-03-02T08:00:00+08:00" and sent["timeZone"] == "Asia/Shanghai", sent
    assert sent["verificationStatus"] == "verified" and sent["source"] == "送达回证", sent
    # A refusal of the program is shown and the stored schedule read again.
    page.eval("window.__FAKE__.replies.SaveLegalDeadline = {__error: '案件期限已在其他窗口更新（期望版本 3，当前版本 7），请刷新后重试'}; true")
    reads = page.eval("window.__count('GetLegalSchedule')")
    click_in_row(page, LATE, "标为完成")
    page.wait("document.body.innerText.includes('案件期限已在其他窗口更新') && window.__count('GetLegalSchedule') > %d" % reads)
    page.assert_quiet()
    page.close()


@case
def a_date_in_another_form_is_refused_with_words_about_the_date():
    page = case_page()
    form = "form.deadline-add:not(.deadline-edit)"
    for title, due, want in [("上诉期", "2027-01-04 24:00", "到期时间无法识别"),
                             ("上诉期", "2027-02-30 09:00", "到期时间无法识别"), ("上诉期", "明天下午", "到期时间无法识别"),
                             ("上诉期", "2027年2月30日", "到期时间无法识别"), ("上诉期", "2027-13-01", "到期时间无法识别"),
                             ("上诉期", "2027年1月15日 下午", "到期时间无法识别"), ("上诉期", "2027-01/15", "到期时间无法识别"),
                             ("上诉期", "  ", "请填写到期时间（如 2027-02-01 09:30）"),
                             (" ", "2027-01-04 17:00", "请填写期限名称"),
                             ("", "", "请填写期限名称和到期时间（如 2027-02-01 09:30）")]:
        fill(page, form, title=title, dueAt=due)
        submit(page, form)
        page.wait("document.querySelector(%s + ' .form-error')" % json.dumps(form))
        shown = form_error(page, form)
        assert shown.startswith(want), (due, shown)
        if want == "到期时间无法识别":
            assert "请填写期限名称" not in shown and "2027-02-01 09:30" in shown, shown
    assert page.calls("SaveLegalDeadline") == []
    # A form the program accepts clears its error.
    fill(page, form, title="上诉期", dueAt="2027-1-4 17:00")
    submit(page, form)
    page.wait("window.__count('SaveLegalDeadline') === 1")
    assert page.calls("SaveLegalDeadline")[0][0]["deadline"]["dueAt"] == "2027-01-04T17:00:00+08:00"
    page.wait("!document.querySelector(%s + ' .form-error')" % json.dumps(form))
    page.eval("document.querySelector('.case-schedule').scrollIntoView(); true")
    page.screenshot("schedule-form-1000x700.png")
    page.close()


@case
def a_deadline_is_taken_in_the_forms_a_lawyer_types_and_a_day_is_shown_as_a_day():
    # (typed, what the program is sent): a date alone is the end of that day.
    forms = [("2027年1月15日", "2027-01-15T23:59:00+08:00"), ("2027-01-15", "2027-01-15T23:59:00+08:00"),
             (" 2027 年 1 月 5 日 ", "2027-01-05T23:59:00+08:00"), ("2027/1/15", "2027-01-15T23:59:00+08:00"),
             ("2027年1月15日 17:00", "2027-01-15T17:00:00+08:00"), ("2027年1月15日17:00", "2027-01-15T17:00:00+08:00"),
             ("2027-01-15 17:00", "2027-01-15T17:00:00+08:00"), ("2027/01/04 9:30", "2027-01-04T09:30:00+08:00")]
    page = case_page()
    form = "form.deadline-add:not(.deadline-edit)"
    for i, (typed, sent) in enumerate(forms):
        fill(page, form, title="举证期限", dueAt=typed)
        submit(page, form)
        page.wait("window.__count('SaveLegalDeadline') === %d" % (i + 1))
        assert page.calls("SaveLegalDeadline")[i][0]["deadline"]["dueAt"] == sent, (typed, page.calls("SaveLegalDeadline")[i])
    page.close()
    # A day deadline is listed as its day, and edited as its date.
    day = deadline("deadline-" + "d" * 32, "举证期限届满", "2027-01-15T15:59:00Z")
    page = open_case_page(dict(REPLIES, GetLegalSchedule=dict(VIEW, deadlines=[day] + DEADLINES[1:])),
                          "document.querySelectorAll('.case-schedule .deadline').length === 3", "tasks")
    shown = row(page, day["id"])
    assert "2027-01-15 当日" in shown and "23:59" not in shown, shown
    click_in_row(page, day["id"], "编辑")
    page.wait("document.querySelector('form.deadline-edit [name=dueAt]')")
    assert page.eval("document.querySelector('form.deadline-edit [name=dueAt]').value") == "2027-01-15"
    page.screenshot("schedule-day-deadline-1000x700.png")
    page.close()


# The page's clock held at Monday 2027-01-11 10:00 in Beijing, for the dates counted from today.
FROZEN_NOW = """(() => { const Real = Date, at = Real.parse('2027-01-11T10:00:00+08:00');
    window.Date = class extends Real { constructor(...a) { super(...(a.length ? a : [at])); } static now() { return at; } };
    return true; })()"""


@case
def a_deadline_in_her_words_is_taken_confirmed_or_answered_with_how_to_give_it():
    page = case_page()
    page.eval(FROZEN_NOW)
    form = "form.deadline-add:not(.deadline-edit)"
    sent = lambda: page.calls("SaveLegalDeadline")[-1][0]["deadline"]["dueAt"]
    # The court's own forms and a time of day in words: saved as typed.
    for typed, want in [("2025年3月1日前", "2025-03-01T23:59:00+08:00"), ("2027年1月15日之前", "2027-01-15T23:59:00+08:00"),
                        ("2027-01-15以前", "2027-01-15T23:59:00+08:00"), ("2027年1月15日截止", "2027-01-15T23:59:00+08:00"),
                        ("2027年1月15日下午5点", "2027-01-15T17:00:00+08:00"),
                        ("2027年1月15日 下午5点30分前", "2027-01-15T17:30:00+08:00"),
                        ("2027年1月15日上午九点半", "2027-01-15T09:30:00+08:00"),
                        ("2027年1月15日晚上八点", "2027-01-15T20:00:00+08:00"),
                        ("2027年1月15日中午12点", "2027-01-15T12:00:00+08:00"), ("2027年1月15日17时", "2027-01-15T17:00:00+08:00"),
                        # As an input method in full width gives it, and as a court's notice writes it.
                        ("２０２７年１月１５日前", "2027-01-15T23:59:00+08:00"), ("2027年1月15日 17：00", "2027-01-15T17:00:00+08:00"),
                        ("二〇二七年一月十五日前", "2027-01-15T23:59:00+08:00"),
                        ("二〇二七年一月十五日（星期五）前。", "2027-01-15T23:59:00+08:00")]:
        calls = page.eval("window.__count('SaveLegalDeadline')")
        fill(page, form, title="举证期限", dueAt=typed)
        submit(page, form)
        page.wait("window.__count('SaveLegalDeadline') === %d" % (calls + 1))
        assert sent() == want, (typed, sent())
    # Counted from today: written out in the field and said, saved on the second submit.
    for typed, shown, said, want in [
            ("下周五", "2027年1月22日", "2027年1月22日（星期五）", "2027-01-22T23:59:00+08:00"),
            ("本周三下午3点前", "2027年1月13日 15:00", "2027年1月13日 15:00（星期三）", "2027-01-13T15:00:00+08:00"),
            ("明天", "2027年1月12日", "2027年1月12日（星期二）", "2027-01-12T23:59:00+08:00"),
            ("1月5日", "2028年1月5日", "按 2028年1月5日 计", "2028-01-05T23:59:00+08:00"),
            ("1月15日下午5点", "2027年1月15日 17:00", "按 2027年1月15日 17:00 计", "2027-01-15T17:00:00+08:00")]:
        calls = page.eval("window.__count('SaveLegalDeadline')")
        fill(page, form, title="举证期限", dueAt=typed)
        submit(page, form)
        page.wait("document.querySelector(%s + ' .form-note')" % json.dumps(form))
        note = page.eval("document.querySelector(%s + ' .form-note').textContent" % json.dumps(form))
        assert said in note and typed in note, (typed, note)
        assert page.eval("document.querySelector(%s + ' [name=dueAt]').value" % json.dumps(form)) == shown, typed
        assert page.eval("window.__count('SaveLegalDeadline')") == calls, typed
        if typed == "下周五":
            page.eval("document.querySelector('.case-schedule').scrollIntoView(); true")
            page.screenshot("schedule-weekday-confirm-1000x700.png")
        submit(page, form)
        page.wait("window.__count('SaveLegalDeadline') === %d" % (calls + 1))
        assert sent() == want, (typed, sent())
    # A period has no day until its start is known: she is told how to give the date.
    calls = page.eval("window.__count('SaveLegalDeadline')")
    for typed in ["十五日内", "15日内", "三十日以内", "七个工作日内", "判决书送达之日起十五日内"]:
        fill(page, form, title="上诉期", dueAt=typed)
        submit(page, form)
        page.wait("(document.querySelector(%s + ' .form-error') || {}).textContent?.includes(%s)"
                  % (json.dumps(form), json.dumps(typed)))
        assert "起算日" in form_error(page, form), form_error(page, form)
    # A weekday that is not the date's: one of the two is mistyped, and nothing is saved.
    fill(page, form, title="举证期限", dueAt="2027年1月15日（星期六）前")
    submit(page, form)
    page.wait("(document.querySelector(%s + ' .form-error') || {}).textContent?.includes('无法识别')" % json.dumps(form))
    assert page.eval("window.__count('SaveLegalDeadline')") == calls
    page.assert_quiet()
    page.close()


@case
def deleting_asks_first_and_cancel_keeps_the_deadline():
    page = case_page()
    click_in_row(page, LATE, "×")
    page.wait("document.querySelector('.confirm-text')")
    asked = page.eval("document.querySelector('.confirm-text').textContent")
    assert "举证期限届满" in asked and "2020-01-10 10:00" in asked, asked
    page.click_text(".overlay:last-child .dialog button", "取消")
    page.wait("!document.querySelector('.confirm-text')")
    assert page.calls("DeleteLegalDeadline") == []
    click_in_row(page, LATE, "×")
    page.wait("document.querySelector('.confirm-text')")
    page.screenshot("schedule-delete-ask-1000x700.png")
    page.click_text(".overlay:last-child .dialog button", "删除")
    page.wait("window.__count('DeleteLegalDeadline') === 1")
    assert page.calls("DeleteLegalDeadline") == [[ROOT, LATE, 3]]
    page.close()


@case
def the_calendar_marks_overdue_and_unverified_and_nothing_stays_stacked_beneath():
    page = case_page()
    page.click_text(".sidebar-tools button", "全部日程")
    page.wait("document.querySelector('.dialog .calendar li')")
    # The case page gave way: one dialog, the calendar.
    assert page.eval("document.querySelectorAll('.overlay').length") == 1
    assert page.eval("document.querySelector('.case-profile')") is None
    items = page.eval("[...document.querySelectorAll('.dialog .calendar li')].map(l => l.innerText)")
    assert "已逾期" in items[0] and "未核验" in items[0], items[0]
    assert "已逾期" not in items[1] and "未核验" not in items[1], items[1]
    # A task is neither: its time is a plan, not a deadline.
    assert "已逾期" not in items[2] and "未核验" not in items[2], items[2]
    page.screenshot("calendar-marks-1000x700.png")
    # Opened again: still one calendar.
    page.click_text(".sidebar-tools button", "全部日程")
    page.wait("window.__count('GetGlobalCalendar') === 2")
    page.settle()
    assert page.eval("document.querySelectorAll('.overlay').length") == 1
    # The recurring tasks close the calendar and a case page beneath them.
    page.eval("document.querySelector('.tree .project button[title=\"案件详情\"]').click(); true")
    page.wait("document.querySelector('.case-profile')")
    page.click_text("header button", "定时任务")
    page.wait("document.querySelector('.recurring') && !document.querySelector('.overlay')")
    page.assert_quiet()
    page.close()


run()
