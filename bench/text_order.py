#!/usr/bin/env python3
"""Writes cmd/vusk/text-order.txt: the functions a one-shot task runs, in the order it first
runs them, which the release link places together at the start of the program's code.

A task runs about 2,100 of the program's 32,000 functions; left where the compiler's file order
puts them they are spread over 11 MB of code, and every 64 KB window of it the task touches is
one page fault (the kernel maps a file's pages around a fault 16 at a time). Placed together
they fill about 3 MB: fewer faults and fewer mapped pages (peak memory) for every command.

    bench/text_order.py build/rel/cmd/vusk/vusk [runs] [--serve-from build/rel/desktop/vusk-desktop]
    bench/text_order.py --desktop build/rel/desktop/vusk-desktop build/rel/cmd/vusk/vusk [runs]

With --desktop it writes desktop/text-order.txt instead: the functions the window runs on
bench/desktop_resources.sh's way to an idle signed-in tab (start, sign in, one answer), traced
in vusk-desktop alone. The idle window ran about 2,900 of its functions, spread over 15 MB of
its 26 MB of code; placed together its share of the idle total fell by 13 MB.

Runs the task of bench/run_process.py (read a file, grep, run ls, answer) `runs` times in each
sandbox mode and `vusk version` once, with a small library preloaded that puts a breakpoint on
the first byte of every function of the program and notes each function the first time it
runs. Functions every traced process ran come first, by their mean first-use rank; then those
only some ran. With --serve-from, the functions the tab's `vusk serve` child runs on the way of
--desktop below (started by that vusk-desktop) follow, in their own order: placed so, the idle
child's share fell from 14–15 to 12 MB while the task's stayed the same. Regenerate it after large changes: names no longer in the program are skipped by
the linker, new functions are placed as before, so a stale list costs speed, never correctness.
"""
import atexit
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import http.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_process  # noqa: E402

TRACER_SOURCE = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <dlfcn.h>
#include <ucontext.h>
#include <unistd.h>
static int out = -1;
/* A thread that blocks SIGTRAP and meets a breakpoint is killed by it: the program's threads that
   block every signal (a signal-waiting thread, say) keep SIGTRAP open while traced. */
