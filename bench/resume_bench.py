#!/usr/bin/env python3
"""Wall time and peak memory of `vusk run --resume <session> "<question>"` on a big session.

Generates a session file of about --mb megabytes (default 300): turns of a lawyer's work with a
Chinese question, an assistant message with reasoning and tool calls (read_file, grep, bash), large
tool results of case-file text, and a final answer. Then runs the vusk binary given, in a
temporary home and workspace, against an OpenAI-compatible fake on 127.0.0.1 that answers every
request with one short text, and prints the wall and CPU time of the whole process, its peak resident
memory (the largest of it and its children), the requests it sent and their sizes, and whether
the session file afterwards still begins with every byte it held before the resume.

    bench/resume_bench.py build/release/cmd/vusk/vusk [--mb 300] [--context-window N] [--runs 1]
                          [--cold] [--keep DIR]

--context-window sets the provider entry's window (0: none, so no automatic compaction);
--cold dates the session's metadata two days back, so the resume prunes stale tool results;
--keep writes the home into DIR and leaves it there (to profile the same run again by hand);
--dump FILE keeps the last request body (to compare the bytes two builds send);
--old OLD_VUSK runs an older build in turn with the given one (the runs alternate, so a busy
machine weighs on both alike) and prints the median CPU of each and their ratio.
Goals: a 300 MB session within 10 s and 400 MiB; with --old, at most half the old build's CPU.
"""
import statistics
import argparse
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PROSE = ("第{n}条 合同约定的违约金过分高于造成的损失的，当事人可以请求人民法院或者仲裁机构予以适当减少。"
         "被告辩称原告主张的损失缺乏证据支持，本院认为应当结合合同履行情况、当事人的过错程度以及预期利益综合衡量。"
         " Clause {n}: liquidated damages may be reduced on request; the court weighs performance, fault"
         " and expected benefit.\t\"quoted\" \\ path C:\\cases\\{n}.docx\n")


def prose(size, seed):
    parts, total, n = [], 0, seed
    while total < size:
        line = PROSE.format(n=n)
        parts.append(line)
        total += len(line.encode())
        n += 1
    return "".join(parts)


def line(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n"


def write_session(path, megabytes):
    """Writes turns until the file holds `megabytes` MiB; returns the number of messages."""
    limit = megabytes * 1048576
    count = 0
    with open(path, "w", encoding="utf-8") as f:
        f.write(line({"role": "system", "content": "你是一名协助律师的助手。"}))
        count += 1
        turn = 0
        while f.tell() < limit:
            turn += 1
            f.write(line({"role": "user", "content": "第%d个问题：请核对合同第%d条的违约金条款，并检索相关判例。" % (turn, turn)}))
            calls = [
                {"id": "call_%d_r" % turn, "name": "read_file",
                 "arguments": json.dumps({"path": "cases/contract-%d.txt" % turn})},
                {"id": "call_%d_g" % turn, "name": "grep",
                 "arguments": json.dumps({"pattern": "违约金", "path": "cases"}, ensure_ascii=False)},
                {"id": "call_%d_b" % turn, "name": "bash",
                 "arguments": json.dumps({"command": "wc -l cases/*.txt"})},
            ]
            f.write(line({"role": "assistant", "content": "我先读取合同并检索条款。",
                          "reasoning_content": prose(600, turn), "tool_calls": calls}))
            sizes = (60000, 20000, 2000)
            for call, size in zip(calls, sizes):
                f.write(line({"role": "tool", "content": prose(size, turn * 7), "tool_call_id": call["id"],
                              "name": call["name"]}))
            f.write(line({"role": "assistant", "content": "结论：" + prose(1500, turn * 3)}))
            count += 6
    return count


class Fake(http.server.BaseHTTPRequestHandler):
    requests = []
    dump = None  # a path that receives the body of each request in turn

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        remaining = length
        out = open(Fake.dump, "wb") if Fake.dump else None
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 1 << 20))
            if not chunk:
                break
            if out:
                out.write(chunk)
            remaining -= len(chunk)
        if out:
            out.close()
        Fake.requests.append(length)
        events = [{"choices": [{"index": 0, "delta": {"content": "已核对。"}, "finish_reason": None}]},
                  {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
                  {"choices": [], "usage": {"prompt_tokens": 1000, "completion_tokens": 10, "total_tokens": 1010}}]
        payload = "".join("data: " + json.dumps(e) + "\n\n" for e in events) + "data: [DONE]\n\n"
        payload = payload.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def measured(argv, cwd, env):
    """(exit code, stderr, wall seconds, CPU seconds, peak MiB of it or any child)."""
    err = tempfile.TemporaryFile()
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=err)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err.seek(0)
    cpu = usage.ru_utime + usage.ru_stime
    return proc.returncode, err.read().decode(errors="replace"), wall, cpu, usage.ru_maxrss / 1024


