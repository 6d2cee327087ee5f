"""Drives headless Chromium over its DevTools pipe: opens a page, types a line into the page's
form, sends it, and waits until the page shows a text. Exit 0 when it did, 1 otherwise; the
page's text goes to standard output either way.

usage: browser_page.py CHROMIUM PROFILE_DIR URL LINE EXPECTED TIMEOUT_SECONDS
"""
import json
import os
import signal
import subprocess
import sys
import time

chromium, profile, url, typed, expected, limit = sys.argv[1:7]
deadline = time.monotonic() + float(limit)

# Chromium reads commands from descriptor 3 and writes answers to descriptor 4, NUL-separated.
to_browser_r, to_browser_w = os.pipe()
from_browser_r, from_browser_w = os.pipe()


def child_fds():
    # Through fresh copies, so that neither end is overwritten by the other's move.
    read_end, write_end = os.dup(to_browser_r), os.dup(from_browser_w)
    os.dup2(read_end, 3)
    os.dup2(write_end, 4)


proc = subprocess.Popen(
    [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
     "--user-data-dir=" + profile, "--no-first-run", "about:blank"],
    pass_fds=(3, 4), preexec_fn=child_fds,
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
os.close(to_browser_r)
os.close(from_browser_w)
os.set_blocking(from_browser_r, False)
pending = b""
next_id = 0


def call(method, params=None, session=None):
    global pending, next_id
    next_id += 1
    msg = {"id": next_id, "method": method, "params": params or {}}
    if session:
        msg["sessionId"] = session
    os.write(to_browser_w, json.dumps(msg).encode() + b"\0")
    while time.monotonic() < deadline:
        while b"\0" in pending:
            raw, pending = pending.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == next_id:
                if "error" in reply:
                    raise RuntimeError(reply["error"])
                return reply.get("result", {})
        try:
            chunk = os.read(from_browser_r, 65536)
            if not chunk:
                raise RuntimeError("chromium closed its pipe")
            pending += chunk
        except BlockingIOError:
            time.sleep(0.02)
    raise TimeoutError(method)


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
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
print(text)
sys.exit(0 if ok else 1)
