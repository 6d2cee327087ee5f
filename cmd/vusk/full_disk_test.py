"""A conversation of `vusk serve` whose home disk fills up mid-conversation answers again once the
space is freed: the turn that met the full disk ends with its cause, and the next one reaches the
model and is saved, its audit log whole. The home is a small tmpfs in a mount namespace of the
test's own (skipped, 77, where none can be made); the model is a fake on 127.0.0.1.

usage: unshare -m --propagation private python3 full_disk_test.py VUSK
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

vusk = os.path.abspath(sys.argv[1])
root = tempfile.mkdtemp(prefix="vusk-full-disk-")
home = os.path.join(root, "home")
os.makedirs(home)
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", home], capture_output=True).returncode != 0:
    print("skipped: no tmpfs can be mounted here")
    shutil.rmtree(root)
    sys.exit(77)

asked = []


class Model(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        last = [m for m in request.get("messages", []) if m.get("role") == "user"][-1]["content"]
        if "Generate a very short title" not in json.dumps(request, ensure_ascii=False):
            asked.append(last if isinstance(last, str) else json.dumps(last, ensure_ascii=False))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        # Long enough that its records need more than the page an audit log already has.
        for piece in ["回答：", "已收到。"] + ["本案借款事实清楚。"] * 800:
            body = {"choices": [{"index": 0, "delta": {"content": piece}, "finish_reason": None}]}
            self.wfile.write(("data: %s\n\n" % json.dumps(body, ensure_ascii=False)).encode())
        self.wfile.write(b'data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n')
        self.close_connection = True


model = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Model)
threading.Thread(target=model.serve_forever, daemon=True).start()
os.makedirs(os.path.join(home, ".vusk"))
os.makedirs(os.path.join(home, "work"))
with open(os.path.join(home, ".vusk", "config.toml"), "w") as f:
    f.write('default_model = "fake"\n[sandbox]\nbash = "off"\n[[providers]]\nname = "fake"\nkind = "openai"\n'
            'base_url = "http://127.0.0.1:%d"\nmodel = "m"\napi_key_env = "FAKE_KEY"\n' % model.server_address[1])
env = {k: v for k, v in os.environ.items() if not k.startswith(("VUSK_", "BRIMLOW_", "XDG_"))}
env.update(HOME=home, FAKE_KEY="sk-test", NO_PROXY="127.0.0.1")
serve = subprocess.Popen([vusk, "serve", "--addr", "127.0.0.1:0", "--auth", "token"], cwd=os.path.join(home, "work"),
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
failed = []


def check(ok, what):
    if not ok:
        failed.append(what)
        print("FAIL:", what)


try:
    addr = token = None
    deadline = time.monotonic() + 60
    for line in serve.stdout:
        if "share: http://" in line:
            addr = line.split("http://")[1].split("/")[0]
            token = line.strip().split("token=")[1]
            break
        if time.monotonic() > deadline:
            break
    if not addr:
        raise SystemExit("FAIL: vusk serve printed no address")
    cookie = {"Cookie": "vusk_token=" + token}
    events = []

    def follow():
        with urllib.request.urlopen(urllib.request.Request("http://%s/events" % addr, headers=cookie)) as r:
            for raw in r:
                line = raw.decode("utf-8", "replace").strip()
                if line.startswith("data: "):
                    events.append(json.loads(line[6:]))

    threading.Thread(target=follow, daemon=True).start()
    time.sleep(0.5)

    def ask(question):
        """The turn's end (its error, "" for none) once it comes, within a minute."""
        seen = len(events)
        req = urllib.request.Request("http://%s/submit" % addr, method="POST",
                                     data=json.dumps({"input": question, "protectLocalFiles": False}).encode(),
                                     headers=dict(cookie, **{"Content-Type": "application/json"}))
        with urllib.request.urlopen(req) as r:
            check(r.status == 202, "%s: submit answered %d" % (question, r.status))
        until = time.monotonic() + 60
        while time.monotonic() < until:
            done = [e for e in events[seen:] if e.get("kind") == "turn_done"]
            if done:
                return done[0].get("err", "")
            time.sleep(0.1)
        check(False, "%s: no turn end within a minute" % question)
        return None

    check(ask("第一个问题") == "", "the first turn failed")
    filler = os.path.join(home, "filler")
    # Filled to the last byte: large pieces, then ever smaller ones.
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    for size in (1 << 20, 1 << 12, 1):
        try:
            while os.write(fd, b"\0" * size) == size:
                pass
        except OSError:
            pass
    os.close(fd)
    err = ask("磁盘满时的问题")
    check(err is not None and "no space left on device" in err, "the full disk's turn ended with %r" % err)
    os.remove(filler)
    for question in ("空间释放后的问题", "再问一次"):
        check(ask(question) == "", "%s: the turn failed after the space was freed" % question)
        check(asked and asked[-1] == question, "%s did not reach the model: %s" % (question, asked))
    # Saved: the session file holds the answers of the conversation after the full disk, and its
    # audit log reads as one chain: the conversation opens again after another one.
    sessions = [os.path.join(d, n) for d, _, names in os.walk(home) for n in names if n.endswith(".jsonl")]
    saved = "".join(open(p, encoding="utf-8").read() for p in sessions)
    check("再问一次" in saved and saved.count("回答：已收到。") >= 3, "the conversation after the full disk was not saved")

    def post(path, body):
        req = urllib.request.Request("http://%s%s" % (addr, path), method="POST", data=json.dumps(body).encode(),
                                     headers=dict(cookie, **{"Content-Type": "application/json"}))
        try:
            with urllib.request.urlopen(req) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    status, body = post("/new", {})
    check(status == 200, "a new conversation: %d %s" % (status, body))
    mine = [p for p in sessions if "再问一次" in open(p, encoding="utf-8").read()]
    status, body = post("/resume", {"path": mine[0] if mine else ""})
    check(status == 204, "the conversation did not open again: %d %s" % (status, body))
finally:
    serve.terminate()
    try:
        serve.wait(10)
    except subprocess.TimeoutExpired:
        serve.kill()
    model.shutdown()
    subprocess.run(["umount", home])
    shutil.rmtree(root, ignore_errors=True)
sys.exit(1 if failed else 0)
