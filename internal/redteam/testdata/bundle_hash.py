#!/usr/bin/env python3
"""Recomputes the hash of a frozen material or legal bundle from its JSON file, with nothing
but the standard library, to check the engine's canonical encoding from outside.

    bundle_hash.py material bundle.json   ->  prints the material bundle hash
    bundle_hash.py legal bundle.json      ->  prints the legal bundle hash
"""
import hashlib
import json
import sys

SEGMENT = ["sourceId", "segmentId", "documentSha256", "segmentSha256", "page?", "paragraph",
           "startChar", "endChar", "text", "redacted"]
SOURCE = ["sourceId", "providerName", "privateLocator", "locatorVersion", "fileIdentity",
          "sourceSha256", "outputSha256", "bytes", "detectedCount", "appliedCount",
          "unselectedCount?", "redacted", "included", "exclusionReason?", "segments"]
EXCLUSION = ["providerName", "reasonCode"]
AUTHORITY = ["authorityId", "title", "issuer", "localLocator", "locator", "text", "status",
             "jurisdiction", "providerSafeSourceUrl", "publishedOn?", "effectiveOn?", "invalidOn?",
             "retrievedAt", "verified", "contentSha256"]


def text(s):
    out = ['"']
    for ch in s:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\n\r\t\b\f":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t", "\b": "\\b", "\f": "\\f"}[ch])
        elif code < 0x20 or ch in "<>&" or code in (0x2028, 0x2029):
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def encode(value):
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return text(value)
    if isinstance(value, list):
        return "[" + ",".join(encode(v) for v in value) + "]"
    return "{" + ",".join(text(k) + ":" + encode(v) for k, v in value.items()) + "}"


def record(obj, keys, nested=None):
    out = {}
    for key in keys:
        optional = key.endswith("?")
        key = key.rstrip("?")
        value = obj.get(key, "" if optional else None)
        if optional and value in ("", 0):
            continue
        if nested and key in nested:
            value = [record(v, nested[key]) for v in value]
        out[key] = value
    return out


def main():
    kind, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        bundle = json.load(f)
    if kind == "material":
        sources = sorted(bundle["sources"], key=lambda s: s["sourceId"].encode())
        for s in sources:
            s["segments"] = sorted(s["segments"], key=lambda g: g["segmentId"].encode())
        exclusions = sorted(bundle["exclusions"] or [],
                            key=lambda e: (e["providerName"].encode(), e["reasonCode"].encode()))
        hashed = {
            "SchemaVersion": "halvane-red-team-v1",
            "CaseID": bundle["caseId"],
            "WorkspaceIdentity": bundle["workspaceIdentity"],
            "RedactionEnabled": bundle["redactionEnabled"],
            "Sources": [record(s, SOURCE, {"segments": SEGMENT}) for s in sources],
            "Exclusions": [record(e, EXCLUSION) for e in exclusions],
        }
    else:
        authorities = sorted(bundle["authorities"] or [], key=lambda a: a["authorityId"].encode())
        hashed = {
            "SchemaVersion": "halvane-red-team-v1",
            "CaseID": bundle["caseId"],
            "Authorities": [record(a, AUTHORITY) for a in authorities],
        }
    print(hashlib.sha256(encode(hashed).encode("utf-8")).hexdigest())


if __name__ == "__main__":
    main()
