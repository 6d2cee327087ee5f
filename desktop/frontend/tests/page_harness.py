"""Headless Chromium with the desktop page: DIST is served from 127.0.0.1 together with a fake
identity service, and each Page has the page's bridge replaced by the scripted fake
(fake_bridge.js). Imported by page_test.py and page_bench.py, which take CHROMIUM DIST OUT;
exits 77 at import when there is no Chromium.
"""
import base64
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time

chromium, dist, out = sys.argv[1:4]
if not shutil.which(chromium):
    print("skipped: no chromium at " + chromium)
    sys.exit(77)
os.makedirs(out, exist_ok=True)
here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no compiled copy left in the source tree
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tests", "support"))
from devtools_pipe import Chromium  # noqa: E402
with open(os.path.join(here, "fake_bridge.js"), encoding="utf-8") as f:
    FAKE_BRIDGE = f.read()

logins = []
# The collaboration service's notification pages as the page asks for them: a list of
# (query, authorization) pairs, and the pages it answers in turn (then empty pages).
notification_requests = []
notification_pages = []
# Other reads of the collaboration service: path (after /identity) → the JSON it answers.
service_answers = {}


class Server(http.server.SimpleHTTPRequestHandler):
    """The built page, and the identity service's login route as the page assumes it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=dist, **kwargs)

    def log_message(self, *args):
        pass

    def cors(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Access-Control-Allow-Methods", "POST")

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.end_headers()

    def do_GET(self):
        answer = service_answers.get(self.path[len("/identity"):]) if self.path.startswith("/identity/") else None
        if answer is None and not self.path.startswith("/identity/api/collaboration/notifications?"):
            return super().do_GET()
        if answer is None:
            notification_requests.append((self.path.split("?", 1)[1], self.headers.get("Authorization", "")))
            answer = notification_pages.pop(0) if notification_pages else {"items": [], "nextCursor": 0, "hasMore": False}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(min(int(self.headers.get("Content-Length", "0")), 65536))
        if self.path != "/identity/api/auth/login":
            self.send_response(404)
            self.end_headers()
            return
        creds = json.loads(body or b"{}")
        logins.append(creds)
        good = creds == {"account": "张律师", "password": "正确的密码"}
        status, data = 200, json.dumps({"token": "tok-from-form"}).encode()
        if creds.get("account") == "服务故障":  # an HTML error page, not the service's JSON
            status, data = 503, b"<html><body>Service Unavailable</body></html>"
        elif creds.get("account") == "英文答复":  # the service's own words are English
            status, data = 401, json.dumps({"message": "unauthorized"}).encode()
        elif not good:
            status, data = 401, json.dumps({"message": "账号或密码错误"}).encode()
        self.send_response(status)
        self.cors()
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Server)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
base = "http://127.0.0.1:%d" % httpd.server_address[1]

profile = tempfile.mkdtemp(prefix="vusk-page-")
# A fake microphone that the page may use without a prompt, for the composer's dictation.
browser = Chromium(chromium, profile, ["--hide-scrollbars", "--use-fake-device-for-media-stream",
                                       "--use-fake-ui-for-media-stream"])


def cdp(method, params=None, session=None, limit=30):
    return browser.call(method, params, session, time.monotonic() + limit)


class Page:
    def __init__(self, replies, width=1000, height=700, auth_url=None, init=""):
        self.target = cdp("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = cdp("Target.attachToTarget", {"targetId": self.target, "flatten": True})["sessionId"]
        cdp("Page.enable", session=self.session)
        # A lawyer in China: times on the page are local (UTC+8).
        cdp("Emulation.setTimezoneOverride", {"timezoneId": "Asia/Shanghai"}, self.session)
        self.size(width, height)
        setup = "window.__FAKE__ = %s;" % json.dumps({"replies": replies})
        if auth_url:
            setup += "window.__VUSK_AUTH_URL__ = %s;" % json.dumps(auth_url)
        setup += init
        cdp("Page.addScriptToEvaluateOnNewDocument", {"source": setup + FAKE_BRIDGE}, self.session)
        cdp("Page.navigate", {"url": base + "/index.html"}, self.session)
        self.wait("document.readyState === 'complete'")

    def size(self, width, height):
        cdp("Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}, self.session)

    # `gesture`: as if she had just pressed a key (a copy to the clipboard asks for that).
    def eval(self, expr, gesture=False):
        res = cdp("Runtime.evaluate", {"expression": expr, "returnByValue": True, "awaitPromise": True,
                                       "userGesture": gesture}, self.session)
        if "exceptionDetails" in res:
            raise RuntimeError("page: %s" % res["exceptionDetails"].get("exception", {}).get("description"))
        return res.get("result", {}).get("value")

    # A deadline a busy machine does not exceed; it only matters to a check that fails.
    def wait(self, expr, limit=60):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.eval("!!(%s)" % expr):
                return True
            time.sleep(0.05)
        raise AssertionError("never held: %s\n  page: %s\n  calls: %s" % (
            expr, self.eval("document.body.innerText.slice(0, 400)"),
            self.eval("JSON.stringify(window.__calls).slice(0, 600)")))

    def settle(self):
        # Two frames and a moment, so that scheduled renders and replies have landed.
        self.eval("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 100))))")

    def calls(self, method):
        return self.eval("window.__calls.filter(c => c.method === %s).map(c => c.args)" % json.dumps(method))

    def emit(self, name, payload=None):
        self.eval("window.__emit(%s, %s); true" % (json.dumps(name), json.dumps(payload)))

    def click_text(self, selector, text, limit=60):
        # As a person waits for the button to show: a render still on its way is not a failure.
        click = """(() => { const b = [...document.querySelectorAll(%s)].find(e => e.textContent.trim() === %s);
                     if (!b) return false; b.click(); return true; })()""" % (json.dumps(selector), json.dumps(text))
        deadline = time.monotonic() + limit
        while not self.eval(click):
            assert time.monotonic() < deadline, "no %s with text %s" % (selector, text)
            time.sleep(0.05)

    def screenshot(self, name):
        data = cdp("Page.captureScreenshot", {"format": "png"}, self.session)["data"]
        with open(os.path.join(out, name), "wb") as f:
            f.write(base64.b64decode(data))

    def assert_quiet(self):
        # No console error, and no hostile name ran as markup.
        errors = self.eval("window.__consoleErrors")
        assert not errors, "console errors: %s" % errors
        assert not self.eval("window.__pwned"), "markup in a name ran"

    def close(self):
        cdp("Target.closeTarget", {"targetId": self.target})


def shutdown():
    browser.kill()
    httpd.shutdown()
    shutil.rmtree(profile, ignore_errors=True)
