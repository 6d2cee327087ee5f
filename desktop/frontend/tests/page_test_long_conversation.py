"""A long conversation keeps only its recent turns drawn: read from the history and made live
turn by turn, the older turns wait as records and come back where they stood, whole (questions in
order, tool cards' ends, an answered approval, ratings, a steer, the unanswered word, an answer's
export) when the lawyer scrolls up, and a copy of the whole log takes them all; against the
scripted bridge.

usage: page_test_long_conversation.py CHROMIUM DIST OUT
"""
import json

from page_cases import case, run, signed_in_page
from page_fixtures import SIGNED_IN

SHA = "a" * 64


def long_history(turns):
    """Her questions 第1问 … with their answers; every tenth turn reads a file (the thirtieth's
    read fails), the seventh turn has no answer, the twelfth is steered, the third is rated."""
    records = []
    for i in range(1, turns + 1):
        records.append({"role": "user", "content": "第%d问：押金条款" % i})
        if i == 7:
            continue
        answer = {"role": "assistant", "content": "第%d答：**押金**应当退还。" % i,
                  "messageId": "m%d" % i, "messageIndex": 2 * i, "messageSha256": SHA}
        if i % 10 == 0:
            answer["toolCalls"] = [{"id": "c%d" % i, "name": "read_file", "path": "合同%d.docx" % i}]
        records.append(answer)
        if i % 10 == 0:
            records.append({"role": "tool", "toolCallId": "c%d" % i, "toolName": "read_file",
                            "toolResultError": "文件不存在" if i == 30 else ""})
        if i == 12:
            records.append({"role": "notice", "content": "\u21aa 请简短"})
    return records


REPLIES = dict(SIGNED_IN, HistoryForTab=long_history(100), ExportLegalDocument={"canceled": True},
               MessageFeedbackForTab=[{"messageId": "m3", "messageIndex": 6, "messageSha256": SHA, "rating": "up",
                                       "version": "1"}])

QUESTIONS = "[...document.querySelectorAll('.log > .msg.user .text')].map(e => e.textContent.split('：')[0])"


def questions(page):
    return page.eval(QUESTIONS)


def scroll_to_start(page):
    """Scrolled up as she does, until the log begins with her first question."""
    for _ in range(40):
        page.eval("document.querySelector('.log').scrollTop = 0; true")
        page.settle()
        if not page.eval("!!document.querySelector('.earlier-turns')"):
            return
    raise AssertionError("the earlier turns never came back: %s" % page.eval(
        "document.querySelector('.earlier-turns')?.textContent"))


def after_question(page, n, selector):
    """Whether an element of `selector` stands in turn n (after its question, before the next)."""
    return page.eval("""(() => { const qs = [...document.querySelectorAll('.log > .msg.user')];
        const q = qs.find(e => e.textContent.includes('第%d问：'));
        for (let el = q.nextElementSibling; el && !el.matches('.msg.user'); el = el.nextElementSibling)
          if (el.matches(%s) || el.querySelector(%s)) return true;
        return false; })()""" % (n, json.dumps(selector), json.dumps(selector)))


