#!/usr/bin/env python3
"""Recomputes every schedule event hash of a legal-workflow.json and walks the chain.

Prints "ok <events>" or the first fault. Only the standard library: an outside check of the
hash input (compact JSON, keys in record order, <, >, & and U+2028/U+2029 escaped).
"""
import hashlib
import json
import sys

DEADLINE_KEYS = ["id", "title", "kind", "dueAt", "timeZone", "status", "verificationStatus", "source",
                 "notes", "reminderMinutes", "acknowledgedReminderMinutes", "createdAt", "updatedAt",
                 "completedAt"]
OPTIONAL = {"source", "notes", "completedAt"}


def quote(text):
    out = json.dumps(text, ensure_ascii=False)
    return (out.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def encode(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return quote(value)
    if isinstance(value, list):
        return "[" + ",".join(encode(v) for v in value) + "]"
    raise ValueError("unexpected value %r" % (value,))


def deadline(d):
    parts = []
    for key in DEADLINE_KEYS:
        v = d.get(key)
        if key in OPTIONAL and not v:
            continue
        parts.append(quote(key) + ":" + encode(v))
    return "{" + ",".join(parts) + "}"


def hash_input(e):
    parts = [quote(k) + ":" + encode(e[k]) for k in ["id", "seq", "time", "action", "deadlineId"]]
    for k in ["before", "after"]:
        if e.get(k) is not None:
            parts.append(quote(k) + ":" + deadline(e[k]))
    if e.get("prevSha256"):
        parts.append(quote("prevSha256") + ":" + quote(e["prevSha256"]))
    return "{" + ",".join(parts) + "}"


def main(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    events = doc["tables"]["schedule_events"]
    prev = ""
    for i, key in enumerate(sorted(events)):
        e = events[key]
        if e["seq"] != i or e.get("prevSha256", "") != prev:
            print("chain breaks at %d" % i)
            return 1
        digest = hashlib.sha256(hash_input(e).encode("utf-8")).hexdigest()
        if digest != e["sha256"]:
            print("hash differs at %d" % i)
            return 1
        prev = e["sha256"]
    print("ok %d" % len(events))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
