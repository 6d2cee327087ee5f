"""The recurring tasks page, over a scripted bridge: the list with its schedules in Chinese, adding
and editing through the form (the interval text the program reads), switching on and off, delete,
and "立即运行"; each with the program's failures and hostile names."""
import json

from page_cases import XSS, case, run, signed_in_page
from page_fixtures import SIGNED_IN

ROOT = "/cases/合同纠纷"
LONG = "长" * 120

TASKS = [
    {"id": "aaaaaaaaaaaa", "title": "晨报" + XSS, "prompt": "整理今天的期限" + XSS, "interval": "24h|daily@09:00",
     "enabled": True, "topicId": "g7", "lastRunAt": 1798765200000, "createdAt": 1798700000000},
    {"id": "bbbbbbbbbbbb", "title": LONG, "prompt": LONG, "interval": "168h|weekly:wed, MON@18:30", "enabled": False,
     "scope": "project", "workspaceRoot": ROOT},
    {"id": "cccccccccccc", "title": "月末", "prompt": "p", "interval": "720h|monthly:31@12:00", "enabled": True},
    {"id": "dddddddddddd", "title": "隔周", "prompt": "p", "interval": "336h|biweekly:fri@08:05", "enabled": True},
    {"id": "eeeeeeeeeeee", "title": "年检", "prompt": "p", "interval": "8760h|yearly:2-29@09:00", "enabled": True},
    {"id": "ffffffffffff", "title": "半小时", "prompt": "p", "interval": "30m", "enabled": True},
    {"id": "gggggggggggg", "title": "手写", "prompt": "p", "interval": "1h30m|Daily", "enabled": True,
     "scope": "project", "workspaceRoot": "/cases/" + XSS},
]


def replies(**extra):
    r = dict(SIGNED_IN)
    r.update(HeartbeatListTasks=TASKS, HeartbeatSaveTasks=None, HeartbeatTriggerNow=None,
             HeartbeatGenerateID="newid0000001")
    r.update(extra)
    return r


def opened(r=None, width=1000, height=700):
    page = signed_in_page(r or replies(), width=width, height=height)
    page.click_text("header button", "定时任务")
    page.wait("document.querySelector('.recurring-list')")
    return page


def row_text(page, task_id):
    return page.eval("document.querySelector('[data-task=%s]').innerText" % json.dumps(task_id))


def set_replies(page, method, value):
    page.eval("window.__FAKE__.replies[%s] = %s; true" % (json.dumps(method), json.dumps(value)))


def saved(page):
    return page.calls("HeartbeatSaveTasks")[-1][0]


@case
def the_saved_tasks_are_read_again_on_request():
    # Edited outside the program meanwhile: the file now holds one task.
    page = opened(replies(HeartbeatReloadTasks=[dict(TASKS[2], title="月末对账")]))
    assert page.eval("document.querySelectorAll('.recurring-list > li').length") == len(TASKS)
    page.click_text(".settings-actions button", "重新读取")
    page.wait("window.__count('HeartbeatReloadTasks') === 1 && document.querySelectorAll('.recurring-list > li').length === 1")
    assert "月末对账" in row_text(page, "cccccccccccc")
    assert page.eval("[...document.querySelectorAll('.notice-line')].some(n => n.textContent.includes('共 1 项'))")
    # A refusal leaves the list as it was and says why.
    set_replies(page, "HeartbeatReloadTasks", {"__error": "定时任务文件无法读取"})
    page.click_text(".settings-actions button", "重新读取")
    page.wait("[...document.querySelectorAll('.notice-line')].some(n => n.textContent.includes('定时任务文件无法读取'))")
    assert page.eval("document.querySelectorAll('.recurring-list > li').length") == 1
    page.assert_quiet()
    page.close()