@case
def history_draws_its_last_turns_and_the_rest_on_the_way_up():
    page = signed_in_page(REPLIES)
    page.wait("document.querySelector('.earlier-turns')")
    assert questions(page) == ["第%d问" % i for i in range(61, 101)], questions(page)
    assert page.eval("document.querySelector('.earlier-turns').textContent") == "显示更早的 60 轮对话"
    # One step up: the batch above is drawn and what she read stays in view.
    page.eval("document.querySelector('.log').scrollTop = 0; true")
    page.wait("document.querySelectorAll('.log > .msg.user').length > 40")
    in_view = page.eval("""(() => { const log = document.querySelector('.log').getBoundingClientRect();
        const q = [...document.querySelectorAll('.log > .msg.user')].find(e => e.textContent.includes('第61问：'));
        const box = q.getBoundingClientRect(); return box.bottom > log.top && box.top < log.bottom; })()""")
    assert in_view, "the view jumped away from the question she was reading"
    scroll_to_start(page)
    assert questions(page) == ["第%d问" % i for i in range(1, 101)], questions(page)
    # Each turn's own marks, drawn again with it.
    unanswered = page.eval("""[...document.querySelectorAll('.log > .msg.notice.warn')]
        .filter(e => e.textContent === '本轮没有回答（已停止或出错）。').map(e => e.previousElementSibling.textContent)""")
    assert len(unanswered) == 1 and "第7问：" in unanswered[0], unanswered
    assert after_question(page, 12, ".msg.notice"), "the steer line of turn 12"
    assert after_question(page, 30, ".tool-card.failed"), "turn 30's failed read"
    assert after_question(page, 20, ".tool-card.finished:not(.failed):not(.stopped)"), "turn 20's read"
    assert after_question(page, 3, ".feedback button[aria-pressed=true]"), "turn 3's stored rating"
    page.assert_quiet()
    page.close()


@case
def turns_drawn_again_leave_the_answer_streaming_whole():
    page = signed_in_page(REPLIES)
    page.wait("document.querySelector('.earlier-turns')")
    for ev in ({"kind": "turn_started"}, {"kind": "text", "text": "正在核对"}):
        page.emit("agent:event", dict(ev, tabId="t1"))
    page.settle()
    # Her scrolling up draws turn 12 again, steer and all, while the answer streams below.
    scroll_to_start(page)
    for ev in ({"kind": "text", "text": "押金条款。"}, {"kind": "message"}, {"kind": "turn_done"}):
        page.emit("agent:event", dict(ev, tabId="t1"))
    page.settle()
    last = page.eval("[...document.querySelectorAll('.log > .msg.assistant')].pop().querySelector('.md').textContent.trim()")
    assert last == "正在核对押金条款。", last
    page.assert_quiet()
    page.close()


def read_at(page, question):
    """Scrolled as she scrolls, until `question` stands at the top of the log."""
    page.eval("""(() => { const q = [...document.querySelectorAll('.log > .msg.user')].find(e => e.textContent.includes(%s));
        const log = document.querySelector('.log'); log.scrollTop += q.getBoundingClientRect().top - log.getBoundingClientRect().top;
        return true; })()""" % json.dumps(question))
    page.settle()


def ask(page, n):
    """Her question n, typed and sent."""
    page.eval("""(async () => { const i = document.querySelector('.composer textarea');
        i.value = %s; i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
        await new Promise(r => setTimeout(r, 0)); return true; })()""" % json.dumps("问题%d：违约金" % n))


def live_turn(page, n):
    """A question sent, and the model's answer as the child's events bring it."""
    ask(page, n)
    answer(page, n)


def answer(page, n):
    """The model's answer to question n, as the child's events bring it."""
    events = [{"kind": "turn_started"}]
    if n % 25 == 2:
        events.append({"kind": "approval_request", "approval": {"id": "ap%d" % n, "tool": "bash", "subject": "ls 证据"}})
    if n % 25 == 4:
        events += [{"kind": "tool_dispatch", "tool": {"id": "t%d" % n, "name": "read_file", "path": "证据.pdf"}},
                   {"kind": "tool_result", "tool": {"id": "t%d" % n, "name": "read_file", "path": "证据.pdf",
                                                    "err": "文件过大"}}]
    events += [{"kind": "text", "text": "回答%d：" % n}, {"kind": "text", "text": "可以请求调减。"}, {"kind": "message"}]
    events.append({"kind": "turn_done", "err": "context canceled"} if n % 25 == 3 else {"kind": "turn_done"})
    for ev in events:
        ev["tabId"] = "t1"
        page.emit("agent:event", ev)
    if n % 25 == 2:
        page.eval("[...document.querySelectorAll('.card.approval:not(.answered) button')].find(b => b.textContent === '允许').click(); true")
        page.wait("!document.querySelector('.card.approval:not(.answered)')")


def live_questions(page):
    return [q for q in questions(page) if q.startswith("问题")]


