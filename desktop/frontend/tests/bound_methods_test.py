"""Every method the program binds for its page is either named by the page's sources or listed,
with its reason, in no_screen.json; and every method the page calls by name is bound. The list of
bound methods comes from the real App (the program vusk-desktop-bound-methods, run in a home of
its own).

usage: bound_methods_test.py LISTER SRC_DIR TABLE
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

lister, src, table_path = sys.argv[1:4]

home = tempfile.mkdtemp(prefix="vusk-bound-")
try:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "VUSK_", "BRIMLOW_"))}
    env["HOME"] = home
    run = subprocess.run([lister], env=env, capture_output=True, text=True, timeout=120)
finally:
    shutil.rmtree(home, ignore_errors=True)
if run.returncode != 0:
    sys.exit("the lister failed (%d): %s" % (run.returncode, run.stderr[-2000:]))
bound = set(run.stdout.split())
if len(bound) < 100:  # a broken lister must not pass every check below by listing nothing
    sys.exit("the lister printed only %d names" % len(bound))

sources = ""
for name in sorted(os.listdir(src)):
    if name.endswith((".js", ".html")):
        with open(os.path.join(src, name), encoding="utf-8") as f:
            sources += f.read() + "\n"
literals = set(re.findall(r"""["'`]([A-Z][A-Za-z0-9]*)["'`]""", sources))
called = set(re.findall(r"""\bcall\(\s*["']([A-Z][A-Za-z0-9]*)["']""", sources))
named = bound & literals


def strict_object(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ValueError("duplicate key %r in the table" % key)
        seen[key] = value
    return seen


with open(table_path, encoding="utf-8") as f:
    table = json.load(f, object_pairs_hook=strict_object)

# Kinds whose entry names the method the page uses instead.
REPLACED = ("shortForms", "tabForms", "olderForms")
failures = []
listed = {}
for kind, entries in table.items():
    if kind.startswith("//"):
        continue
    if kind not in REPLACED + ("nativeOnly", "notOffered", "laterScreens"):
        failures.append("unknown kind of entry %r" % kind)
        continue
    for method, why in entries.items():
        if method in listed:
            failures.append("%s is listed twice (%s and %s)" % (method, listed[method], kind))
        listed[method] = kind
        if not isinstance(why, str) or not why.strip():
            failures.append("%s (%s) gives no reason" % (method, kind))
        if method not in bound:
            failures.append("%s is listed but the program does not bind it" % method)
        if method in named:
            failures.append("%s is listed as having no screen, yet the page names it" % method)
        # A form replaced by another is only accounted for when the page uses the other.
        if kind in REPLACED and why not in named:
            failures.append("%s is replaced by %r, which the page does not name" % (method, why))

for method in sorted(bound - named - set(listed)):
    failures.append("%s is bound, but neither named by the page nor listed in %s" % (method, os.path.basename(table_path)))
for method in sorted(called - bound):
    failures.append("the page calls %s, which the program does not bind" % method)

print("bound %d, named by the page %d, listed %d" % (len(bound), len(named), len(listed)))
for line in failures:
    print("FAIL " + line)
sys.exit(1 if failures else 0)