def same_prefix(a, b):
    """True when file b begins with every byte of file a."""
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(1 << 20)
            if not x:
                return True
            if fb.read(len(x)) != x:
                return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--mb", type=int, default=300)
    ap.add_argument("--context-window", type=int, default=0)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--cold", action="store_true")
    ap.add_argument("--keep")
    ap.add_argument("--dump", help="write each request body to this file (the last one stays)")
    ap.add_argument("--wrap", default="", help="a command put before vusk, e.g. 'perf record -g -o F --'")
    ap.add_argument("--old", help="an older vusk to run in turn with BINARY")
    a = ap.parse_args()
    binaries = [os.path.abspath(a.binary)] + ([os.path.abspath(a.old)] if a.old else [])
    cpus = {b: [] for b in binaries}
    peaks = {b: [] for b in binaries}
    Fake.dump = a.dump

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fake)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    root = a.keep or tempfile.mkdtemp(prefix="resume-bench-")
    home = os.path.join(root, "home")
    work = os.path.join(root, "work")
    os.makedirs(os.path.join(home, ".vusk"), exist_ok=True)
    os.makedirs(os.path.join(work, ".git"), exist_ok=True)
    with open(os.path.join(home, ".vusk", "config.toml"), "w") as f:
        f.write('default_model = "fake"\n[sandbox]\nbash = "off"\n'
                '[[providers]]\nname = "fake"\nkind = "openai"\n'
                'base_url = "http://127.0.0.1:%d"\nmodel = "m1"\n'
                'api_key_env = "FAKE_KEY"\ncontext_window = %d\n' % (port, a.context_window))
    sessions = os.path.join(root, "sessions")
    os.makedirs(sessions, exist_ok=True)
    original = os.path.join(sessions, "original.jsonl")
    t0 = time.monotonic()
    count = write_session(original, a.mb)
    print("generated %d messages, %.1f MiB in %.1f s" % (count, os.path.getsize(original) / 1048576,
                                                          time.monotonic() - t0))
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "FAKE_KEY": "k", "LANG": "C"}
    for run in range(a.runs):
        for binary in binaries:
            session = os.path.join(sessions, "20260101-000000.000000000-m1.jsonl")
            shutil.copyfile(original, session)
            os.chmod(session, 0o600)  # as the program keeps its sessions
            if a.cold:
                meta = session + ".meta"
                with open(meta, "w") as f:
                    json.dump({"id": os.path.basename(session)[:-len(".jsonl")], "created_at": "2026-01-01T00:00:00Z",
                               "updated_at": "2026-01-01T00:00:00Z", "model": "fake/m1", "schema_version": 1}, f)
            Fake.requests = []
            code, stderr, wall, cpu, peak = measured(
                a.wrap.split() + [binary, "run", "--yolo", "--resume", session, "合同第3条的违约金是否过高？"],
                cwd=work, env=env)
            kept = same_prefix(original, session) if not a.cold else None
            print("%s run %d: exit %d, wall %.2f s, cpu %.2f s, peak rss %.0f MiB, %d requests (%s bytes), "
                  "history kept: %s" % (binary, run + 1, code, wall, cpu, peak, len(Fake.requests),
                                        ",".join(map(str, Fake.requests)), kept))
            if code != 0:
                sys.stderr.write(stderr[-4000:])
            cpus[binary].append(cpu)
            peaks[binary].append(peak)
    server.shutdown()
    if not a.keep:
        shutil.rmtree(root)
    new = binaries[0]
    print("median cpu %.2f s, peak rss %.0f MiB (goals: wall <= 10 s, peak rss <= 400 MiB)"
          % (statistics.median(cpus[new]), max(peaks[new])))
    if a.old:
        ratio = statistics.median(cpus[new]) / statistics.median(cpus[binaries[1]])
        print("cpu new/old %.2f (goal <= 0.5); old median cpu %.2f s" % (ratio, statistics.median(cpus[binaries[1]])))


if __name__ == "__main__":
    main()
