#!/usr/bin/env python3
"""Event bursts of a whole `vusk serve` process to readers that read and one that never does.

Serves a scripted model on 127.0.0.1 (a bash call printing 3,000 lines, then an answer streamed
as 2,000 chunks at once), starts the given vusk binary against it in a temporary home and
workspace, opens three event-stream readers that read continuously and one that reads nothing
after ": connected", and submits the turn again and again. Prints how many runs reached every
reader whole (the tool result and turn_done, no drop notice), the median and worst time of a run
until the last reader had its turn_done, and the server's peak resident memory.

    bench/serve_burst.py build/release/cmd/vusk/vusk [runs]

With --readers, the server's CPU time for one streamed answer of 2,000 chunks with 0, 1, 10, 32
and 64 readers that all read (three turns each, medians), and the extra per reader beside its
goal (at most 5 ms a reader a turn); every reader must connect.

    bench/serve_burst.py build/release/cmd/vusk/vusk --readers
"""
import http.server
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_process import event, process_cpu_ms  # noqa: E402  one model stream event, as the other process bench sends

TOKEN = "bench-token-1"
LINES = 3000
CHUNKS = 2000


class Fake(http.server.BaseHTTPRequestHandler):
    served = 0
    answers_only = False

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if b"Generate a very short title" in body:
            events = [event({"content": "Bench"}), event({}, "stop")]
        elif Fake.served % 2 == 0 and not Fake.answers_only:
            args = {"command": "for i in $(seq 1 %d); do echo line $i; done" % LINES}
            call = {"index": 0, "id": "call_%d" % Fake.served, "type": "function",
                    "function": {"name": "bash", "arguments": json.dumps(args)}}
            events = [event({"tool_calls": [call]}), event({}, "tool_calls")]
            Fake.served += 1
        else:
            events = [event({"content": "词 "}) for _ in range(CHUNKS)] + [event({}, "stop")]
            Fake.served += 1
        events.append("data: [DONE]\n\n")
        payload = "".join(events).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


class Reader(threading.Thread):
    """One /events stream; counts what arrives. A stalled one stops after ": connected"."""

    def __init__(self, port, stalled=False):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        if stalled:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.sendall(("GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: vusk_token=%s\r\n\r\n"
                           % (port, TOKEN)).encode())
        self.stalled = stalled
        self.lock = threading.Lock()
        self.turn_done = self.tool_result = self.dropped = 0
        self.tail = b""
        self.seen_connected = False

    def run(self):
        while True:
            try:
                data = self.sock.recv(1 << 16)
            except OSError:
                return
            if not data:
                return
            text = self.tail + data
            if b": connected" in text:
                self.seen_connected = True
            with self.lock:
                self.turn_done += text.count(b'"kind":"turn_done"')
                self.tool_result += text.count(b'"kind":"tool_result"')
                self.dropped += text.count(b"fell behind")
            self.tail = text[-32:]
            if self.stalled and b": connected" in text:
                return

    def counts(self):
        with self.lock:
            return self.turn_done, self.tool_result, self.dropped

    def connected(self):
        return self.seen_connected

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Cookie": "vusk_token=" + TOKEN, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return r.status, r.read()


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def one_turn(port, pid, readers, turn):
    """Server CPU ms of one answer, until every reader has its turn_done."""
    before = process_cpu_ms(pid)
    request(port, "POST", "/submit", {"input": "talk"})
    start = time.monotonic()
    while time.monotonic() - start < 120:
        if all(r.counts()[0] >= turn for r in readers):
            break
        time.sleep(0.005)
    while json.loads(request(port, "GET", "/status")[1])["running"]:
        time.sleep(0.01)
    return process_cpu_ms(pid) - before


def readers_cost(port, pid):
    """Prints the server's CPU per turn by reader count and the extra per reader."""
    turns = 3
    cost = {}
    for count in (0, 1, 10, 32, 64):
        readers = [Reader(port) for _ in range(count)]
        for r in readers:
            r.start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not all(r.connected() for r in readers):
            time.sleep(0.01)
        connected = sum(r.connected() for r in readers)
        cost[count] = statistics.median(one_turn(port, pid, readers, t) for t in range(1, turns + 1))
        for r in readers:
            r.close()
        extra = "" if count == 0 else "  extra per reader %.1f ms (goal <= 5)" % ((cost[count] - cost[0]) / count)
        print("  %2d readers (%2d connected): server CPU per turn %6.1f ms%s"
              % (count, connected, cost[count], extra))
        if connected != count:
            print("  not every reader connected (goal: 64 connect)")
        time.sleep(0.3)


def main():
    global CHUNKS
    binary = os.path.abspath(sys.argv[1])
    if "--readers" in sys.argv:
        Fake.answers_only = True
    runs = int(sys.argv[2]) if len(sys.argv) > 2 and not sys.argv[2].startswith("--") else 20
    # A smoke run (CI): one short run, so that the bench is seen to work.
    if "--smoke" in sys.argv:
        CHUNKS, runs = 50, 1
    fake = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fake)
    threading.Thread(target=fake.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as tmp:
        home, work = os.path.join(tmp, "home"), os.path.join(tmp, "work")
        os.makedirs(os.path.join(home, ".vusk"))
        os.makedirs(os.path.join(work, ".git"))
        with open(os.path.join(home, ".vusk", "config.toml"), "w") as f:
            f.write('default_model = "fake"\n[sandbox]\nbash = "off"\n'
                    '[[providers]]\nname = "fake"\nkind = "openai"\n'
                    'base_url = "http://127.0.0.1:%d"\nmodel = "m1"\n'
                    'api_key_env = "FAKE_KEY"\n' % fake.server_address[1])
        port = free_port()
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "FAKE_KEY": "k", "LANG": "C", "VUSK_SERVE_TOKEN": TOKEN}
        proc = subprocess.Popen([binary, "serve", "--addr", "127.0.0.1:%d" % port], cwd=work, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(600):
                try:
                    request(port, "GET", "/status")
                    break
                except OSError:
                    time.sleep(0.05)
            request(port, "POST", "/tool-approval-mode", {"mode": "auto"})
            if Fake.answers_only:
                print("%d chunks a turn; load average %.1f on %d cores" % (CHUNKS, os.getloadavg()[0],
                                                                          os.cpu_count() or 0))
                readers_cost(port, proc.pid)
                return
            readers = [Reader(port) for _ in range(3)]
            stalled = Reader(port, stalled=True)
            for r in readers + [stalled]:
                r.start()
            time.sleep(0.5)
            whole, times = 0, []
            for run in range(1, runs + 1):
                start = time.monotonic()
                request(port, "POST", "/submit", {"input": "print the lines, then talk"})
                while time.monotonic() - start < 120:
                    if all(r.counts()[0] >= run for r in readers):
                        break
                    time.sleep(0.005)
                times.append((time.monotonic() - start) * 1000)
                if all(r.counts() == (run, run, 0) for r in readers):
                    whole += 1
                while json.loads(request(port, "GET", "/status")[1])["running"]:
                    time.sleep(0.01)
            peak = peak_kib(proc.pid) / 1024
        finally:
            proc.terminate()
            proc.wait(timeout=30)
    fake.shutdown()
    print("%d of %d runs reached all 3 readers whole (%d lines, %d chunks each)" % (whole, runs, LINES, CHUNKS))
    print("run until the last turn_done: median %.0f ms, worst %.0f ms; server peak rss %.1f MiB"
          % (statistics.median(times), max(times), peak))
    sys.exit(0 if whole == runs else 1)


if __name__ == "__main__":
    main()