@case
def the_list_reads_every_schedule_in_chinese_and_names_stay_text():
    page = opened()
    for task_id, shown in [("aaaaaaaaaaaa", "每天 09:00"), ("bbbbbbbbbbbb", "每周一、周三 18:30"),
                           ("cccccccccccc", "每月 31 日 12:00（没有这一天的月份为月末）"),
                           ("dddddddddddd", "每两周的周五 08:05"), ("eeeeeeeeeeee", "每年 2 月 29 日 09:00"),
                           ("ffffffffffff", "每 30 分钟"), ("gggggggggggg", "自定义周期：1h30m|Daily")]:
        assert shown in row_text(page, task_id), (task_id, row_text(page, task_id))
    first = row_text(page, "aaaaaaaaaaaa")
    assert "上次运行：2027-01-01 09:00" in first and "全局会话" in first, first  # local time, UTC+8
    second = row_text(page, "bbbbbbbbbbbb")
    assert "尚未运行" in second and "案件：合同纠纷（张三诉李四）" in second, second  # the case's name, not its folder
    assert page.eval("document.querySelector('[data-task=bbbbbbbbbbbb] .recurring-title').title") == LONG
    checked = page.eval("[...document.querySelectorAll('.recurring-task input[type=checkbox]')].map(b => b.checked)")
    assert checked == [t["enabled"] for t in TASKS], checked
    # The long name is cut, not spilled out of the row.
    assert page.eval("""(() => { const e = document.querySelector('[data-task=bbbbbbbbbbbb] .recurring-title');
        return e.scrollWidth > e.clientWidth && e.getBoundingClientRect().right <= window.innerWidth; })()"""), "not cut"
    page.screenshot("recurring-1000x700.png")
    page.size(1920, 1080)
    page.settle()
    page.screenshot("recurring-1920x1080.png")
    # Escape closes the page and the workspace shows again.
    page.eval("document.querySelector('.recurring .settings-close').focus(); true")
    page.eval("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); true")
    page.wait("!document.querySelector('.recurring') && !document.querySelector('.workspace').hidden")
    page.assert_quiet()
    page.close()


@case
def empty_unavailable_and_failed_lists_each_say_so():
    for reply, shown in [([], "还没有定时任务"), (None, "定时任务当前不可用"),
                         ({"__error": "open tasks: permission denied"}, "定时任务未能读取")]:
        page = signed_in_page(replies(HeartbeatListTasks=reply))
        page.click_text("header button", "定时任务")
        page.wait("document.querySelector('.recurring') && document.querySelector('.recurring').innerText.includes(%s)"
                  % json.dumps(shown))
        if isinstance(reply, dict):
            assert "permission denied" not in page.eval("document.body.innerText")
            set_replies(page, "HeartbeatListTasks", [])
            page.click_text(".recurring button", "重试")
            page.wait("document.querySelector('.recurring-empty')")
            page.eval("document.querySelector('.notices button').click(); true")
            page.eval("window.__consoleErrors = []; true")
        page.assert_quiet()
        page.close()
    # Slow: a loading line first.
    page = signed_in_page(replies(HeartbeatListTasks={"__delayMs": 800, "value": []}))
    page.click_text("header button", "定时任务")
    page.wait("document.querySelector('.recurring').innerText.includes('正在读取定时任务')")
    page.wait("document.querySelector('.recurring-empty')")
    page.assert_quiet()
    page.close()


# What the form is given, and the interval it saves or the complaint it shows.
FORM_CASES = [
    ({"kind": "period", "every": "45", "unit": "m"}, "45m"),
    ({"kind": "period", "every": "2", "unit": "h"}, "2h"),
    ({"kind": "daily", "clock": "7:05"}, "24h|daily@07:05"),
    ({"kind": "weekly", "days": ["0", "3"], "clock": "18:30"}, "168h|weekly:wed,sun@18:30"),
    ({"kind": "biweekly", "days": ["1"], "clock": "09:00"}, "336h|biweekly:mon@09:00"),
    ({"kind": "monthly", "monthDay": "31", "clock": "12:00"}, "720h|monthly:31@12:00"),
    ({"kind": "yearly", "month": "2", "yearDay": "29", "clock": "09:00"}, "8760h|yearly:2-29@09:00"),
    ({"kind": "period", "every": "0"}, "间隔须为 1 到 100000 之间的整数"),
    ({"kind": "period", "every": "1.5"}, "间隔须为 1 到 100000 之间的整数"),
    ({"kind": "daily", "clock": "25:00"}, "时间须为 00:00 到 23:59"),
    ({"kind": "weekly", "days": [], "clock": "09:00"}, "请至少选择一天"),
    ({"kind": "yearly", "month": "2", "yearDay": "30", "clock": "09:00"}, "请填写存在的月份和日期"),
    ({"kind": "yearly", "month": "13", "yearDay": "5", "clock": "09:00"}, "请填写存在的月份和日期"),
    ({"title": "  ", "kind": "daily"}, "请填写任务名称"),
    ({"prompt": "", "kind": "daily"}, "请填写提示词"),
]

