"""A scripted language server for the client tests.

Speaks framed JSON-RPC on stdin/stdout, logs what it receives (one JSON line per message) to
the file named by --log, and answers in the ways the flags choose.
"""
import argparse
import json
import os
import sys
import traceback

parser = argparse.ArgumentParser()
parser.add_argument("--log", required=True)
parser.add_argument("--encoding", default="")
parser.add_argument("--refuse", type=int, default=0)
parser.add_argument("--no-diags", action="store_true")
parser.add_argument("--hover-null", action="store_true")
parser.add_argument("--links", action="store_true")
parser.add_argument("--die-on-hover", action="store_true")
parser.add_argument("--die-on-open", action="store_true")
parser.add_argument("--report-env", action="append", default=[])
args = parser.parse_args()

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer
log = open(args.log, "a", encoding="utf-8")
refused = 0


def record(entry):
    log.write(json.dumps(entry) + "\n")
    log.flush()


def send(msg):
    body = json.dumps(msg).encode("utf-8")
    stdout.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    stdout.flush()


def read_message():
    length = None
    while True:
        line = stdin.readline()
        if not line:
            return None
        line = line.rstrip(b"\r\n")
        if not line:
            break
        if line.startswith(b"Content-Length:"):
            length = int(line[len(b"Content-Length:"):].strip())
    return json.loads(stdin.read(length))


def publish(uri, version):
    if args.no_diags:
        return
    send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
          "params": {"uri": uri, "version": version, "diagnostics": [
              {"range": {"start": {"line": 0, "character": 4}, "end": {"line": 0, "character": 5}},
               "message": "  spaced out  "}]}})


def serve():
    global refused
    while True:
        msg = read_message()
        if msg is None:
            break
        method = msg.get("method")
        mid = msg.get("id")
        params = msg.get("params")
        if method is None:
            record({"response": mid, "result": msg.get("result")})
            continue
        entry = {"method": method}
        if method == "initialize":
            entry["params"] = params
            entry["env"] = {name: os.environ.get(name) for name in args.report_env}
        record(entry)
        if method == "initialize":
            caps = {"positionEncoding": args.encoding} if args.encoding else {}
            send({"jsonrpc": "2.0", "id": mid, "result": {"capabilities": caps}})
        elif method == "initialized":
            send({"jsonrpc": "2.0", "id": 900, "method": "workspace/configuration",
                  "params": {"items": [{"section": "a"}, {"section": "b"}]}})
        elif method == "textDocument/didOpen":
            if args.die_on_open:
                os._exit(3)
            doc = params["textDocument"]
            record({"version": doc["version"], "languageId": doc["languageId"]})
            publish(doc["uri"], doc["version"])
        elif method == "textDocument/didChange":
            doc = params["textDocument"]
            record({"version": doc["version"]})
            publish(doc["uri"], doc["version"])
        elif method in ("textDocument/definition", "textDocument/hover", "textDocument/references"):
            if refused < args.refuse:
                refused += 1
                send({"jsonrpc": "2.0", "id": mid,
                      "error": {"code": -32801, "message": "content modified"}})
                continue
            if method == "textDocument/hover" and args.die_on_hover:
                os._exit(0)
            uri = params["textDocument"]["uri"]
            pos = params["position"]
            if method == "textDocument/hover":
                result = None if args.hover_null else {
                    "contents": {"kind": "plaintext", "value": "character=%d" % pos["character"]}}
            elif args.links:
                rng = {"start": {"line": 1, "character": 0}, "end": {"line": 1, "character": 3}}
                result = [{"targetUri": uri, "targetRange": rng, "targetSelectionRange": rng}]
            else:
                result = {"uri": uri, "range": {"start": pos, "end": pos}}
            send({"jsonrpc": "2.0", "id": mid, "result": result})
        elif method == "shutdown":
            send({"jsonrpc": "2.0", "id": mid, "result": None})
        elif method == "exit":
            break
        elif mid is not None:
            send({"jsonrpc": "2.0", "id": mid,
                  "error": {"code": -32601, "message": "method not found"}})


try:
    serve()
except Exception:  # the client sees only the closed pipe; keep the reason for the test log
    with open(args.log + ".err", "a", encoding="utf-8") as err:
        err.write(traceback.format_exc())
    raise
