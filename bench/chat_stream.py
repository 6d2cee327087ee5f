#!/usr/bin/env python3
"""CPU per streamed chunk of the chat screen beside `vusk run`, and key latency in a burst.

Serves an OpenAI-compatible stream on 127.0.0.1: one answer of CHUNKS "word " deltas, PACE_MS
apart. The chat screen runs in a tmux pane (100 by 30) with its real loop; its CPU (user and
system, from its CPU clock) is counted from the prompt until the turn's usage line is drawn. `vusk run`
takes the same stream. Each side has what a turn costs whatever its length subtracted, measured
its own way: a one-chunk run of `vusk run` (its start-up and its turn), a one-chunk turn of the
chat screen (its turn: the request, the title, the usage line), so that both figures are the
cost of the stream alone. The runs alternate, so a busy machine weighs on both alike; the
medians over TURNS turns a side (so that one turn that met a burst of load does not decide
the figure) are printed, and their ratio beside the goal (at most 1.5).

Then the burst: BURST deltas in one write. While they arrive (KEY_AFTER_MS after the fake began
to write them; the screen takes about half a second over them) a key is typed, and the time
until it shows in the composer is printed beside the goal (at most 50 ms).

    bench/chat_stream.py build/dev/cmd/vusk/vusk [turns]
    bench/chat_stream.py build/test/cmd/vusk/vusk --smoke   (one short turn a side)
"""
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_process import event, measured, tree_cpu_ms  # noqa: E402

CHUNKS = 1000
PACE_MS = 5
BURST = 50000
TURNS = 7
KEY_RUNS = 3
GOAL_RATIO = 1.5
GOAL_KEY_MS = 50
KEY_AFTER_MS = 50


class Fake(http.server.BaseHTTPRequestHandler):
    chunks = CHUNKS
    pace = PACE_MS / 1000.0
    burst_started = threading.Event()
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if b"Generate a very short title" in body:
            return self.send_all([event({"content": "Notes"}), event({}, "stop")])
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        if Fake.pace == 0:
            payload = "".join(event({"content": "word "}) for _ in range(Fake.chunks))
            Fake.burst_started.set()
            self.chunk(payload)
        else:
            for _ in range(Fake.chunks):
                self.chunk(event({"content": "word "}))
                time.sleep(Fake.pace)
        usage = {"choices": [], "usage": {"prompt_tokens": 100, "completion_tokens": 10, "total_tokens": 110}}
        self.chunk(event({}, "stop") + "data: " + json.dumps(usage) + "\n\n" + "data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def chunk(self, text):
        data = text.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def send_all(self, events):
        payload = "".join(events).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def home_for(tmp, port):
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, ".vusk"), exist_ok=True)
    with open(os.path.join(home, ".vusk", "config.toml"), "w") as f:
        f.write('default_model = "fake"\n[[providers]]\nname = "fake"\nkind = "openai"\n'
                'base_url = "http://127.0.0.1:%d"\nmodel = "m1"\napi_key_env = "FAKE_KEY"\n' % port)
    work = os.path.join(tmp, "work")
    os.makedirs(os.path.join(work, ".git"), exist_ok=True)
    return home, work


class Pane:
    def __init__(self, binary, home, work, socket):
        self.socket = socket
        env = "env -i HOME=%s PATH=/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 FAKE_KEY=k" % home
        self.tmux("new-session", "-d", "-s", "b", "-x", "100", "-y", "30",
                  "cd %s && exec %s %s" % (work, env, binary))
        self.wait_for("Ctrl-D", 20)
        pid = int(self.tmux("display-message", "-p", "-t", "b", "#{pane_pid}").strip())
        self.pid = pid

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), check=True,
                              capture_output=True, text=True).stdout

    def capture(self):
        return self.tmux("capture-pane", "-p", "-t", "b")

    def wait_for(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.capture():
                return True
            time.sleep(0.002)
        raise RuntimeError("never shown: %r\n%s" % (text, self.capture()))

    def send(self, *keys):
        self.tmux("send-keys", "-t", "b", *keys)

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        # A screen stopped mid-turn saves its session on the way out: it is waited for, so that
        # the temporary home is not taken away under it.
        deadline = time.monotonic() + 10
        while os.path.exists("/proc/%d" % self.pid) and time.monotonic() < deadline:
            time.sleep(0.01)


def chat_turn(binary, port, tmp, n):
    home, work = home_for(tmp, port)
    pane = Pane(binary, home, work, "chatbench%d-%d" % (os.getpid(), n))
    try:
        before, reaped = tree_cpu_ms(pane.pid)
        pane.send("-l", "say words")
        pane.send("Enter")
        pane.wait_for(" tok · in ", 120)
        after, reaped_after = tree_cpu_ms(pane.pid)
        if reaped_after != reaped:
            raise RuntimeError("the chat screen reaped a process during the turn, whose CPU the "
                               "kernel gives in 10 ms ticks only: the turn's figure would be coarse")
        return after - before
    finally:
        pane.close()


def run_turn(binary, port, tmp):
    home, work = home_for(tmp, port)
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "FAKE_KEY": "k", "LANG": "C"}
    code, err, ms, _ = measured([binary, "run", "say words"], cwd=work, env=env)
    if code != 0:
        raise RuntimeError("vusk run failed: " + err)
    return ms


