#!/usr/bin/env python3
"""CPU time and peak memory of one whole `vusk run` process, beside those of an older build.

Serves a scripted four-round task on 127.0.0.1 (read a file, grep, run ls, answer) in an
OpenAI-compatible stream, runs each vusk binary against it in a temporary home and workspace,
and prints the child's user+system CPU time (with every process it started) and peak resident
memory, as a small launcher reports them (see `measured`). The wall time is the fake's pace and is not reported. Each task runs with the sandbox
off, in the default mode (no setting) and enforced (`bash = "enforce"`). The runs of the binaries alternate, old and new first in turn, so a busy machine weighs
on both alike, and each figure is the median of its runs, printed beside the old one with the
median of the rounds' own ratios (new/old of one round, run within a second of each other): the
machine's speed drifts between minutes, and a round's two sides meet the same speed.
Then, for the new binary: how many flushes to stable storage a task asks for (a preload counts
them, beside the old binary's), the task's CPU in a workspace that holds 1,000 earlier
conversations against one that holds none, and what a session of twenty shell commands costs
under the enforced sandbox against one sandbox start. Last, `vusk version` is timed beside a C
program that prints one line. Each binary keeps one
home folder through its runs, as a user does (its cache, say); each run gets a fresh workspace.

    bench/run_process.py build/release/cmd/vusk/vusk [runs] [--old OLD_VUSK]
    bench/run_process.py build/test/cmd/vusk/vusk --smoke     (one run against itself)

Without --old, the commit the goals are measured against (OLD_COMMIT) is built once into
build/old-OLD_COMMIT (its release `vusk` only) and used.
"""
import atexit
import http.server
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import shutil
import urllib.request

ROUNDS = [
    ("read_file", {"path": "notes.txt"}),
    ("grep", {"pattern": "hello"}),
    ("bash", {"command": "ls"}),
    None,
]
# A session of twenty shell commands, each writing a file and reading it back, then the answer.
ROUNDS_20 = [("bash", {"command": "echo %d > out_%d.txt; wc -c out_%d.txt" % (i, i, i)})
             for i in range(20)] + [None]
# The same twenty commands as one command: a raw loop of bash's, each in a shell of its own as the
# program starts each command's, so that in the sandbox against without it, it shows what the
# sandbox itself costs a command (its namespaces and mounts).
ROUNDS_LOOP = [("bash", {"command": "\n".join("bash -c 'echo %d > out_%d.txt; wc -c out_%d.txt'" % (i, i, i)
                                               for i in range(20))}), None]


def event(delta, finish=None):
    body = {"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return "data: " + json.dumps(body) + "\n\n"


class Fake(http.server.BaseHTTPRequestHandler):
    served = 0
    rounds = ROUNDS  # the task being served

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        step = Fake.rounds[min(Fake.served, len(Fake.rounds) - 1)]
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


OLD_COMMIT = "24f92cf"
# "default" writes no sandbox setting at all: what a user who never chose one runs.
SANDBOX_MODES = ("off", "default", "enforce")
CPU_GOAL = 0.8  # new/old, in each sandbox mode
PEAK_GOAL_MIB = 20


def run_once(binary, port, sandbox, home, work=None, rounds=ROUNDS, env_extra=None):
    """One run in `home` and a fresh workspace (or `work`, made when missing); returns (exit
    code, stderr, cpu ms, peak MiB)."""
    Fake.served = 0
    Fake.rounds = rounds
    with tempfile.TemporaryDirectory() as tmp:
        work = work or os.path.join(tmp, "work")
        os.makedirs(os.path.join(home, ".vusk"), exist_ok=True)
        os.makedirs(os.path.join(work, ".git"), exist_ok=True)
        with open(os.path.join(work, "notes.txt"), "w") as f:
            f.write("hello from the notes\n")
        with open(os.path.join(home, ".vusk", "config.toml"), "w") as f:
            sandbox_line = '' if sandbox == "default" else '[sandbox]\nbash = "%s"\n' % sandbox
            f.write('default_model = "fake"\n' + sandbox_line +
                    '[[providers]]\nname = "fake"\nkind = "openai"\n'
                    'base_url = "http://127.0.0.1:%d"\nmodel = "m1"\n'
                    'api_key_env = "FAKE_KEY"\n' % port)
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "FAKE_KEY": "k", "LANG": "C"}
        env.update(env_extra or {})
        code, stderr, cpu_ms, peak = measured([binary, "run", "--yolo", "what do the notes say"],
                                              cwd=work, env=env)
    return code, stderr, cpu_ms, peak