FILL = """((v) => { const f = document.querySelector('.recurring-form');
    const set = (n, x) => { if (x !== undefined) f.querySelector('[name=' + n + ']').value = x; };
    set('title', v.title); set('prompt', v.prompt); set('kind', v.kind); set('every', v.every); set('unit', v.unit);
    set('clock', v.clock); set('monthDay', v.monthDay); set('month', v.month); set('yearDay', v.yearDay);
    if (v.place !== undefined) set('place', v.place);
    if (v.days) f.querySelectorAll('[name=day]').forEach(b => b.checked = v.days.includes(b.value));
    f.querySelector('[name=kind]').dispatchEvent(new Event('change'));
    f.requestSubmit(); return true; })(%s)"""


@case
def a_new_task_saves_the_interval_the_program_reads_or_says_what_is_wrong():
    page = opened(replies(HeartbeatListTasks=[]))
    for given, want in FORM_CASES:
        page.eval("window.__calls = []; true")
        if not page.eval("!!document.querySelector('.recurring-form')"):
            page.click_text(".recurring button", "新建定时任务")
            page.wait("document.querySelector('.recurring-form')")
        values = {"title": "晨报" + XSS, "prompt": "整理期限" + XSS, "place": ROOT}
        values.update(given)
        if given.get("kind") == "weekly" and given.get("days") == []:
            page.eval("document.querySelector('.recurring-form [name=kind]').value = 'weekly';"
                      "document.querySelector('.recurring-form [name=kind]').dispatchEvent(new Event('change')); true")
            page.screenshot("recurring-form-1000x700.png")
        page.eval(FILL % json.dumps(values))
        if "|" in want or want[-1] in "mh":
            page.wait("window.__count('HeartbeatSaveTasks') === 1")
            task = saved(page)[-1]
            assert task["interval"] == want, (given, task)
            assert task["id"] == "newid0000001" and task["enabled"] is True and task["createdAt"] > 0
            assert task["title"] == "晨报" + XSS and task["prompt"] == "整理期限" + XSS
            assert task["scope"] == "project" and task["workspaceRoot"] == ROOT, task
            page.wait("!document.querySelector('.recurring-form')")
        else:
            page.wait("document.querySelector('.recurring-form .form-error').textContent.includes(%s)" % json.dumps(want))
            assert page.eval("window.__count('HeartbeatSaveTasks')") == 0, given
    page.assert_quiet()
    page.close()


