"""Drives headless Chromium over its DevTools pipe: opens a page, types a line into the page's
form, sends it, and waits until the page shows a text. Exit 0 when it did, 1 otherwise; the
page's text goes to standard output either way.

usage: browser_page.py CHROMIUM PROFILE_DIR URL LINE EXPECTED TIMEOUT_SECONDS
"""
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # no compiled copy left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from devtools_pipe import Chromium  # noqa: E402

chromium, profile, url, typed, expected, limit = sys.argv[1:7]
deadline = time.monotonic() + float(limit)

browser = Chromium(chromium, profile)


def call(method, params=None, session=None):
    return browser.call(method, params, session, deadline)


def page_eval(session, expr):
    res = call("Runtime.evaluate", {"expression": expr, "returnByValue": True}, session)
    return res.get("result", {}).get("value")


text = ""
ok = False
try:
    target = call("Target.createTarget", {"url": url})["targetId"]
    session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    # The page connects its event stream once it has loaded the history.
    while time.monotonic() < deadline and not page_eval(
            session, 'document.readyState === "complete" && performance.getEntriesByType("resource")'
                     '.some(e => e.name.endsWith("/history"))'):
        time.sleep(0.1)
    time.sleep(0.5)
    page_eval(session, "document.getElementById('input').value = %s;"
                       "document.getElementById('f').requestSubmit(); true" % json.dumps(typed))
    while time.monotonic() < deadline:
        text = page_eval(session, "document.getElementById('log').innerText") or ""
        if expected in text:
            ok = True
            break
        time.sleep(0.1)
finally:
    browser.kill()
print(text)
sys.exit(0 if ok else 1)