# The launcher runs one program and reports what it used. The peak memory of a process
# started from this one would be floored by this interpreter's own: an exec after a vfork
# takes the old memory's high-water mark into the new program's figure (and a fork copies the
# memory and its cost). The launcher is a small C program: its child is the measured program,
# started with vfork from the launcher's few pages. It adopts what the measured program leaves
# unreaped (a shell command once its keeper exits: the keeper leaves the command for the kernel
# to hand on), so their CPU time and memory are counted too, waiting 10 s at most for them.
LAUNCHER_SOURCE = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern char **environ;
static double ms(struct rusage *u) {
  return (u->ru_utime.tv_sec + u->ru_stime.tv_sec) * 1e3 +
         (u->ru_utime.tv_usec + u->ru_stime.tv_usec) / 1e3;
}
/* launcher RESULT ERR CWD PROGRAM ARGS...: RESULT gets "exit cpu_ms peak_kib". */
int main(int argc, char **argv) {
  if (argc < 5 || prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return 125;
  int null = open("/dev/null", O_RDWR), err = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (null < 0 || err < 0 || chdir(argv[3]) != 0) return 125;
  FILE *result = fopen(argv[1], "w");
  if (!result) return 125;
  dup2(null, 0); dup2(null, 1); dup2(err, 2);
  pid_t pid = vfork();
  if (pid == 0) { execve(argv[4], argv + 4, environ); _exit(127); }
  if (pid < 0) return 125;
  int status = 0;
  struct rusage u;
  if (wait4(pid, &status, 0, &u) != pid) return 125;
  double cpu = ms(&u);
  long peak = u.ru_maxrss;
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int s;
    struct rusage o;
    pid_t got = wait4(-1, &s, WNOHANG, &o);
    if (got < 0) break;
    if (got > 0) { cpu += ms(&o); if (o.ru_maxrss > peak) peak = o.ru_maxrss; continue; }
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= 10) break;
    usleep(1000);
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fprintf(result, "%d %.3f %ld\n", code, cpu, peak);
  return fclose(result) == 0 ? 0 : 125;
}
"""


def build_launcher():
    """The launcher, compiled once into a temporary folder; returns (folder, binary)."""
    folder = tempfile.mkdtemp(prefix="run-process-launcher-")
    source = os.path.join(folder, "launcher.c")
    with open(source, "w") as f:
        f.write(LAUNCHER_SOURCE)
    binary = os.path.join(folder, "launcher")
    subprocess.run([shutil.which("cc") or "gcc", "-O2", "-o", binary, source], check=True)
    return folder, binary


LAUNCHER = None


def launcher():
    """The launcher's path, built at the first use and removed when this process ends."""
    global LAUNCHER
    if LAUNCHER is None:
        folder, LAUNCHER = build_launcher()
        atexit.register(shutil.rmtree, folder, True)
    return LAUNCHER


def process_cpu_ms(pid):
    """CPU time (user and system) of the running process `pid` with all its threads, in ms.

    Read from the process's own CPU clock, to the nanosecond (the clock id is the kernel's for
    another process's CPU time, what clock_getcpuclockid(3) gives): /proc/PID/stat counts in
    clock ticks of 10 ms, too coarse for a turn or a second of idling. 0.0 once the process is
    gone."""
    try:
        return time.clock_gettime_ns(((~pid) << 3) | 2) / 1e6
    except OSError:
        return 0.0


