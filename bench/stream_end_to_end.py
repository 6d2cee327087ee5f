#!/usr/bin/env python3
"""CPU time per streamed chunk of a whole `vusk run` beside `curl -N`, on both model wires.

A fake model on 127.0.0.1 streams one answer of N one-word deltas 5 ms apart, in the
OpenAI-compatible and in the Anthropic Messages form. Each side (a `vusk run` that asks one
question, and curl reading the same stream) runs once with N chunks and once with one chunk;
the difference over N-1 is the side's cost per chunk, its start-up and set-up taken off. Sides
alternate round by round and the medians are compared (goal: vusk at most 1.0 x curl); the
range of the rounds is printed beside them, as a single round on a shared machine can be off by
a fifth either way.

    bench/stream_end_to_end.py build/bench/cmd/vusk/vusk [chunks] [rounds]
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
from run_process import adopt_orphans, measured, median  # noqa: E402

PACE = 0.005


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


def vusk_ms(binary, port, wire, one, home, work):
    write_config(home, port, wire, one)
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "FAKE_KEY": "k", "LANG": "C"}
    code, stderr, cpu_ms, _ = measured([binary, "run", "say something"], cwd=work, env=env)
    if code != 0:
        sys.exit("vusk run (%s) failed with %d:\n%s" % (wire, code, stderr))
    return cpu_ms


def curl_ms(port, wire, one):
    path = ("/one" if one else "") + ("/v1/messages" if wire == "anthropic" else "/chat/completions")
    argv = ["/usr/bin/curl", "-N", "-s", "-o", "/dev/null", "-X", "POST", "-H",
            "Content-Type: application/json", "-d", "{}", "http://127.0.0.1:%d%s" % (port, path)]
    code, stderr, cpu_ms, _ = measured(argv)
    if code != 0:
        sys.exit("curl failed with %d: %s" % (code, stderr))
    return cpu_ms


def main():
    binary = os.path.abspath(sys.argv[1])
    Fake.chunks = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    adopt_orphans()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fake)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    home = tempfile.mkdtemp(prefix="stream-e2e-home-")
    work = tempfile.mkdtemp(prefix="stream-e2e-work-")
    os.makedirs(os.path.join(work, ".git"))
    per_chunk = {}
    for _ in range(rounds):
        for wire in ("openai", "anthropic"):
            for side in ("vusk", "curl"):
                run = (lambda one: vusk_ms(binary, port, wire, one, home, work)) if side == "vusk" \
                    else (lambda one: curl_ms(port, wire, one))
                one, whole = run(True), run(False)
                per_chunk.setdefault((wire, side), []).append((whole - one) * 1000 / (Fake.chunks - 1))
    server.shutdown()
    shutil.rmtree(home)
    shutil.rmtree(work)
    print("%d chunks %d ms apart, %d rounds, medians of CPU per chunk after a one-chunk run;"
          " load average %.1f on %d cores" % (Fake.chunks, PACE * 1000, rounds, os.getloadavg()[0],
                                              os.cpu_count() or 0))
    for wire in ("openai", "anthropic"):
        vs, cs = per_chunk[(wire, "vusk")], per_chunk[(wire, "curl")]
        v, c = median(vs), median(cs)
        print("  %-9s vusk run %6.1f us (%.0f-%.0f)  curl %6.1f us (%.0f-%.0f)  vusk/curl %.2f  (goal <= 1.0)"
              % (wire, v, min(vs), max(vs), c, min(cs), max(cs), v / c if c > 0 else float("inf")))


if __name__ == "__main__":
    main()
