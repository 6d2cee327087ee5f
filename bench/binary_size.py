#!/usr/bin/env python3
"""Size of the `vusk` executable and what `vusk version` costs the kernel, beside another build.

Prints, for each binary given, its file size, the sizes of its loaded text and data, and the
median page faults (minor and major), CPU time and wall time of `vusk version` over RUNS runs
in an empty home. The runs of the binaries alternate, so a busy machine weighs on both alike.
With two binaries, the second is the one before the change and the ratios new/old are printed
beside the goals: smaller file, fewer page faults.

    bench/binary_size.py build/rel/cmd/vusk/vusk [OLD_VUSK] [--runs 41]
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time


def sections(binary):
    """Bytes of the loaded text (code and read-only data) and of the writable data."""
    out = subprocess.run(["size", "-A", binary], capture_output=True, text=True, check=True).stdout
    text = data = 0
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3 or not parts[1].isdigit():
            continue
        name, size = parts[0], int(parts[1])
        if name in (".text", ".rodata", ".eh_frame", ".eh_frame_hdr", ".gcc_except_table", ".plt", ".init", ".fini"):
            text += size
        elif name in (".data", ".data.rel.ro", ".bss", ".got", ".got.plt", ".init_array", ".fini_array"):
            data += size
    return text, data


def version_run(binary, home):
    """(minor faults, major faults, cpu ms, wall ms) of one `vusk version`."""
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C"}
    start = time.monotonic()
    pid = os.posix_spawn(binary, [binary, "version"], env,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = (time.monotonic() - start) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s version failed" % binary)
    return usage.ru_minflt, usage.ru_majflt, (usage.ru_utime + usage.ru_stime) * 1000, wall


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("new")
    ap.add_argument("old", nargs="?")
    ap.add_argument("--runs", type=int, default=41)
    args = ap.parse_args()
    binaries = [os.path.abspath(b) for b in [args.new, args.old] if b]
    runs = {b: [] for b in binaries}
    with tempfile.TemporaryDirectory() as home:
        for b in binaries:  # a first run pages the files in; it is not counted
            version_run(b, home)
        for _ in range(args.runs):
            for b in binaries:
                runs[b].append(version_run(b, home))
    rows = {}
    for b in binaries:
        minor, major, cpu, wall = (statistics.median(r[i] for r in runs[b]) for i in range(4))
        text, data = sections(b)
        rows[b] = (os.path.getsize(b), text, data, minor, major, cpu, wall)
        print("%s: file %.1f MB, text %.1f MB, data %.2f MB; vusk version: %d minor / %d major faults, "
              "%.2f ms CPU, %.2f ms wall (median of %d)"
              % (b, rows[b][0] / 1e6, text / 1e6, data / 1e6, minor, major, cpu, wall, args.runs))
    if len(binaries) == 2:
        new, old = rows[binaries[0]], rows[binaries[1]]
        print("file size new/old %.2f (goal < 1)" % (new[0] / old[0]))
        print("page faults new/old %.2f (goal < 1)" % (new[3] / max(1, old[3])))
        print("vusk version CPU new/old %.2f" % (new[5] / max(1e-9, old[5])))


if __name__ == "__main__":
    main()