def live_tree(pid):
    """`pid` and every process under it that is running now."""
    tree, i = [pid], 0
    while i < len(tree):
        try:
            with open("/proc/%d/task/%d/children" % (tree[i], tree[i])) as f:
                tree += [int(p) for p in f.read().split()]
        except OSError:
            pass
        i += 1
    return tree


def tree_cpu_ms(pid):
    """(CPU ms of `pid` and the processes running under it, each from its CPU clock; the clock
    ticks the kernel counts for the children it has reaped). What a reaped child used is known
    in 10 ms ticks only, so a measurement that sees that count move has to refuse its figure
    rather than add it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        reaped_ticks = sum(int(x) for x in fields[13:15])
    except OSError:
        reaped_ticks = 0
    return sum(process_cpu_ms(p) for p in live_tree(pid)), reaped_ticks


def measured(argv, cwd=None, env=None):
    """Runs argv through the launcher; (exit code, stderr, cpu ms of it and its children,
    peak MiB of any of them)."""
    base = os.path.join(tempfile.gettempdir(), "run_process.%d" % os.getpid())
    err_path, result_path = base + ".err", base + ".result"
    program = launcher()
    pid = os.posix_spawn(program, [program, result_path, err_path, cwd or os.getcwd()] + argv,
                         env if env is not None else os.environ)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("launcher failed for %s" % argv[0])
    with open(result_path) as f:
        code, cpu_ms, peak_kib = f.read().split()
    with open(err_path, errors="replace") as f:
        stderr = f.read()
    os.unlink(err_path)
    os.unlink(result_path)
    return int(code), stderr, float(cpu_ms), int(peak_kib) / 1024


def build_old(root):
    """The release vusk of OLD_COMMIT, built once into build/old-OLD_COMMIT."""
    out = os.path.join(root, "build", "old-" + OLD_COMMIT)
    # The build folder sits in the source as in a checkout, so the compiler cache finds its objects.
    build = os.path.join(out, "src", "build", "release")
    binary = os.path.join(build, "cmd", "vusk", "vusk")
    if os.path.exists(binary):
        return binary
    src = os.path.join(out, "src")
    if not os.path.exists(os.path.join(src, "CMakeLists.txt")):
        os.makedirs(src, exist_ok=True)
        archive = subprocess.run(["git", "-C", root, "archive", OLD_COMMIT], check=True,
                                 capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
    subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DVUSK_TESTS=OFF"], check=True)
    subprocess.run(["cmake", "--build", build, "-j",
                    os.environ.get("VUSK_JOBS", "4"), "--target", "vusk"], check=True)
    return binary


def c_one_line():
    """A C program that prints one line, compiled once into a temporary folder."""
    folder = tempfile.mkdtemp(prefix="run-process-c-")
    source = os.path.join(folder, "one.c")
    with open(source, "w") as f:
        f.write('#include <stdio.h>\nint main(void) { puts("v0"); return 0; }\n')
    binary = os.path.join(folder, "one")
    subprocess.run([shutil.which("cc") or "gcc", "-O2", "-o", binary, source], check=True)
    return folder, binary


def no_sync_preload(root):
    """The test suite's flush-absorbing preload, compiled once into a temporary folder."""
    folder = tempfile.mkdtemp(prefix="run-process-nosync-")
    library = os.path.join(folder, "no_sync.so")
    subprocess.run([shutil.which("cc") or "gcc", "-O2", "-shared", "-fPIC", "-o", library,
                    os.path.join(root, "tests", "support", "no_sync_preload.c")], check=True)
    return folder, library


def run_checked(server, *args, **kwargs):
    code, stderr, cpu_ms, _ = run_once(*args, **kwargs)
    if code != 0:
        server.shutdown()
        sys.stderr.write(stderr)
        print("%s: exit %d after %d rounds" % (args[0], code, Fake.served))
        sys.exit(1)
    return cpu_ms


