#!/usr/bin/env python3
# A speech engine for tests: serves HTTP on 127.0.0.1 at the port given as its one argument.
# It writes what it saw into its working folder (the engine's folder): env.json (its
# environment) and requests.jsonl (per request: method, path, headers, body length and SHA-256).
# A transcription creates the two models' model.pt in MODELSCOPE_CACHE, as the real engine
# downloads them. A file "never-healthy" in its folder makes /health answer 503; "exit-now"
# makes it end at once. It writes its process id to "pid"; "Accept: slow/please" makes a
# transcription wait a minute before it answers. A multipart form (up to 4 MiB) is recorded by
# its parts too: the file part's name, type and SHA-256, and the plain fields.
import hashlib
import http.server
import json
import os
import sys
import time

MODELS = ["speech_seaco_paraformer_large_asr_nat-zh-cn-16k-common-vocab8404-pytorch",
          "speech_fsmn_vad_zh-cn-16k-common-pytorch"]
HERE = os.getcwd()

if os.path.exists(os.path.join(HERE, "exit-now")):
    sys.exit(3)
with open(os.path.join(HERE, "env.json"), "w") as f:
    json.dump(dict(os.environ), f)
with open(os.path.join(HERE, "pid"), "w") as f:
    f.write(str(os.getpid()))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        digest = hashlib.sha256()
        self.kept = b""
        total = 0
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                left = size
                while left:
                    chunk = self.rfile.read(min(left, 1 << 20))
                    if not chunk:
                        return total, digest.hexdigest()
                    digest.update(chunk)
                    total += len(chunk)
                    left -= len(chunk)
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length") or 0)
            while left:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                digest.update(chunk)
                if len(self.kept) < 4 << 20:
                    self.kept += chunk
                total += len(chunk)
                left -= len(chunk)
        return total, digest.hexdigest()

    def form_parts(self):
        kind = self.headers.get("Content-Type", "")
        if not kind.startswith("multipart/form-data; boundary=") or len(self.kept) >= 4 << 20:
            return None
        boundary = ("--" + kind.split("boundary=", 1)[1]).encode()
        parts = {}
        for piece in self.kept.split(boundary)[1:]:
            if piece.startswith(b"--"):
                break
            head, _, data = piece[2:].partition(b"\r\n\r\n")
            data = data[:-2] if data.endswith(b"\r\n") else data
            lines = head.decode("utf-8", "replace").split("\r\n")
            name = lines[0].split('name="', 1)[1].split('"', 1)[0]
            if 'filename="' in lines[0]:
                parts[name] = {"filename": lines[0].split('filename="', 1)[1].split('"', 1)[0],
                               "type": next((l.split(": ", 1)[1] for l in lines[1:] if l.lower().startswith("content-type")), ""),
                               "sha256": hashlib.sha256(data).hexdigest()}
            else:
                parts[name] = data.decode("utf-8", "replace")
        return parts

    def record(self, total, digest):
        with open(os.path.join(HERE, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "bytes": total, "sha256": digest, "form": self.form_parts()}) + "\n")

    def reply(self, status, payload, extra=()):
        body = json.dumps(payload, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record(*self.read_body())
        if self.path != "/health":
            return self.reply(404, {"error": "no route"})
        if os.path.exists(os.path.join(HERE, "never-healthy")):
            return self.reply(503, {"status": "loading"})
        self.reply(200, {"status": "ok", "model": "paraformer-zh"})

    def do_POST(self):
        total, digest = self.read_body()
        self.record(total, digest)
        if self.headers.get("Accept") == "slow/please":
            time.sleep(60)
        if self.headers.get("Accept") == "redirect/please":
            return self.reply(302, {}, [("Location", "http://127.0.0.1:9/elsewhere")])
        cache = os.environ.get("MODELSCOPE_CACHE")
        if cache:
            for model in MODELS:
                folder = os.path.join(cache, "hub", "models", "iic", model)
                os.makedirs(folder, exist_ok=True)
                open(os.path.join(folder, "model.pt"), "w").close()
        self.reply(200, {"text": "你好，世界", "bytes": total, "sha256": digest})


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
