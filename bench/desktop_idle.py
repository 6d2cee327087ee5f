#!/usr/bin/env python3
"""Idle CPU and memory of `vusk-desktop` on the sign-in page, on a display without a GPU.

Starts each given binary in turn (rounds alternate, so a busy machine weighs on all alike) in a
temporary home under Xvfb with a session bus, waits until its window is viewable and the page
has settled, then counts the CPU time of the program and its web processes over an idle spell
and reads the web process's proportional set size. Prints medians beside the goals (the program
and its web processes together at most 15 ms of CPU a second; the web process at most 80 MB).

    bench/desktop_idle.py build/dev/desktop/vusk-desktop [OTHER_VUSK_DESKTOP ...] [--rounds N] [--shot DIR]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_process import process_cpu_ms  # noqa: E402

SETTLE = 5.0
IDLE = 20.0


def children(pid):
    """Every descendant of `pid`, with `pid` itself."""
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        kids.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def pss_mb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def viewable():
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "VUSK" in line and '"' in line:
            wid = line.split()[0]
            info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
            if "IsViewable" in info:
                return True
    return False


def one_run(binary, shot):
    home = tempfile.mkdtemp(prefix="desktop-idle-home-")
    os.chmod(home, 0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "BRIMLOW_"))}
    env["HOME"] = home
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not viewable():
            time.sleep(0.1)
        time.sleep(SETTLE)
        tree = [p for p in children(proc.pid) if name(p).startswith(("vusk", "WebKit"))]
        before = {p: process_cpu_ms(p) for p in tree}
        time.sleep(IDLE)
        used = sum(process_cpu_ms(p) - before[p] for p in tree)
        web = [p for p in tree if name(p).startswith("WebKitWebProces")]
        pss = max((pss_mb(p) for p in web), default=0.0)
        if shot:
            subprocess.run(["import", "-window", "root", shot], check=False)
        return used / IDLE, pss, len(tree)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    args = sys.argv[1:]
    global SETTLE, IDLE
    rounds, shots = 3, None
    # A smoke run (CI): one short round, so that the bench is seen to work.
    if "--smoke" in args:
        args.remove("--smoke")
        rounds, SETTLE, IDLE = 1, 1.0, 1.0
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    if "--shot" in args:
        at = args.index("--shot")
        shots = args[at + 1]
        del args[at:at + 2]
    if not os.environ.get("DESKTOP_IDLE_INNER"):
        os.environ["DESKTOP_IDLE_INNER"] = "1"
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
                               sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    binaries = [os.path.abspath(a) for a in args]
    cpu = {b: [] for b in binaries}
    pss = {b: [] for b in binaries}
    for r in range(rounds):
        for i, b in enumerate(binaries):
            shot = os.path.join(shots, "idle-%d-%d.png" % (i, r)) if shots else None
            ms, mb, procs = one_run(b, shot)
            cpu[b].append(ms)
            pss[b].append(mb)
    print("%d rounds, %.0f s idle from %.0f s after the window shows; load average %.1f on %d cores"
          % (rounds, IDLE, SETTLE, os.getloadavg()[0], os.cpu_count() or 0))
    for b in binaries:
        print("  %s: idle %.1f ms/s (goal <= 15), web process PSS %.0f MB (goal <= 80)"
              % (b, statistics.median(cpu[b]), statistics.median(pss[b])))


if __name__ == "__main__":
    main()
