#!/usr/bin/env python3
"""The grep tool through the whole program against ripgrep as a user runs it, on the same tree.

A generated tree of 100,000 files (bench/search_bench.cpp's: Chinese and English text, nested
ignore files, a rare `needle` line in one file of a hundred) lies in a workspace folder `tree`.
For each pattern a round measures three things, in an order that rotates from round to round:

  grep   a `vusk run` whose model asks for one grep call over `tree`, then answers;
  base   the same task with the grep call replaced by a read_file of a file that holds what
         ripgrep prints for the pattern: the same model rounds and a tool answer of the same
         size, so `grep - base` is what the search itself costs the program;
  rg     `rg -n PATTERN tree | head -n 200`, ripgrep and head started straight from here (no
         shell), the same 200-line cap the tool has;
  rg4    the same with `--threads 4`, the count the tool gives ripgrep for a tree (ripgrep's own
         default, one thread a core, costs more CPU on a large machine).

The figures of a row are the medians over rounds of (grep - base) / rg and / rg4, CPU (user and
system) of every process each side started; the goal holds for the larger of the two. A bare `grep - (task without any tool call)` would charge the
search with a model round and the recording of its answer, which rg | head does not do.

    bench/grep_process.py build/release/cmd/vusk/vusk [rounds]
    bench/grep_process.py build/test/cmd/vusk/vusk --smoke      (100 files, one round)
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_process as rp  # noqa: E402  (its fake model, launcher and task set-up)

GOAL = 1.05
CAP = 200  # the grep tool's match cap
PATTERNS = (
    ("needle", "capped ASCII: 1,000 files hold it"),
    ("zqxjvw", "no match, whole walk"),
    ("违约责任", "capped Chinese: 50,000 files hold it"),
    ("鲸鱼赔偿", "Chinese, no match, whole walk"),
)

BODY = ("第一条 为了保护当事人行使诉讼权利，保证人民法院查明事实，分清是非。\n"
        "The parties shall perform their obligations in accordance with the contract.\n"
        "Article 12: any dispute arising from this agreement shall be settled by negotiation.\n")
CHINESE = ("第二条 当事人对自己提出的主张，有责任提供证据。人民法院应当按照法定程序，全面地、客观地审查"
           "核实证据。\n第三条 合同当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担违约责任。\n")


def build_tree(root, smoke):
    """search_bench.cpp's tree under `root`: 100,000 files (100 for a smoke run)."""
    top, mid, leaf, files = (1, 1, 10, 10) if smoke else (10, 10, 10, 100)
    os.makedirs(root)
    with open(os.path.join(root, ".gitignore"), "w") as f:
        f.write("*.log\nbuild/\n")
    n = 0
    for a in range(top):
        for b in range(mid):
            middle = os.path.join(root, "d%d" % a, "m%d" % b)
            os.makedirs(middle)
            with open(os.path.join(middle, ".gitignore"), "w") as f:
                f.write("*.tmp\n!keep.log\n/gen/\n")
            for c in range(leaf):
                folder = os.path.join(middle, "l%d" % c)
                os.makedirs(folder)
                for i in range(files):
                    ext = ".log" if i % 10 == 0 else (".tmp" if i % 10 == 1 else ".txt")
                    text = BODY if i % 2 == 0 else CHINESE
                    if n % 100 == 7:
                        text += "needle clause %d\n" % n
                    with open(os.path.join(folder, "f%d%s" % (i, ext)), "w") as f:
                        f.write(text)
                    n += 1


def rg_head(rg, pattern, work, out=None, threads=None):
    """CPU ms of `rg -n PATTERN tree | head -n CAP` run in `work`; its output into `out`."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    options = ["--threads", str(threads)] if threads else []
    rg_proc = subprocess.Popen([rg, "-n"] + options + ["--", pattern, "tree"], cwd=work, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    head = subprocess.Popen(["head", "-n", str(CAP)], stdin=rg_proc.stdout,
                            stdout=out if out is not None else subprocess.DEVNULL, env=env)
    rg_proc.stdout.close()
    cpu = 0.0
    for proc in (head, rg_proc):
        _, _, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0  # reaped here
        cpu += (usage.ru_utime + usage.ru_stime) * 1e3
    return cpu


def task(server, binary, port, home, work, rounds):
    return rp.run_checked(server, binary, port, "off", home, work=work, rounds=rounds)


def median(values):
    return rp.median(values)


def main():
    args = sys.argv[1:]
    smoke = "--smoke" in args
    if smoke:
        args.remove("--smoke")
    binary = os.path.abspath(args[0])
    rounds = 1 if smoke else (int(args[1]) if len(args) > 1 else 7)
    rg = shutil.which("rg")
    if rg is None:
        print("no ripgrep on PATH: nothing to compare")
        return
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), rp.Fake)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    with tempfile.TemporaryDirectory(prefix="grep-process-") as tmp:
        home, work = os.path.join(tmp, "home"), os.path.join(tmp, "work")
        os.makedirs(os.path.join(work, ".git"))
        build_tree(os.path.join(work, "tree"), smoke)
        print("%d rounds a row, CPU medians (user+system, every process); load average %.1f on %d"
              " cores" % (rounds, os.getloadavg()[0], os.cpu_count() or 0))
        for pattern, what in PATTERNS:
            answer = os.path.join(work, "answer.txt")
            with open(answer, "w") as f:
                rg_head(rg, pattern, work, out=f)
            sides = {
                "grep": [("grep", {"pattern": pattern, "path": "tree"}), None],
                "base": [("read_file", {"path": "answer.txt"}), None],
            }
            task(server, binary, port, home, work, sides["grep"])  # warm the caches
            cpu = {"grep": [], "base": [], "rg": [], "rg4": []}
            ratios = {"rg": [], "rg4": []}
            for r in range(rounds):
                order = ["grep", "base", "rg", "rg4"]
                order = order[r % 4:] + order[:r % 4]
                got = {}
                for side in order:
                    if side.startswith("rg"):
                        got[side] = rg_head(rg, pattern, work, threads=4 if side == "rg4" else None)
                    else:
                        got[side] = task(server, binary, port, home, work, sides[side])
                    cpu[side].append(got[side])
                for side in ratios:
                    ratios[side].append((got["grep"] - got["base"]) / max(got[side], 0.001))
            search = median(cpu["grep"]) - median(cpu["base"])
            worst = max(median(ratios["rg"]), median(ratios["rg4"]))
            print("  %-8s %-36s grep %7.1f  base %5.1f  search %7.1f  rg|head %7.1f  rg4|head %7.1f ms"
                  "  pair %.3f / %.3f (goal <= %.2f: %s)"
                  % (pattern, what, median(cpu["grep"]), median(cpu["base"]), search,
                     median(cpu["rg"]), median(cpu["rg4"]), median(ratios["rg"]),
                     median(ratios["rg4"]), GOAL, "met" if worst <= GOAL else "not met"))
        print("load average at the end %.1f" % os.getloadavg()[0])
    server.shutdown()


if __name__ == "__main__":
    main()