static int open_trap(int (*real)(int, const sigset_t *, sigset_t *), int how, const sigset_t *set,
                     sigset_t *old) {
  if (out < 0 || set == NULL || how == SIG_UNBLOCK) return real(how, set, old);
  sigset_t open = *set;
  sigdelset(&open, SIGTRAP);
  return real(how, &open, old);
}
int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) {
  static int (*real)(int, const sigset_t *, sigset_t *);
  if (!real) real = (int (*)(int, const sigset_t *, sigset_t *))dlsym(RTLD_NEXT, "pthread_sigmask");
  return open_trap(real, how, set, old);
}
int sigprocmask(int how, const sigset_t *set, sigset_t *old) {
  static int (*real)(int, const sigset_t *, sigset_t *);
  if (!real) real = (int (*)(int, const sigset_t *, sigset_t *))dlsym(RTLD_NEXT, "sigprocmask");
  return open_trap(real, how, set, old);
}
static uintptr_t base, lo, hi, *entries;
static unsigned char *saved;
static size_t count;
static void put_hex(char *p, int *n, uintptr_t v) {
  char digits[32]; int k = 0;
  do { digits[k++] = "0123456789abcdef"[v & 15]; v >>= 4; } while (v);
  while (k) p[(*n)++] = digits[--k];
}
/* A breakpoint: the byte is put back, the function noted, and the instruction run again. */
static void on_trap(int sig, siginfo_t *si, void *ucv) {
  ucontext_t *uc = ucv;
  uintptr_t at = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP] - 1;
  size_t l = 0, h = count;
  while (l < h) { size_t m = (l + h) / 2; if (entries[m] < at) l = m + 1; else h = m; }
  if (l == count || entries[l] != at) { signal(SIGTRAP, SIG_DFL); return; }
  *(volatile unsigned char *)at = saved[l];
  uc->uc_mcontext.gregs[REG_RIP] = (greg_t)at;
  char line[64]; int n = 0;
  put_hex(line, &n, (uintptr_t)getpid()); line[n++] = ' ';
  put_hex(line, &n, at - base); line[n++] = '\n';
  (void)!write(out, line, n);
}
static int code_segment(struct dl_phdr_info *info, size_t size, void *data) {
  if (info->dlpi_name && info->dlpi_name[0]) return 0; /* the program itself has no name */
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) *p = &info->dlpi_phdr[i];
    if (p->p_type == PT_LOAD && (p->p_flags & PF_X)) {
      base = info->dlpi_addr;
      lo = (base + p->p_vaddr) & ~(uintptr_t)4095;
      hi = (base + p->p_vaddr + p->p_memsz + 4095) & ~(uintptr_t)4095;
      return 1;
    }
  }
  return 0;
}
__attribute__((constructor)) static void start(void) {
  const char *want = getenv("TEXT_ORDER_EXE"), *path = getenv("TEXT_ORDER_OUT");
  const char *list = getenv("TEXT_ORDER_ENTRIES");
  char exe[4096];
  if (!want || !path || !list) return;
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = 0;
  if (strcmp(exe, want) != 0) return; /* the shell and tools the task starts are not traced */
  FILE *f = fopen(list, "r");
  out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (!f || out < 0) return;
  dl_iterate_phdr(code_segment, NULL);
  size_t cap = 1 << 16;
  entries = malloc(cap * sizeof *entries);
  unsigned long off;
  while (fscanf(f, "%lx", &off) == 1) {
    if (count == cap) entries = realloc(entries, (cap *= 2) * sizeof *entries);
    entries[count++] = base + off;
  }
  fclose(f);
  saved = malloc(count);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_trap;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGTRAP, &sa, NULL);
  mprotect((void *)lo, hi - lo, PROT_READ | PROT_WRITE | PROT_EXEC);
  for (size_t i = 0; i < count; i++) {
    saved[i] = *(unsigned char *)entries[i];
    *(unsigned char *)entries[i] = 0xCC;
  }
}
"""

HEADER = """\
# The functions a one-shot `vusk run` task runs, in the order it first runs them, then those a
# desktop tab's `vusk serve` runs beyond them: the release link places them together at the start
# of the program's code (--symbol-ordering-file), so a run or a tab's child touches fewer pages
# of it. Made by bench/text_order.py; regenerate after large changes.
"""
DESKTOP_HEADER = """\
# The functions vusk-desktop runs from its start to an idle signed-in tab that answered once, in
# the order it first runs them: the release link places them together at the start of the
# program's code, so the idle window keeps fewer of its code pages. Made by
# bench/text_order.py --desktop; regenerate after large changes.
"""


def functions(binary):
    """{address: [names]} of the program's defined functions."""
    out = collections.defaultdict(list)
    listing = subprocess.run(["readelf", "-sW", binary], capture_output=True, text=True,
                             check=True).stdout
    for line in listing.split("\n"):
        f = line.split()
        if len(f) >= 8 and f[3] == "FUNC" and f[6] != "UND" and int(f[2]) > 0:
            out[int(f[1], 16)].append(f[7].split("@")[0])
    return out


def tracing_env(folder, binary, names):
    """(the environment that traces `binary`, whose functions are `names`, wherever it is
    started; the file of its hits)."""
    tracer = os.path.join(folder, "tracer.so")
    with open(os.path.join(folder, "tracer.c"), "w") as f:
        f.write(TRACER_SOURCE)
    subprocess.run([shutil.which("cc") or "gcc", "-O2", "-shared", "-fPIC", "-o", tracer,
                    os.path.join(folder, "tracer.c")], check=True)
    entries = os.path.join(folder, "entries")
    with open(entries, "w") as f:
        f.write("".join("%x\n" % a for a in sorted(names)))
    hits = os.path.join(folder, "hits")
    return {"LD_PRELOAD": tracer, "TEXT_ORDER_EXE": binary, "TEXT_ORDER_OUT": hits,
            "TEXT_ORDER_ENTRIES": entries}, hits