@case
def live_turns_stay_bounded_and_come_back_whole():
    page = signed_in_page(dict(SIGNED_IN, ExportLegalDocument={"canceled": True}))
    page.wait("!document.querySelector('.composer-box').hidden")
    for n in range(1, 76):
        live_turn(page, n)
    page.settle()
    drawn = page.eval("document.querySelector('.log').getElementsByTagName('*').length")
    assert len(live_questions(page)) <= 60 and page.eval("!!document.querySelector('.earlier-turns')"), live_questions(page)
    for n in range(76, 136):
        live_turn(page, n)
    page.settle()
    # Sixty turns more, and the page holds no more than it did.
    later = page.eval("document.querySelector('.log').getElementsByTagName('*').length")
    assert later <= drawn + 60, (drawn, later)
    scroll_to_start(page)
    assert live_questions(page) == ["问题%d" % n for n in range(1, 136)], live_questions(page)
    assert page.eval("[...document.querySelectorAll('.card.approval .card-result')].filter(e => e.textContent === '已允许').length") == 6
    assert page.eval("document.querySelectorAll('.card.approval button:not([disabled])').length") == 0
    stopped = page.eval("""[...document.querySelectorAll('.log > .msg.notice.warn')].filter(e => e.textContent === '已停止。').length""")
    assert stopped == 6, stopped
    assert page.eval("document.querySelectorAll('.tool-card.failed').length") == 6
    # An answer drawn again exports its whole text.
    page.eval("""(() => { const qs = [...document.querySelectorAll('.log > .msg.user')];
        const q = qs.find(e => e.textContent.includes('问题5：'));
        q.nextElementSibling.querySelector('button.export[data-format=docx]').click(); return true; })()""")
    page.wait("window.__count('ExportLegalDocument') === 1")
    assert page.calls("ExportLegalDocument")[0][0] == "回答5：可以请求调减。", page.calls("ExportLegalDocument")
    page.assert_quiet()
    page.close()


def top_of(page, question):
    return page.eval("""(() => { const q = [...document.querySelectorAll('.log > .msg.user')]
        .find(e => e.textContent.includes(%s)); return q ? q.getBoundingClientRect().top : null; })()""" % json.dumps(question))


@case
def what_she_reads_stays_where_it_is():
    page = signed_in_page(dict(SIGNED_IN, ExportLegalDocument={"canceled": True}))
    page.wait("!document.querySelector('.composer-box').hidden")
    for n in range(1, 60):
        live_turn(page, n)
    # She sends and reads an earlier turn while the answer comes: the turns it would put away
    # (with turn 10 among them) stay, and then those above turn 50 go; her place never moves.
    for n, reading in ((60, "问题10："), (61, "问题10："), (62, "问题50：")):
        ask(page, n)
        read_at(page, reading)
        before = top_of(page, reading)
        answer(page, n)
        page.settle()
        assert abs(top_of(page, reading) - before) < 2, (n, before, top_of(page, reading))
        assert ("问题1" in live_questions(page)) == (n < 62), (n, live_questions(page)[:3])
    page.assert_quiet()
    page.close()


@case
def a_copy_of_the_whole_log_takes_the_turns_put_away():
    page = signed_in_page(REPLIES)
    page.wait("document.querySelector('.earlier-turns')")
    copied = page.eval("""(() => { let text = '';
        window.addEventListener('copy', (ev) => { text = ev.clipboardData.getData('text/plain'); });
        const range = document.createRange(); range.selectNodeContents(document.querySelector('.log'));
        getSelection().removeAllRanges(); getSelection().addRange(range);
        document.execCommand('copy'); return text; })()""", gesture=True)
    for said in ("第1问：押金条款", "第1答：押金应当退还。", "第100问：押金条款", "本轮没有回答"):
        assert said in copied, (said, copied[:300])
    assert copied.index("第1问") < copied.index("第61问") < copied.index("第100问")
    assert not page.eval("!!document.querySelector('.earlier-turns')")
    page.assert_quiet()
    page.close()


run()
