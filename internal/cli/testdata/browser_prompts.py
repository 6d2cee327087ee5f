"""Drives headless Chromium over its DevTools pipe through one scenario of the served page:

  prompts    sends a line from the page, sends another while the turn runs (refused), allows the
             tool call it asks approval for, answers its question, waits for the answer, then
             sends a line the server refuses;
  stream     a turn whose reasoning and answer stream in, then a compaction from the panel;
  elsewhere  like prompts, but the page is opened again while the approval waits (it shows it
             again), then another client answers it (the page closes it);
  sessions   opens a saved session from the list, starts a new one, deletes the saved one;
  controls   picks a command from the slash menu, sets a goal, turns plan mode on, switches
             tool approval mode and rewinds the conversation from a checkpoint;
  reconnect  has the server stopped and started again under it (through SIGNAL files the test
             watches) and waits for the page to come back.

Every scenario first checks the page's texts in the browser's language, and ends with the checks
that hold for any page: no sideways scrolling at 1280 and 320 px (screenshots go to SHOT_DIR,
named after the case), and no request to another host. Exit 0 when every check held, 1
otherwise; each failed check and the page's text go to standard output.

usage: browser_prompts.py CHROMIUM PROFILE_DIR URL SHOT_DIR CASE_JSON TIMEOUT_SECONDS
CASE_JSON: {"name": case name, "scenario": one of the above, "lang": browser language,
            "texts": {name: text the page must show at start},
            prompts:   "line", "busy" (a line sent while the turn runs), "busy_refusal" (what the page
                       says then), "option" (label to pick), "typed" (when set: a typed answer instead), "answer" (text the finished turn shows),
                       "done" (how the turn's end begins), "refused" (a line the server refuses)
            stream:    "line", "reasoning", "answer", "done", "usage" (a word of the usage line),
                       "compaction" (how the compaction is told), "summary" (a text of its summary)
            elsewhere: "line", "option", "answer" as prompts, "elsewhere" (what the closed approval says)
            sessions:  "saved" (the saved session's title), "saved_answer" (a text of it),
                       "new_done" (what the page says after a new session)
            controls:  "menu_prefix" (typed), "menu_pick" (the command Tab fills in), "goal",
                       "plan_on" (the mode line with plan mode on), "mode" (approval mode to pick), "mode_label" (its name),
                       "rewound" (what the page says after the rewind), "first_answer" (the rewound turn's text)
            reconnect: "signal" (path prefix: the test stops the server when PREFIX.drop appears
                       and starts it when PREFIX.restart does), "back" (what the page says then)}
"""
import base64
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # no compiled copy left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from devtools_pipe import Chromium  # noqa: E402

chromium, profile, url, shot_dir, case_json, limit = sys.argv[1:7]
case = json.loads(case_json)
deadline = time.monotonic() + float(limit)
failures = []
browser = Chromium(chromium, profile)

# Counts the event stream's errors (the drop and each failed retry), so a scenario can wait for
# the page to have been refused a few times.
COUNT_STREAM_ERRORS = """(() => {
  const Real = window.EventSource;
  window.streamErrors = 0;
  function Counted(u, o) {
    const es = new Real(u, o);
    es.addEventListener("error", () => { window.streamErrors++; });
    return es;
  }
  Counted.prototype = Real.prototype;
  Counted.CONNECTING = 0; Counted.OPEN = 1; Counted.CLOSED = 2;
  window.EventSource = Counted;
})();"""


def call(method, params=None):
    return browser.call(method, params, session, deadline)


def js(expr):
    res = call("Runtime.evaluate", {"expression": expr, "returnByValue": True, "awaitPromise": True})
    if "exceptionDetails" in res:
        raise RuntimeError("page script failed: %s" % json.dumps(res["exceptionDetails"])[:400])
    return res.get("result", {}).get("value")


def wait(what, expr, seconds=30):
    until = min(deadline, time.monotonic() + seconds)
    while time.monotonic() < until:
        if js(expr):
            return True
        time.sleep(0.1)
    failures.append("timed out waiting for " + what)
    return False


def check(what, ok):
    if not ok:
        failures.append(what)


def q(s):
    return json.dumps(s)