@case
def edits_land_on_the_list_the_program_holds_now():
    page = opened()
    # Meanwhile a run moved the first task on; the edit must keep that run, and a save of the
    # stale copy would lose it.
    ran = [dict(TASKS[0], lastRunAt=1798800000000)] + TASKS[1:]
    set_replies(page, "HeartbeatListTasks", ran)
    page.eval("document.querySelector('[data-task=aaaaaaaaaaaa] .link:not(.danger)').click(); true")
    page.wait("document.querySelector('.recurring-form')")
    form = page.eval("""(() => { const f = document.querySelector('.recurring-form');
        return [f.querySelector('[name=kind]').value, f.querySelector('[name=clock]').value,
                f.querySelector('[name=title]').value]; })()""")
    assert form == ["daily", "09:00", "晨报" + XSS], form
    page.eval(FILL % json.dumps({"title": "晨报二", "kind": "daily", "clock": "10:15", "place": ROOT}))
    page.wait("window.__count('HeartbeatSaveTasks') === 1")
    first = saved(page)[0]
    assert first["lastRunAt"] == 1798800000000 and first["interval"] == "24h|daily@10:15", first
    # Another place is another conversation: the next run makes it there.
    assert "topicId" not in first and first["scope"] == "project" and first["workspaceRoot"] == ROOT, first
    assert [t["id"] for t in saved(page)] == [t["id"] for t in TASKS]

    # A hand-written interval the form has no controls for is kept as it is.
    page.eval("document.querySelector('[data-task=gggggggggggg] .link:not(.danger)').click(); true")
    page.wait("document.querySelector('.recurring-form')")
    page.eval(FILL % json.dumps({"title": "手写二"}))
    page.wait("window.__count('HeartbeatSaveTasks') === 2")
    task = saved(page)[-1]
    assert task["interval"] == "1h30m|Daily" and task["workspaceRoot"] == "/cases/" + XSS, task

    # Switching off saves the flag alone.
    page.eval("document.querySelector('[data-task=cccccccccccc] input[type=checkbox]').click(); true")
    page.wait("window.__count('HeartbeatSaveTasks') === 3")
    assert [t["enabled"] for t in saved(page) if t["id"] == "cccccccccccc"] == [False]

    # Delete asks once more; the first click alone removes nothing.
    page.eval("document.querySelector('[data-task=dddddddddddd] .danger').click(); true")
    page.wait("document.querySelector('[data-task=dddddddddddd] .danger').textContent === '确认删除'")
    assert page.eval("window.__count('HeartbeatSaveTasks')") == 3
    page.eval("document.querySelector('[data-task=dddddddddddd] .danger').click(); true")
    page.wait("window.__count('HeartbeatSaveTasks') === 4")
    assert "dddddddddddd" not in [t["id"] for t in saved(page)]

    # A refused save keeps the form open and says why in Chinese.
    set_replies(page, "HeartbeatSaveTasks", {"__error": "本机案件当前不可用"})
    page.eval("document.querySelector('[data-task=eeeeeeeeeeee] .link:not(.danger)').click(); true")
    page.wait("document.querySelector('.recurring-form')")
    page.eval(FILL % json.dumps({"title": "年检二"}))
    page.wait("document.querySelector('.notices').innerText.includes('本机案件当前不可用')")
    assert page.eval("!!document.querySelector('.recurring-form')")
    page.eval("window.__consoleErrors = []; true")
    page.assert_quiet()
    page.close()


@case
def run_now_runs_once_and_says_whether_it_ran():
    page = opened(replies(HeartbeatTriggerNow={"__delayMs": 700, "value": None}))
    after = [dict(TASKS[0], lastRunAt=1798800000000)] + TASKS[1:]
    set_replies(page, "HeartbeatListTasks", after)
    page.eval("document.querySelector('[data-task=aaaaaaaaaaaa] .recurring-run').click(); true")
    page.wait("document.querySelector('[data-task=aaaaaaaaaaaa] .recurring-run').disabled")
    assert "正在运行…" in row_text(page, "aaaaaaaaaaaa")
    page.eval("document.querySelector('[data-task=aaaaaaaaaaaa] .recurring-run').click(); true")  # a second click
    page.wait("document.querySelector('.notices').innerText.includes('已发送到它的会话')")
    assert page.calls("HeartbeatTriggerNow") == [["aaaaaaaaaaaa"]]
    assert "2027-01-01 18:40" in row_text(page, "aaaaaaaaaaaa")
    assert not page.eval("document.querySelector('[data-task=aaaaaaaaaaaa] .recurring-run').disabled")

    # A run the program skipped (tab not ready, or running already) changes no time: it says so.
    page.eval("document.querySelector('[data-task=bbbbbbbbbbbb] .recurring-run').click(); true")
    page.wait("document.querySelector('.notices').innerText.includes('这次没有运行')")
    # A failure of the call is a Chinese notice, never the program's English.
    set_replies(page, "HeartbeatTriggerNow", {"__error": "heartbeat: context deadline exceeded"})
    page.eval("document.querySelector('[data-task=cccccccccccc] .recurring-run').click(); true")
    page.wait("document.querySelector('.notices').innerText.includes('程序未能完成操作')")
    assert "deadline" not in page.eval("document.querySelector('.notices').innerText")
    page.eval("window.__consoleErrors = []; true")
    page.assert_quiet()
    page.close()


run()
