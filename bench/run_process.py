#!/usr/bin/env python3
"""CPU time and peak memory of one whole `vusk run` process.

Serves a scripted four-round task on 127.0.0.1 (read a file, grep, run ls, answer) in an
OpenAI-compatible stream, runs the given vusk binary against it in a temporary home and
workspace, and prints the child's user+system CPU time and peak resident memory. The wall time
is the fake's pace and is not reported.

    bench/run_process.py build/release/cmd/vusk/vusk [runs]

Each run gets a fresh home and workspace; the least and the median CPU time of the runs are
printed (a busy machine only ever adds to them).
"""
import http.server
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading

ROUNDS = [
    ("read_file", {"path": "notes.txt"}),
    ("grep", {"pattern": "hello"}),
    ("bash", {"command": "ls"}),
    None,
]


def event(delta, finish=None):
    body = {"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return "data: " + json.dumps(body) + "\n\n"


class Fake(http.server.BaseHTTPRequestHandler):
    served = 0

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        step = ROUNDS[min(Fake.served, len(ROUNDS) - 1)]
        Fake.served += 1
        if step is None:
            events = [event({"content": "The notes say hello."}), event({}, "stop")]
        else:
            name, args = step
            call = {"index": 0, "id": "call_%d" % Fake.served, "type": "function",
                    "function": {"name": name, "arguments": json.dumps(args)}}
            events = [event({"tool_calls": [call]}), event({}, "tool_calls")]
        usage = {"choices": [], "usage": {"prompt_tokens": 100, "completion_tokens": 10,
                                         "total_tokens": 110}}
        events += ["data: " + json.dumps(usage) + "\n\n", "data: [DONE]\n\n"]
        payload = "".join(events).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def run_once(binary, port):
    """One run in a fresh home and workspace; returns (exit code, stderr, cpu ms)."""
    Fake.served = 0
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with tempfile.TemporaryDirectory() as tmp:
        home, work = os.path.join(tmp, "home"), os.path.join(tmp, "work")
        os.makedirs(os.path.join(home, ".vusk"))
        os.makedirs(os.path.join(work, ".git"))
        with open(os.path.join(work, "notes.txt"), "w") as f:
            f.write("hello from the notes\n")
        with open(os.path.join(home, ".vusk", "config.toml"), "w") as f:
            f.write('default_model = "fake"\n[sandbox]\nbash = "off"\n'
                    '[[providers]]\nname = "fake"\nkind = "openai"\n'
                    'base_url = "http://127.0.0.1:%d"\nmodel = "m1"\n'
                    'api_key_env = "FAKE_KEY"\n' % port)
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "FAKE_KEY": "k", "LANG": "C"}
        proc = subprocess.run([binary, "run", "--yolo", "what do the notes say"], cwd=work,
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu_ms = ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1000
    return proc.returncode, proc.stderr, cpu_ms


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fake)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    times = []
    for _ in range(runs):
        code, stderr, cpu_ms = run_once(binary, server.server_address[1])
        if code != 0:
            server.shutdown()
            sys.stderr.write(stderr)
            print("exit %d after %d rounds" % (code, Fake.served))
            sys.exit(1)
        times.append(cpu_ms)
    server.shutdown()
    print("runs: " + " ".join("%.0f" % t for t in times))
    times.sort()
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print("%d runs of %d rounds: cpu min %.1f ms, median %.1f ms; peak rss %.1f MiB"
          " (goal: < 60 ms, < 30 MiB)" % (runs, Fake.served, times[0], times[len(times) // 2], peak))


if __name__ == "__main__":
    main()
