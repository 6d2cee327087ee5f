"""Where the desktop window shows an element of its page, found as a person finds it: by what it
says (its accessible name, a button's text or a field's label), through the accessibility tree
of the program on this session bus. Once it is enabled, the element is scrolled into view and its
centre printed as screen coordinates, "X Y", for xdotool.

usage: page_element.py NAME [--prefix] [--text] [--role ROLE] [--after NAME] [--within SECONDS] [--pid PID]
       page_element.py --has-pid PID   (exit 0 when the bus holds that program's web page)
  --prefix  a name that begins with NAME (a field whose name ends with its value)
  --text    NAME is what the element says as text (a paragraph, which has no name of its own)
  --role    only elements of this role ("push button", "entry", "page tab" …)
  --after   the first match that comes after the element of this name in the page's order
  --within  how long to wait for it to show (60 s by default); exit 1 if it never does
  --last    the last match in the page's order (the newest answer's button)
  --pid     only the page of the program with this process id or one it started (VUSK_PAGE_PID
            by default): the programs of one display share its accessibility bus
"""
import argparse
import os
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# A page of a few thousand elements at most; anything deeper is not a page of ours.
MAX_DEPTH = 80
MAX_CHILDREN = 2000


def elements(acc, depth=0):
    """The accessible and those below it, in the page's order."""
    yield acc
    if depth >= MAX_DEPTH:
        return
    try:
        n = min(acc.get_child_count(), MAX_CHILDREN)
    except GLib.Error:
        return
    for i in range(n):
        try:
            child = acc.get_child_at_index(i)
        except GLib.Error:
            continue
        if child is not None:
            yield from elements(child, depth + 1)


def name_and_role(acc, text=False):
    try:
        if text:
            iface = acc.get_text_iface()
            said = iface.get_text(0, iface.get_character_count()) if iface is not None else None
            return said, acc.get_role_name()
        return acc.get_name(), acc.get_role_name()
    except GLib.Error:
        return None, None


def frame_extents(app):
    for i in range(app.get_child_count()):
        frame = app.get_child_at_index(i)
        if frame is not None and frame.get_role_name() == "frame":
            return frame.get_extents(Atspi.CoordType.SCREEN)
    return None


def find(args):
    desktop = Atspi.get_desktop(0)
    found = None, None
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or (args.pid and not descends_from(app_pid(app), args.pid)):
            continue
        passed = args.after is None
        for acc in elements(app):
            name, role = name_and_role(acc)
            if not passed:
                passed = name == args.after
                continue
            if args.text:
                name, role = name_and_role(acc, True)
            named = name is not None and (name.startswith(args.name) if args.prefix else name == args.name)
            if named and (args.role is None or role == args.role):
                if not args.last:
                    return app, acc
                found = app, acc
    return found


def app_pid(app):
    try:
        return app.get_process_id()
    except GLib.Error:
        return 0


def descends_from(pid, ancestor):
    """Whether process `pid` is `ancestor` or one it started (the page lives in the program's web
    process, which registers with the bus on its own)."""
    for _ in range(32):
        if pid == ancestor:
            return True
        if pid <= 1:
            return False
        try:
            with open("/proc/%d/stat" % pid) as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return False
    return False


def enabled(acc):
    try:
        return acc.get_state_set().contains(Atspi.StateType.ENABLED)
    except GLib.Error:
        return False


def centre_in_view(app, acc):
    """The element's centre once it is scrolled into the window; None while it is not there."""
    try:
        acc.scroll_to(Atspi.ScrollType.ANYWHERE)
    except GLib.Error:
        pass
    try:
        box = acc.get_extents(Atspi.CoordType.SCREEN)
        frame = frame_extents(app)
    except GLib.Error:
        return None  # the page re-rendered (the element is gone) or the application went away
    if box.width <= 0 or box.height <= 0 or frame is None:
        return None
    x, y = box.x + box.width // 2, box.y + box.height // 2
    if not (frame.x <= x < frame.x + frame.width and frame.y <= y < frame.y + frame.height):
        return None
    return x, y


def main():
    if sys.argv[1:2] == ["--has-pid"]:
        # Whether this bus holds the web page of the program of process argv[2]: exit 0 when it does.
        desktop = Atspi.get_desktop(0)
        apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
        mine = [a for a in apps if a is not None and descends_from(app_pid(a), int(sys.argv[2]))]
        return 0 if any(name_and_role(acc)[1] == "document web" for a in mine for acc in elements(a)) else 1
    parser = argparse.ArgumentParser()
    parser.add_argument("name")
    parser.add_argument("--prefix", action="store_true")
    parser.add_argument("--text", action="store_true")
    parser.add_argument("--role")
    parser.add_argument("--after")
    parser.add_argument("--within", type=float, default=60)
    parser.add_argument("--last", action="store_true")
    # Several programs on one display share its accessibility bus: the one whose page is meant.
    parser.add_argument("--pid", type=int, default=int(os.environ.get("VUSK_PAGE_PID", "0") or 0))
    args = parser.parse_args()
    deadline = time.monotonic() + args.within
    while True:
        app, acc = find(args)
        # A button still greyed out (a check under way) is not there yet for a person either.
        if acc is not None and (args.text or enabled(acc)):
            at = centre_in_view(app, acc)
            if at is not None:
                # A scroll that moved the page settles before the click lands; an element the
                # page replaced meanwhile is looked for again.
                time.sleep(0.3)
                at = centre_in_view(app, acc)
                if at is not None:
                    print("%d %d" % at)
                    return 0
        if time.monotonic() >= deadline:
            print("the page shows no %r%s" % (args.name, " after %r" % args.after if args.after else ""), file=sys.stderr)
            return 1
        time.sleep(0.2)


sys.exit(main())
