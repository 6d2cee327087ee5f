#!/usr/bin/env python3
"""CPU time per streamed chunk of a whole `vusk run` beside `curl -N`, on both model wires.

A fake model on 127.0.0.1 streams one answer of N one-word deltas 5 ms apart, in the
OpenAI-compatible and in the Anthropic Messages form. Each side (a `vusk run` that asks one
question, and curl reading the same stream) runs with N chunks and with one chunk; a side's
cost per chunk is (its N-chunk run - the median of its one-chunk runs) / (N - 1), its start-up
and set-up taken off.

The two sides of a round run at the same moment, each on its own connection to the same fake,
which sends both the same bytes at the same pace; which of the two starts first alternates
round by round. Both are held to one CPU, the same for both, taken in turn from all of them
round by round (--anywhere: wherever the scheduler puts them). Two processes on two CPUs of a
shared virtual machine differ by a third either way from round to round however alike they
are, as the CPUs' hosts are unequally busy; on one CPU a round's two sides meet the same host,
the same load and the same caches. The round's ratio (vusk / curl) is a paired figure: the
verdict is the median of those ratios over the rounds (goal: at most 1.0). Each side's median
and range are printed beside it. A side's CPU is its whole process's user + system time (with
any children) as wait4 reports it; the fake's own CPU is never counted.

With --pace MS the chunks come MS apart instead (the paced stream's bound is 100 us of CPU a
chunk for `vusk run`, printed beside each wire's figure).

    bench/stream_end_to_end.py build/bench/cmd/vusk/vusk [chunks] [rounds] [--anywhere] [--pace MS]
"""
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_process  # noqa: E402
from run_process import median  # noqa: E402

PACE = 0.005
PACED_CHUNK_GOAL_US = 100


def openai_events(n):
    def ev(delta, finish=None):
        return {"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    out = [ev({"content": "word "}) for _ in range(n)]
    out.append(ev({}, "stop"))
    out.append({"choices": [], "usage": {"prompt_tokens": 10, "completion_tokens": n,
                                         "total_tokens": 10 + n}})
    return ["data: " + json.dumps(e) + "\n\n" for e in out] + ["data: [DONE]\n\n"]


def anthropic_events(n):
    def ev(kind, body):
        body["type"] = kind
        return "event: %s\ndata: %s\n\n" % (kind, json.dumps(body))
    out = [ev("message_start", {"message": {"id": "m", "role": "assistant", "content": [],
                                            "usage": {"input_tokens": 10, "output_tokens": 0}}}),
           ev("content_block_start", {"index": 0, "content_block": {"type": "text", "text": ""}})]
    out += [ev("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": "word "}})
            for _ in range(n)]
    out += [ev("content_block_stop", {"index": 0}),
            ev("message_delta", {"delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": n}}),
            ev("message_stop", {})]
    return out


class Fake(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    chunks = 1000

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        n = 1 if self.path.startswith("/one") else Fake.chunks
        events = anthropic_events(n) if self.path.endswith("/v1/messages") else openai_events(n)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        for e in events:
            self.wfile.write(e.encode())
            self.wfile.flush()
            time.sleep(PACE)


def write_config(home, port, wire, one):
    base = "http://127.0.0.1:%d%s" % (port, "/one" if one else "")
    os.makedirs(os.path.join(home, ".vusk"), exist_ok=True)
    with open(os.path.join(home, ".vusk", "config.toml"), "w") as f:
        f.write('default_model = "fake"\n[sandbox]\nbash = "off"\n'
                '[[providers]]\nname = "fake"\nkind = "%s"\nbase_url = "%s"\nmodel = "m1"\n'
                'api_key_env = "FAKE_KEY"\n' % (wire, base))


class Launched:
    """One program started through run_process's launcher (which reports the CPU time of the
    program and its children from wait4), with result files of its own so two can run at once."""

    def __init__(self, name, argv, cwd=None, env=None):
        self.name = name
        base = tempfile.mktemp(prefix="stream-e2e-%s-" % name)
        self.err_path, self.result_path = base + ".err", base + ".result"
        launcher = [run_process.LAUNCHER, self.result_path, self.err_path, cwd or os.getcwd()] + argv
        self.pid = os.posix_spawn(run_process.LAUNCHER, launcher, env if env is not None else os.environ)

    def cpu_ms(self):
        """Waits for the program; its CPU time in ms. Ends the benchmark if it failed."""
        _, status = os.waitpid(self.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("launcher failed for %s" % self.name)
        with open(self.result_path) as f:
            code, cpu_ms, _ = f.read().split()
        with open(self.err_path, errors="replace") as f:
            stderr = f.read()
        os.unlink(self.err_path)
        os.unlink(self.result_path)
        if int(code) != 0:
            sys.exit("%s failed with %s:\n%s" % (self.name, code, stderr))
        return float(cpu_ms)


def start_vusk(binary, port, wire, one, home, work):
    write_config(home, port, wire, one)
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "FAKE_KEY": "k", "LANG": "C"}
    return Launched("vusk run (%s)" % wire, [binary, "run", "say something"], cwd=work, env=env)


def start_curl(port, wire, one):
    path = ("/one" if one else "") + ("/v1/messages" if wire == "anthropic" else "/chat/completions")
    argv = ["/usr/bin/curl", "-N", "-s", "-o", "/dev/null", "-X", "POST", "-H",
            "Content-Type: application/json", "-d", "{}", "http://127.0.0.1:%d%s" % (port, path)]
    return Launched("curl (%s)" % wire, argv)


def pair(binary, port, wire, one, home, work, vusk_first, cpu=None):
    """Both sides at the same moment (on one CPU when given); (vusk ms, curl ms)."""
    everywhere = os.sched_getaffinity(0)
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})  # this thread's only: the children inherit it
    starts = [lambda: start_vusk(binary, port, wire, one, home, work), lambda: start_curl(port, wire, one)]
    if not vusk_first:
        starts.reverse()
    runs = [start() for start in starts]
    os.sched_setaffinity(0, everywhere)
    if not vusk_first:
        runs.reverse()
    return runs[0].cpu_ms(), runs[1].cpu_ms()