def flushes(server, port, sides, preload):
    """How many flushes to stable storage one task asks for, per side (sandbox off)."""
    out = {}
    for side, path in sides:
        with tempfile.TemporaryDirectory() as home:
            count_file = os.path.join(home, "flushes")
            run_checked(server, path, port, "off", home,
                        env_extra={"LD_PRELOAD": preload, "VUSK_SYNC_COUNT_FILE": count_file,
                                   # a sanitizer build (the smoke run) lets the preload come first
                                   "ASAN_OPTIONS": "verify_asan_link_order=0"})
            with open(count_file) as f:
                out[side] = sum(int(line) for line in f if line.strip())
    return out


def serve_flushes(server, port, binary, preload, turns):
    """How many flushes `turns` one-request turns (no tool) cost a desktop tab's `vusk serve`,
    started as the window starts it, from its start to its end on closed standard input."""
    Fake.served = 0
    Fake.rounds = [None]
    with tempfile.TemporaryDirectory() as tmp:
        home, work = os.path.join(tmp, "home"), os.path.join(tmp, "work")
        os.makedirs(os.path.join(home, ".vusk"))
        os.makedirs(work)
        with open(os.path.join(home, ".vusk", "config.toml"), "w") as f:
            f.write('default_model = "fake"\n[sandbox]\nbash = "off"\n[[providers]]\nname = "fake"\n'
                    'kind = "openai"\nbase_url = "http://127.0.0.1:%d"\nmodel = "m1"\n'
                    'api_key_env = "FAKE_KEY"\n' % port)
        count_file = os.path.join(tmp, "flushes")
        token = "bench-token"
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "FAKE_KEY": "k", "LANG": "C",
               "VUSK_SERVE_TOKEN": token, "LD_PRELOAD": preload, "VUSK_SYNC_COUNT_FILE": count_file,
               "ASAN_OPTIONS": "verify_asan_link_order=0"}
        child = subprocess.Popen([binary, "serve", "--addr", "127.0.0.1:0", "--cors", "--auth", "token",
                                  "--stop-when-stdin-closes"], cwd=work, env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            line, deadline = "", time.monotonic() + 60
            while "vusk serve — " not in line:
                if time.monotonic() > deadline or child.poll() is not None:
                    raise RuntimeError("vusk serve did not start")
                line = child.stdout.readline()
            addr = "http://127.0.0.1:%s" % re.search(r"127\.0\.0\.1:([0-9]+)", line).group(1)
            headers = {"Cookie": "vusk_token=" + token, "Content-Type": "application/json"}

            def call(path, body=None):
                req = urllib.request.Request(addr + path, data=body, headers=headers)
                with urllib.request.urlopen(req, timeout=60) as r:
                    return json.loads(r.read() or b"null")

            for i in range(turns):
                call("/submit", json.dumps({"input": "请核对押金条款（第%d问）" % (i + 1)}).encode())
                deadline = time.monotonic() + 60
                while call("/status").get("running"):
                    if time.monotonic() > deadline:
                        raise RuntimeError("a turn did not end")
                    time.sleep(0.02)
        finally:
            child.stdin.close()
            child.wait(timeout=60)
        with open(count_file) as f:
            return sum(int(line) for line in f if line.strip())


def copy_conversations(home, count):
    """`count` copies of the one conversation a run left in `home`'s sessions folder."""
    sessions = None
    for folder, _, files in os.walk(home):
        if os.path.basename(folder) == "sessions" and any(f.endswith(".jsonl") for f in files):
            sessions = folder
    if sessions is None:
        raise RuntimeError("no sessions folder under " + home)
    stem = next(f for f in sorted(os.listdir(sessions)) if f.endswith(".jsonl"))[:-len(".jsonl")]
    own = [f for f in os.listdir(sessions) if f.startswith(stem)]
    for i in range(count):
        for name in own:
            shutil.copy2(os.path.join(sessions, name),
                         os.path.join(sessions, name.replace(stem, "%s-%04d" % (stem, i), 1)))


def conversations_growth(server, port, binary, runs, count):
    """CPU of the task in a workspace with no earlier conversation and in one with `count`,
    interleaved; returns (empty ms, full ms, the median of the rounds' full/empty)."""
    times = {"empty": [], "full": []}
    with tempfile.TemporaryDirectory() as tmp:
        places = {}
        for name in times:
            home, work = os.path.join(tmp, name, "home"), os.path.join(tmp, name, "work")
            run_checked(server, binary, port, "off", home, work=work)
            places[name] = (home, work)
        copy_conversations(places["full"][0], count)
        # The copies were written a moment ago, not days before as a user's are: on disk before
        # the runs, or the first runs' flushes would carry theirs too (+20 % in the first
        # seconds after the copy, measured; +2-4 % once written).
        os.sync()
        for r in range(runs):
            for name, (home, work) in in_turn(list(places.items()), r):
                times[name].append(run_checked(server, binary, port, "off", home, work=work))
    return median(times["empty"]), median(times["full"]), paired(times["full"], times["empty"], ratio)


def twenty_commands(server, port, binary, runs):
    """(one-shot enforce - off, twenty-command enforce - off, the kept sandbox's cost a command
    beyond a raw loop in the same sandbox) in ms, each the median of the rounds' own figure:
    what the kept sandbox costs a session of twenty commands, against what one sandbox start
    (the one-shot task's enforce - off) costs a task."""
    cpu = {key: [] for key in ("1-off", "1-enforce", "20-off", "20-enforce", "loop-off", "loop-enforce")}
    with tempfile.TemporaryDirectory() as home:
        for r in range(runs):
            for mode in in_turn(["off", "enforce"], r):
                cpu["1-" + mode].append(run_checked(server, binary, port, mode, home))
                cpu["20-" + mode].append(run_checked(server, binary, port, mode, home, rounds=ROUNDS_20))
                cpu["loop-" + mode].append(run_checked(server, binary, port, mode, home, rounds=ROUNDS_LOOP))
    difference = lambda a, b: a - b
    session = [e - o for e, o in zip(cpu["20-enforce"], cpu["20-off"])]
    loop = [e - o for e, o in zip(cpu["loop-enforce"], cpu["loop-off"])]
    return (paired(cpu["1-enforce"], cpu["1-off"], difference), median(session),
            paired(session, loop, lambda a, b: (a - b) / 20))


def in_turn(sides, round_number):
    """The sides in the order round `round_number` runs them, forwards and backwards in turn: a
    side that always ran first (after the fake's pause, say) would carry what that place costs
    into its figure."""
    return sides if round_number % 2 == 0 else sides[::-1]


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def ratio(a, b):
    return a / b


def paired(a, b, combine):
    """The median over the rounds of combine(a[r], b[r]): both sides of a round ran within a
    second of each other, at the machine's speed of that moment. (A difference of two medians
    took the drift between minutes in: the same twenty-command row read 0.65 to 1.84 starts in
    six runs of 30 rounds one after another, paired 1.31 to 1.68.)"""
    return median([combine(x, y) for x, y in zip(a, b)])


def main():
    args = sys.argv[1:]
    old = None
    # A smoke run (CI): one round, held against the same binary, so that the bench is seen to work.
    smoke = "--smoke" in args
    if smoke:
        args.remove("--smoke")
        old = os.path.abspath(args[0])
        args = args[:1] + ["1"]
    if "--old" in args:
        at = args.index("--old")
        old = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    binary = os.path.abspath(args[0])
    runs = int(args[1]) if len(args) > 1 else 5
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if old is None:
        old = build_old(root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fake)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    sides = (("old", old), ("new", binary))
    cpu = {(side, mode): [] for side, _ in sides for mode in SANDBOX_MODES}
    peak = {side: 0.0 for side, _ in sides}
    homes = {side: tempfile.mkdtemp(prefix="run-process-home-") for side, _ in sides}
    for r in range(runs):
        for mode in SANDBOX_MODES:
            for side, path in in_turn(sides, r):
                code, stderr, cpu_ms, peak_mib = run_once(path, port, mode, homes[side])
                if code != 0:
                    server.shutdown()
                    sys.stderr.write(stderr)
                    print("%s (%s): exit %d after %d rounds" % (side, mode, code, Fake.served))
                    sys.exit(1)
                cpu[(side, mode)].append(cpu_ms)
                peak[side] = max(peak[side], peak_mib)
    server.shutdown()
    for folder in homes.values():
        shutil.rmtree(folder)
    print("%d interleaved runs of each, %d rounds a task; medians of CPU (user+system, with"
          " children); load average %.1f on %d cores" % (runs, len(ROUNDS), os.getloadavg()[0],
                                                        os.cpu_count() or 0))
    for mode in SANDBOX_MODES:
        o, n = median(cpu[("old", mode)]), median(cpu[("new", mode)])
        print("  sandbox %-7s old %6.1f ms  new %6.1f ms  new/old %.2f  (goal <= %.2f)"
              % (mode, o, n, paired(cpu[("new", mode)], cpu[("old", mode)], ratio), CPU_GOAL))
    print("  peak rss       old %6.1f MiB new %6.1f MiB  (goal new <= %d MiB)"
          % (peak["old"], peak["new"], PEAK_GOAL_MIB))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fake)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    folder, preload = no_sync_preload(root)
    counted = flushes(server, port, sides, preload)
    print("  flushes to stable storage a task (sandbox off): old %d, new %d"
          % (counted["old"], counted["new"]))
    # A desktop tab's turns: the serve child's flushes from start to end, with one turn and with
    # six, so that what its start and end cost falls out.
    one, six = (serve_flushes(server, port, binary, preload, n) for n in (1, 6))
    shutil.rmtree(folder)
    print("  flushes a turn of a tab's `vusk serve` (no tool): %.1f (%d for one turn with start and end,"
          " %d for six; goal <= 4)" % ((six - one) / 5, one, six))
    conversations = 20 if smoke else 1000
    # The two rows below weigh a few per cent against one another: more runs than the others.
    paired_runs = runs if smoke else max(runs, 30)
    empty_ms, full_ms, growth = conversations_growth(server, port, binary, paired_runs, conversations)
    print("  task beside %d earlier conversations: %.1f ms against %.1f ms with none, %+.1f %%"
          " (goal <= +5 %%)" % (conversations, full_ms, empty_ms, 100 * (growth - 1)))
    start_ms, session_ms, beyond_ms = twenty_commands(server, port, binary, paired_runs)
    print("  20 shell commands under enforce cost %.1f ms more than off; one sandbox start (the task's"
          " enforce - off) %.1f ms: %.2f starts (goal <= 1.2)"
          % (session_ms, start_ms, session_ms / start_ms if start_ms > 0 else 0))
    print("  a command in the kept sandbox beyond a raw loop in the same sandbox: %.2f ms (goal <= 0.15);"
          " load %.1f" % (beyond_ms, os.getloadavg()[0]))
    server.shutdown()

    folder, c_binary = c_one_line()
    version = {"c": [], "old": [], "new": []}
    env = {"PATH": "/usr/bin:/bin", "HOME": tempfile.gettempdir(), "LANG": "C"}
    for _ in range(runs if smoke else max(runs, 20)):
        for name, path in (("c", c_binary), ("old", old), ("new", binary)):
            argv = [path] if name == "c" else [path, "version"]
            version[name].append(measured(argv, env=env)[2])
    shutil.rmtree(folder)
    c_ms = median(version["c"])
    print("`vusk version` CPU: c %.1f ms, old %.1f ms (+%.1f), new %.1f ms (+%.1f; goal <= +5 ms)"
          % (c_ms, median(version["old"]), median(version["old"]) - c_ms,
             median(version["new"]), median(version["new"]) - c_ms))


if __name__ == "__main__":
    main()