def trace_task(folder, binary, env, runs):
    """The task of bench/run_process.py `runs` times in each sandbox mode, and `vusk version`."""
    wrapper = os.path.join(folder, "vusk")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexport %s\nexec %s \"$@\"\n"
                % (" ".join("%s=%s" % kv for kv in env.items()), binary))
    os.chmod(wrapper, 0o755)
    _, run_process.LAUNCHER = run_process.build_launcher()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), run_process.Fake)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = os.path.join(folder, "home")
    for mode in run_process.SANDBOX_MODES:
        for _ in range(runs):
            code, stderr, _, _ = run_process.run_once(wrapper, server.server_address[1], mode, home)
            if code != 0:
                sys.exit("traced run (%s) failed (exit %d): %s" % (mode, code, stderr))
    server.shutdown()
    shutil.rmtree(os.path.dirname(run_process.LAUNCHER))
    subprocess.run([wrapper, "version"], check=True, capture_output=True)


def trace_desktop(desktop, vusk, env, runs):
    """bench/desktop_resources.sh's way to an idle tab (start, sign in, one answer), `runs` times:
    everything it starts gets the tracer, which traces only the program it was made for."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "desktop_resources.sh")
    for _ in range(runs):
        done = subprocess.run(["bash", script, desktop, vusk], capture_output=True, text=True,
                              env=dict(os.environ, VUSK_BENCH_SMOKE="1", **env))
        if done.returncode != 0:
            sys.exit("traced window (exit %d): %s" % (done.returncode, done.stdout[-2000:]))


def first_use_order(hits):
    """The functions of a hits file: those every traced process ran first, by their mean
    first-use rank, then the others; and how many processes were traced."""
    ranks = collections.defaultdict(list)
    seen = collections.defaultdict(set)
    with open(hits) as f:
        for line in f:
            pid, at = line.split()
            at = int(at, 16)
            if at in seen[pid]:
                continue  # two threads at one breakpoint
            ranks[at].append(len(seen[pid]))
            seen[pid].add(at)
    processes = len(seen)
    return sorted(ranks, key=lambda a: (len(ranks[a]) < processes,
                                        sum(ranks[a]) / len(ranks[a]), a)), processes


def main():
    args = sys.argv[1:]
    # A smoke run: one run of each task, the list written to a temporary file.
    smoke = "--smoke" in args
    desktop = "--desktop" in args
    args = [a for a in args if a not in ("--smoke", "--desktop")]
    serve_from = None
    if "--serve-from" in args:
        at = args.index("--serve-from")
        serve_from = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    binary = os.path.abspath(args[0])
    vusk = os.path.abspath(args[1]) if desktop else None
    args = args[2:] if desktop else args[1:]
    runs = int(args[0]) if args else (1 if smoke else 3)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    target = os.path.join(root, "desktop" if desktop else os.path.join("cmd", "vusk"), "text-order.txt")
    if smoke:
        target = os.path.join(tempfile.gettempdir(), "text-order-smoke-%d.txt" % os.getpid())
        atexit.register(lambda: os.path.exists(target) and os.unlink(target))
    folder = tempfile.mkdtemp(prefix="text-order-")
    try:
        names = functions(binary)
        env, hits = tracing_env(folder, binary, names)
        if desktop:
            trace_desktop(binary, vusk, env, runs)
        else:
            trace_task(folder, binary, env, runs)
        order, processes = first_use_order(hits)
        if serve_from:
            # Then what a desktop tab's `vusk serve` runs beyond the task, in its own order.
            serve_hits = hits + ".serve"
            trace_desktop(serve_from, binary, dict(env, TEXT_ORDER_OUT=serve_hits), runs)
            serve_order, served = first_use_order(serve_hits)
            known = set(order)
            order += [a for a in serve_order if a not in known]
            processes += served
        listed = dict.fromkeys(n for a in order for n in names[a])
        with open(target, "w") as f:
            f.write((DESKTOP_HEADER if desktop else HEADER) + "".join(n + "\n" for n in listed))
        print("%d processes traced, %d functions, %d names -> %s"
              % (processes, len(order), len(listed), os.path.relpath(target, root)))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
