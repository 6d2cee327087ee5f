#!/usr/bin/env python3
"""Writes a do-nothing implementation of every pure virtual of control::SessionAPI, so the
server's test double follows the interface as it grows. Usage: gen_fake_session.py IN OUT"""
import re
import sys


def split_args(args):
    parts, depth, cur = [], 0, ""
    for ch in args:
        if ch in "<([{":
            depth += 1
        elif ch in ">)]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    # Drop parameter names (and defaults) so unused ones raise no warning.
    return [re.sub(r"\s*=.*$", "", p).strip() for p in parts]


def unnamed(arg):
    m = re.match(r"^(.*?[\s&*>])(\w+)$", arg)
    return m.group(1).strip() if m else arg


def main():
    src = open(sys.argv[1], encoding="utf-8").read()
    body = src[src.index("class StatusAPI"):]
    lines = []
    for decl in re.findall(r"virtual\s+([^;]*?)\s*=\s*0;", body, re.S):
        decl = " ".join(decl.split())
        m = re.match(r"(.*?)\s*(\w+)\((.*)\)\s*(const)?$", decl)
        ret, name, args, const = m.groups()
        params = ", ".join(unnamed(a) for a in split_args(args))
        if ret == "void":
            impl = "{}"
        elif ret.startswith("Result<") or ret == "Status":
            impl = '{ return Error::New("fake session: ' + name + ' not available"); }'
        elif ret == "bool":
            impl = "{ return false; }"
        else:
            impl = "{ return {}; }"
        lines.append(f"  {ret} {name}({params}){' const' if const else ''} override {impl}")
    out = [
        "// Generated from internal/control/session_api.h; do not edit.",
        "#pragma once",
        '#include "internal/control/session_api.h"',
        "namespace vusk::control {",
        "class FakeSessionBase : public SessionAPI {",
        " public:",
        *lines,
        "};",
        "}  // namespace vusk::control",
        "",
    ]
    open(sys.argv[2], "w", encoding="utf-8").write("\n".join(out))


main()
