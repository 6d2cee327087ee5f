#!/usr/bin/env python3
"""Recomputes the hash chain of an audit log on its own and prints "ok <records>" or the problem."""
import hashlib
import json
import sys


def go_json(value):
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def main(path):
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    if lines[-1] != b"":
        print("torn last line")
        return 1
    header = json.loads(lines[0])
    if header.get("kind") != "session_audit" or header.get("version") != 1:
        print("bad header")
        return 1
    prev = ""
    count = 0
    for number, raw in enumerate(lines[1:-1], start=2):
        line = raw.decode("utf-8")
        rec = json.loads(line)
        # The data member is hashed as it stands in the line: cut it out between the prefix and
        # the suffix rebuilt from the decoded fields.
        prefix = '{"seq":%d,"time":%d,"type":%s,"data":' % (rec["seq"], rec["time"], go_json(rec["type"]))
        suffix = ',"prev_sha256":%s' % go_json(prev) if prev else ""
        tail = suffix + ',"sha256":%s}' % go_json(rec["sha256"])
        if not line.startswith(prefix) or not line.endswith(tail):
            print("line %d: not in canonical form" % number)
            return 1
        data = line[len(prefix):len(line) - len(tail)]
        if json.loads(data) != rec["data"]:
            print("line %d: data cut out wrongly" % number)
            return 1
        digest = hashlib.sha256((prefix + data + suffix + "}").encode("utf-8")).hexdigest()
        if rec["seq"] != count or rec.get("prev_sha256", "") != prev or rec["sha256"] != digest:
            print("line %d: chain broken" % number)
            return 1
        prev = digest
        count += 1
    print("ok %d" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