def key_latency(binary, port, tmp):
    """Milliseconds from a typed key to its showing in the composer, while BURST deltas arrive."""
    Fake.chunks, Fake.pace = BURST, 0
    home, work = home_for(tmp, port)
    pane = Pane(binary, home, work, "chatburst%d" % os.getpid())
    try:
        Fake.burst_started.clear()
        pane.send("-l", "say words")
        pane.send("Enter")
        if not Fake.burst_started.wait(60):
            raise RuntimeError("the burst was never asked for\n" + pane.capture())
        time.sleep(KEY_AFTER_MS / 1000.0)
        started = time.monotonic()
        pane.send("-l", "Q")
        deadline = started + 10
        while time.monotonic() < deadline:
            screen = pane.capture()
            if any(line.strip().endswith("Q") or "Q " in line for line in screen.splitlines()[-8:]):
                # The answer shows once the burst is taken in: before that, the key came during it.
                return (time.monotonic() - started) * 1000, "word word" not in screen
            time.sleep(0.001)
        raise RuntimeError("the key never showed\n" + pane.capture())
    finally:
        pane.close()


def main():
    global CHUNKS, BURST, KEY_RUNS
    args = [a for a in sys.argv[1:] if a != "--smoke"]
    smoke = len(args) < len(sys.argv) - 1
    if not args or shutil.which("tmux") is None:
        print(__doc__)
        sys.exit(2)
    binary = os.path.abspath(args[0])
    runs = int(args[1]) if len(args) > 1 else TURNS
    if smoke:
        CHUNKS, BURST, KEY_RUNS, runs = 20, 500, 1, 1
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fake)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    chat, run = [], []
    with tempfile.TemporaryDirectory() as tmp:
        Fake.chunks = 1
        startup = statistics.median(run_turn(binary, port, tmp) for _ in range(runs))
        one_turn = statistics.median(chat_turn(binary, port, tmp, n) for n in range(runs))
        Fake.chunks = CHUNKS
        for n in range(runs):
            chat.append(chat_turn(binary, port, tmp, n) - one_turn)
            run.append(run_turn(binary, port, tmp) - startup)
        chat_us = statistics.median(chat) * 1000 / (CHUNKS - 1)
        run_us = statistics.median(run) * 1000 / (CHUNKS - 1)
        print("chat screen: %.0f µs CPU per chunk (one-chunk turn %.1f ms subtracted); "
              "vusk run: %.0f µs (one-chunk run %.1f ms subtracted)"
              % (chat_us, one_turn, run_us, startup))
        print("turns, ms of CPU for the stream: chat screen %s; vusk run %s"
              % (" ".join("%.0f" % x for x in chat), " ".join("%.0f" % x for x in run)))
        print("ratio %.2f (goal ≤ %.1f)" % (chat_us / run_us, GOAL_RATIO))
        keys = [key_latency(binary, port, tmp) for _ in range(KEY_RUNS)]
        ms = [k[0] for k in keys]
        print("key during a %d-delta burst: %.0f ms median, %.0f ms worst (goal ≤ %d); "
              "%d of %d shown while the burst was still being taken in"
              % (BURST, statistics.median(ms), max(ms), GOAL_KEY_MS, sum(k[1] for k in keys), len(keys)))
    server.shutdown()


if __name__ == "__main__":
    main()