def main():
    args = sys.argv[1:]
    same_cpu = "--anywhere" not in args
    # A smoke run (CI): one round of a short stream, so that the bench is seen to work.
    smoke = "--smoke" in args
    args = [a for a in args if a not in ("--anywhere", "--smoke")]
    global PACE
    if "--pace" in args:
        at = args.index("--pace")
        PACE = float(args[at + 1]) / 1000
        del args[at:at + 2]
    binary = os.path.abspath(args[0])
    Fake.chunks = int(args[1]) if len(args) > 1 else (20 if smoke else 1000)
    rounds = int(args[2]) if len(args) > 2 else (1 if smoke else 15)
    cpus = sorted(os.sched_getaffinity(0))
    launcher_folder, run_process.LAUNCHER = run_process.build_launcher()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fake)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    home = tempfile.mkdtemp(prefix="stream-e2e-home-")
    work = tempfile.mkdtemp(prefix="stream-e2e-work-")
    os.makedirs(os.path.join(work, ".git"))
    wires = ("openai", "anthropic")
    one = {(w, s): [] for w in wires for s in ("vusk", "curl")}
    whole = {(w, s): [] for w in wires for s in ("vusk", "curl")}
    for r in range(rounds):
        for wire in wires:
            for ms, is_one in ((one, True), (whole, False)):
                cpu = cpus[r % len(cpus)] if same_cpu else None
                v, c = pair(binary, port, wire, is_one, home, work, r % 2 == 0, cpu)
                ms[(wire, "vusk")].append(v)
                ms[(wire, "curl")].append(c)
    server.shutdown()
    shutil.rmtree(home)
    shutil.rmtree(work)
    shutil.rmtree(launcher_folder)
    print("%d chunks %d ms apart, %d rounds, both sides of a round at the same moment%s; CPU per"
          " chunk after the median one-chunk run; load average %.1f on %d cores"
          % (Fake.chunks, PACE * 1000, rounds, " on one CPU" if same_cpu else "", os.getloadavg()[0],
             os.cpu_count() or 0))
    for wire in wires:
        per = {}
        for side in ("vusk", "curl"):
            start = median(one[(wire, side)])
            per[side] = [(w - start) * 1000 / (Fake.chunks - 1) for w in whole[(wire, side)]]
        vs, cs = per["vusk"], per["curl"]
        ratios = [v / c if c > 0 else float("inf") for v, c in zip(vs, cs)]
        v, c = median(vs), median(cs)
        print("  %-9s vusk run %6.1f us (%.0f-%.0f; goal <= %d)  curl %6.1f us (%.0f-%.0f)  ratio of medians %.2f"
              % (wire, v, min(vs), max(vs), PACED_CHUNK_GOAL_US, c, min(cs), max(cs),
                 v / c if c > 0 else float("inf")))
        print("  %-9s paired rounds' vusk/curl %.2f (%.2f-%.2f)  (goal <= 1.0)"
              % ("", median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
