"""Drives headless Chromium over its DevTools pipe through a turn that waits for the user: sends a
line from the page, allows the tool call it asks approval for, answers its question, waits for the
answer, then sends a line the server refuses. Screenshots at 1280 and 320 px go to SHOT_DIR.
Exit 0 when every check held, 1 otherwise; each failed check and the page's text go to standard
output.

usage: browser_prompts.py CHROMIUM PROFILE_DIR URL SHOT_DIR CASE_JSON TIMEOUT_SECONDS
CASE_JSON: {"lang": browser language, "line": text to send, "option": label to pick,
            "answer": text the finished turn shows, "refused": a line the server refuses,
            "texts": {name: text the page must show in that language}}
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


def shoot(name, width, height):
    call("Emulation.setDeviceMetricsOverride",
         {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    time.sleep(0.3)  # one layout pass after the resize
    check("no sideways scrolling at %d px (a long line did not wrap)" % width,
          js("document.documentElement.scrollWidth <= window.innerWidth + 1"))
    data = call("Page.captureScreenshot", {"format": "png"})["data"]
    with open(os.path.join(shot_dir, name), "wb") as f:
        f.write(base64.b64decode(data))


session = None
text = ""
try:
    target = browser.call("Target.createTarget", {"url": "about:blank"}, None, deadline)["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True}, None, deadline)["sessionId"]
    ua = js("navigator.userAgent")
    call("Emulation.setUserAgentOverride", {"userAgent": ua, "acceptLanguage": case["lang"]})
    call("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
    call("Page.enable")
    call("Page.navigate", {"url": url})
    wait("the stream to connect", 'document.readyState === "complete" && !!document.querySelector("#conn.ok")')
    for name, want in case["texts"].items():
        check("the page shows %r (%s)" % (want, name), want in (js("document.body.innerText") or ""))

    js("document.getElementById('input').value = %s; document.getElementById('f').requestSubmit(); true"
       % json.dumps(case["line"]))
    if wait("the approval request", "!!document.querySelector('.approval button.allow')"):
        shoot("approval-1280.png", 1280, 800)
        js("document.querySelector('.approval button.allow').click(); true")
        wait("the approval to be taken", "!document.querySelector('.approval button.allow')")
    if wait("the question", "!!document.querySelector('.ask button.answer')"):
        js("document.querySelector('.ask button.answer').click(); true")  # nothing picked: refused by the page
        check("an answer with nothing picked is held back",
              js("!!document.querySelector('.ask button.answer')"))
        js("[...document.querySelectorAll('.ask input')].find(b => b.value === %s).click();"
           "document.querySelector('.ask button.answer').click(); true" % json.dumps(case["option"]))
    wait("the finished turn", "document.getElementById('log').innerText.includes(%s)" % json.dumps(case["answer"]), 60)
    check("markup from the model is shown as text", js("document.querySelector('#log b, #log img') === null"))
    check("direction overrides are dropped",
          not any(0x202A <= ord(c) <= 0x202E or 0x2066 <= ord(c) <= 0x2069
                  for c in js("document.getElementById('log').textContent")))

    js("document.getElementById('input').value = %s; document.getElementById('f').requestSubmit(); true"
       % json.dumps(case["refused"]))
    if wait("the refusal", "!!document.querySelector('#log .refused')"):
        check("a refused line stays in the box", js("document.getElementById('input').value") == case["refused"])
    check("the log follows what arrives",
          js("(l => l.scrollHeight - l.scrollTop - l.clientHeight < 40)(document.getElementById('log'))"))
    check("the answered question names the pick", case["option"] in (js("document.querySelector('.ask').innerText") or ""))
    check("the connection state is shown once",
          js("document.querySelectorAll('#conn').length === 1 && !document.querySelector('#log .lost')"))
    check("no request leaves the server",
          js("performance.getEntriesByType('resource').every(e => e.name.startsWith(location.origin))"))
    shoot("done-1280.png", 1280, 800)
    shoot("done-320.png", 320, 700)
    text = js("document.getElementById('log').innerText") or ""
except Exception as e:  # a failed command is one more failed check
    failures.append("%s: %s" % (type(e).__name__, e))
finally:
    browser.kill()
for f in failures:
    print("FAILED: " + f)
print(text)
sys.exit(1 if failures else 0)
