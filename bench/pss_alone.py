#!/usr/bin/env python3
"""What a group of processes costs a machine on which nothing else maps their libraries.

Kernel PSS splits a shared page among every process that maps it, whoever they are: the same
idle window reads 113-160 MB PSS depending on how many other programs' windows map WebKit and
Mesa at that moment. Here every resident page of the program's processes is found in
/proc/PID/pagemap (its page frame: root only) and counted 1/k, where k is how many of the
program's processes, or of its own display stack (the X server, session bus, accessibility bus,
keyring), map it; the pages it shares with unrelated processes count whole, as they would on a
machine where those do not run. Prints the total and each program process's part, in KiB.

    bench/pss_alone.py --own PID... --session PID...
"""
import argparse
import array
import os
import sys

PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1
# pagemap is read in pieces of this many entries.
CHUNK = 1 << 16
# A mapping this large is a reservation of address space (a sanitizer's shadow memory, a script
# engine's cage), private to its process: its resident pages count whole, unread, as walking its
# page table entry by entry would take minutes.
HUGE = 64 << 30


def resident_ranges(pid):
    """(start, end, resident KiB) of each mapping of `pid` that has resident pages, from its
    smaps."""
    out, current = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                start, end = head.split("-")
                current = (int(start, 16), int(end, 16))
            elif head == "Rss:" and current is not None:
                rss = int(line.split()[1])
                if rss > 0:
                    out.append(current + (rss,))
                current = None
    return out


def frames(pid):
    """(the set of page frames resident in `pid`'s address space, the KiB of its huge mappings)."""
    found, huge = set(), 0
    with open("/proc/%d/pagemap" % pid, "rb") as pagemap:
        for start, end, rss in resident_ranges(pid):
            if end - start >= HUGE:
                huge += rss
                continue
            page = start // PAGE
            last = end // PAGE
            while page < last:
                n = min(CHUNK, last - page)
                pagemap.seek(page * 8)
                entries = array.array("Q")
                entries.frombytes(pagemap.read(n * 8))
                for e in entries:
                    if e & PRESENT:
                        found.add(e & PFN_MASK)
                page += n
    return found, huge


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--own", type=int, nargs="+", required=True)
    parser.add_argument("--session", type=int, nargs="*", default=[])
    args = parser.parse_args()
    own, session, huge = {}, {}, {}
    for group, pids in ((own, args.own), (session, args.session)):
        for pid in pids:
            try:
                group[pid], huge[pid] = frames(pid)
            except OSError:
                pass  # gone meanwhile
    if any(0 in f and len(f) == 1 for f in own.values()):
        sys.exit("pss_alone: no page frames readable (needs root)")
    mappers = {}
    for f in list(own.values()) + list(session.values()):
        for frame in f:
            mappers[frame] = mappers.get(frame, 0) + 1
    parts = {pid: sum(PAGE / mappers[frame] for frame in f) / 1024 + huge[pid] for pid, f in own.items()}
    print("total %.0f" % sum(parts.values()))
    for pid, kib in parts.items():
        print("%d %.0f" % (pid, kib))


if __name__ == "__main__":
    main()