def submit(text):
    js("document.getElementById('input').value = %s; document.getElementById('f').requestSubmit(); true" % q(text))


def log_text():
    return js("document.getElementById('log').innerText") or ""


def shoot(width, height, moment=""):
    call("Emulation.setDeviceMetricsOverride",
         {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    # The resize is laid out before the next frame; the check waits for it rather than a time.
    wait("the layout at %d px" % width, "window.innerWidth === %d" % width, 10)
    check("no sideways scrolling at %d px (a long line did not wrap)" % width,
          js("document.documentElement.scrollWidth <= window.innerWidth + 1"))
    data = call("Page.captureScreenshot", {"format": "png"})["data"]
    with open(os.path.join(shot_dir, "%s%s-%d.png" % (case["name"], moment, width)), "wb") as f:
        f.write(base64.b64decode(data))


def prompts():
    submit(case["line"])
    if wait("the approval request", "!!document.querySelector('.approval button.allow')"):
        # The turn waits for the approval: a second line is refused, and stays in the box.
        submit(case["busy"])
        if wait("the refusal of a line sent while the turn runs", "!!document.querySelector('#log .refused')"):
            check("a line refused while the turn runs stays in the box",
                  js("document.getElementById('input').value") == case["busy"])
            check("the refusal reads %r" % case["busy_refusal"],
                  js("document.querySelector('#log .refused').innerText") == case["busy_refusal"])
            check("the refused line is not shown as sent", case["busy"] not in log_text())
        js("document.getElementById('input').value = ''; true")
        check("the approval names the tool's command", "letter.txt" in (js("document.querySelector('.approval').innerText") or ""))
        shoot(1280, 800, "-approval")
        js("document.querySelector('.approval button.allow').click(); true")
        wait("the approval to be taken", "!document.querySelector('.approval button.allow')")
    if wait("the question", "!!document.querySelector('.ask button.answer')"):
        js("document.querySelector('.ask button.answer').click(); true")  # nothing picked: refused by the page
        check("an answer with nothing picked is held back",
              js("!!document.querySelector('.ask button.answer')"))
        check("the question shows the option's description", "更稳妥" in (js("document.querySelector('.ask').innerText") or ""))
        if case.get("typed"):
            js("document.querySelector('.ask input[type=text]').value = %s;"
               "document.querySelector('.ask button.answer').click(); true" % q(case["typed"]))
        else:
            js("[...document.querySelectorAll('.ask input')].find(b => b.value === %s).click();"
               "document.querySelector('.ask button.answer').click(); true" % q(case["option"]))
    wait("the finished turn", "document.getElementById('log').innerText.includes(%s)" % q(case["answer"]), 60)
    check("markup from the model is shown as text", js("document.querySelector('#log b, #log img') === null"))
    check("direction overrides are dropped",
          not any(0x202A <= ord(c) <= 0x202E or 0x2066 <= ord(c) <= 0x2069
                  for c in js("document.getElementById('log').textContent")))
    wait("the turn's end with its time", "document.getElementById('log').innerText.includes(%s)" % q(case["done"]))

    refused_before = js("document.querySelectorAll('#log .refused').length")
    submit(case["refused"])
    if wait("the refusal", "document.querySelectorAll('#log .refused').length > %d" % refused_before):
        check("a refused line stays in the box", js("document.getElementById('input').value") == case["refused"])
    check("the log follows what arrives",
          js("(l => l.scrollHeight - l.scrollTop - l.clientHeight < 40)(document.getElementById('log'))"))
    pick = case.get("typed") or case["option"]
    check("the answered question names the answer", pick in (js("document.querySelector('.ask').innerText") or ""))
    check("no prompt is left open", js("!document.querySelector('.prompt .acts')"))
    check("the connection state is shown once",
          js("document.querySelectorAll('#conn').length === 1 && !document.querySelector('#log .lost')"))


def elsewhere():
    submit(case["line"])
    if not wait("the approval request", "!!document.querySelector('.approval button.allow')"):
        return
    # A page opened again while the approval waits shows it again, from the server's status.
    call("Page.reload")
    wait("the reloaded page to connect", 'document.readyState === "complete" && !!document.querySelector("#conn.ok")')
    if not wait("the waiting approval on the reloaded page", "!!document.querySelector('.approval button.allow')"):
        return
    check("the waiting approval is shown once", js("document.querySelectorAll('.approval').length") == 1)
    # Another client answers, by the route any client uses; the page learns it from the server.
    js("""fetch('/status').then(r => r.json()).then(st => fetch('/approve', {method: 'POST',
          headers: {'Content-Type': 'application/json'}, body: JSON.stringify({id: st.pendingApprovals[0].id, allow: true})}))
          .then(r => r.status)""")
    if wait("the approval to close", "!document.querySelector('.approval button.allow')"):
        check("the closed approval says it was handled elsewhere",
              case["elsewhere"] in (js("document.querySelector('.approval').innerText") or ""))
    wait("the question", "!!document.querySelector('.ask button.answer')")
    js("[...document.querySelectorAll('.ask input')].find(b => b.value === %s).click();"
       "document.querySelector('.ask button.answer').click(); true" % q(case["option"]))
    wait("the finished turn", "document.getElementById('log').innerText.includes(%s)" % q(case["answer"]), 60)


def stream():
    submit(case["line"])
    wait("the streamed answer", "document.getElementById('log').innerText.includes(%s)" % q(case["answer"]))
    wait("the turn's end", "document.getElementById('log').innerText.includes(%s)" % q(case["done"]))
    check("the reasoning is shown apart from the answer",
          case["reasoning"] in (js("[...document.querySelectorAll('#log .reasoning')].map(r => r.textContent).join()") or "")
          and case["reasoning"] not in (js("[...document.querySelectorAll('#log .text')].map(r => r.textContent).join()") or ""))
    check("the answer is shown once, not again with its whole message", log_text().count(case["answer"]) == 1)
    check("the usage is shown", case["usage"] in log_text())
    js("document.getElementById('compact').click(); true")
    wait("the compaction's summary", "(d => d && d.innerText.includes(%s))(document.querySelector('#log .compaction'))"
         % q(case["compaction"]))
    js("document.querySelector('#log .compaction').open = true; true")
    wait("the summary", "document.querySelector('#log .compaction').innerText.includes(%s)" % q(case["summary"]))


def session_item(title):
    return "[...document.querySelectorAll('#sessions .session')].find(li => li.querySelector('.title').innerText === %s)" % q(title)


def sessions():
    saved = session_item(case["saved"])
    if not wait("the saved session in the list", "!!" + saved):
        return
    check("the saved session is not the current one", not js(saved + ".classList.contains('current')"))
    js(saved + ".querySelector('button.open').click(); true")
    wait("the saved session to open",
         "(s => s && s.classList.contains('current'))(%s) && document.getElementById('log').innerText.includes(%s)"
         % (saved, q(case["saved_answer"])))
    js("document.getElementById('newSession').click(); true")
    wait("the new session", "document.getElementById('log').innerText.includes(%s)" % q(case["new_done"]))
    check("a new session starts with an empty conversation", case["saved_answer"] not in log_text())
    wait("the saved session to be listed as not current", "(s => s && !s.classList.contains('current'))(%s)" % saved)
    js(saved + ".querySelector('button.delete').click(); true")
    check("a deletion waits for its confirmation", js("!!" + saved))
    js(saved + ".querySelector('button.confirm').click(); true")
    wait("the deleted session to leave the list", "!" + saved)


def key(name, code):
    for kind in ("keyDown", "keyUp"):
        call("Input.dispatchKeyEvent", {"type": kind, "key": name, "code": name, "windowsVirtualKeyCode": code})


def controls():
    js("document.getElementById('input').focus(); true")
    call("Input.insertText", {"text": case["menu_prefix"]})
    if wait("the slash menu", "document.getElementById('slash').classList.contains('open')"):
        check("the menu offers %r" % case["menu_pick"],
              case["menu_pick"] in (js("document.getElementById('slash').innerText") or ""))
        key("Tab", 9)
        check("Tab takes the command into the box",
              js("document.getElementById('input').value") == case["menu_pick"] + " ")
        check("the menu closes after a pick", not js("document.getElementById('slash').classList.contains('open')"))
    js("document.getElementById('input').value = ''; true")
    js("document.getElementById('goal').value = %s; document.getElementById('setGoal').click(); true" % q(case["goal"]))
    wait("the goal to be shown", "document.getElementById('goalState').innerText.includes(%s)" % q(case["goal"]))
    js("document.getElementById('plan').click(); true")
    wait("plan mode to be shown on", "document.getElementById('modes').innerText.includes(%s)" % q(case["plan_on"]))
    js("(s => { s.value = %s; s.dispatchEvent(new Event('change')); })(document.getElementById('approvalMode')); true"
       % q(case["mode"]))
    wait("the approval mode to be shown", "document.getElementById('modes').innerText.includes(%s)" % q(case["mode_label"]))
    if wait("a checkpoint", "!!document.querySelector('#checkpoints button.rewind-conversation')"):
        check("the checkpoint time is local",
              not js("/Z|UTC|T\\d/.test(document.querySelector('#checkpoints .checkpoint .meta').innerText)"))
        js("document.querySelector('#checkpoints button.rewind-conversation').click(); true")
        wait("the rewind", "document.getElementById('log').innerText.includes(%s)" % q(case["rewound"]))
        wait("the rewound turn to leave the log",
             "!document.getElementById('log').innerText.includes(%s)" % q(case["first_answer"]))


def reconnect():
    signal = case["signal"]
    open(signal + ".drop", "w").close()
    wait("the page to notice the drop", "!!document.querySelector('#conn.lost')")
    # Down through the drop and two refused retries; the note is said once all along.
    most = 0
    until = min(deadline, time.monotonic() + 30)
    while time.monotonic() < until and js("window.streamErrors") < 3:
        most = max(most, js("document.querySelectorAll('#log .lost').length"))
        time.sleep(0.1)
    check("the retries were refused while the server was down", js("window.streamErrors") >= 3)
    open(signal + ".restart", "w").close()
    while time.monotonic() < deadline and not js("!!document.querySelector('#conn.ok')"):
        most = max(most, js("document.querySelectorAll('#log .lost').length"))
        time.sleep(0.1)
    check("the page reconnected", js("!!document.querySelector('#conn.ok')"))
    check("the drop is told once, not once per retry (told %d times)" % most, most == 1)
    wait("the note that the connection is back", "document.getElementById('log').innerText.includes(%s)" % q(case["back"]))
    check("the return is told once", js("document.querySelectorAll('#log .back').length") == 1)


session = None
try:
    target = browser.call("Target.createTarget", {"url": "about:blank"}, None, deadline)["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True}, None, deadline)["sessionId"]
    ua = js("navigator.userAgent")
    call("Emulation.setUserAgentOverride", {"userAgent": ua, "acceptLanguage": case["lang"]})
    call("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
    call("Page.enable")
    call("Page.addScriptToEvaluateOnNewDocument", {"source": COUNT_STREAM_ERRORS})
    call("Page.navigate", {"url": url})
    wait("the stream to connect", 'document.readyState === "complete" && !!document.querySelector("#conn.ok")')
    shown = js("document.body.innerText") or ""
    for name, want in case["texts"].items():
        check("the page shows %r (%s)" % (want, name), want in shown)
    {"prompts": prompts, "stream": stream, "elsewhere": elsewhere, "sessions": sessions, "controls": controls, "reconnect": reconnect}[case["scenario"]]()
    check("no request leaves the server",
          js("performance.getEntriesByType('resource').every(e => e.name.startsWith(location.origin))"))
    shoot(1280, 800)
    shoot(320, 700)
    # The side panel is a drawer at this width.
    js("document.getElementById('sideToggle').click(); true")
    check("the side panel opens at 320 px", js("getComputedStyle(document.getElementById('side')).display !== 'none'"))
    shoot(320, 700, "-panel")
    js("document.getElementById('sideClose').click(); true")
    check("the side panel closes again", js("getComputedStyle(document.getElementById('side')).display === 'none'"))
except Exception as e:  # a failed command is one more failed check
    failures.append("%s: %s" % (type(e).__name__, e))
text = ""
try:
    text = log_text()
except Exception:  # the browser is gone: the failures say why
    pass
browser.kill()
for f in failures:
    print("FAILED: " + f)
print(text)
sys.exit(1 if failures else 0)
