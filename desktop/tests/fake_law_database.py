"""A stand-in for the national law database over HTTPS on 127.0.0.1: every search finds the
civil code, whose detail carries a short table of contents. Each request is logged as one line
("POST /law-search/search/list <body>" or "GET /law-search/search/flfgDetails?bbbs=…").

usage: fake_law_database.py PORT CERT KEY LOG READY
"""
import http.server
import json
import ssl
import sys
import urllib.parse

port, cert, key, log_path, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
RECORD = "ZmY4MDgxODE3OTZhNjM2YTAxNzk4MjJhMTk2NDBjOTI"
TITLE = "中华人民共和国民法典"
OUTLINE = {"title": "", "children": [
    {"title": "第一编 总则", "children": []},
    {"title": "第三编 合同", "children": [{"title": "第八章 违约责任", "children": []}]}]}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self, line):
        with open(log_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def reply(self, value):
        body = json.dumps(value, ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        size = min(int(self.headers.get("Content-Length") or 0), 1 << 20)
        body = self.rfile.read(size).decode("utf-8", "replace")
        self.record("POST %s %s" % (self.path, body))
        if self.path != "/law-search/search/list":
            return self.send_error(404)
        self.reply({"code": 200, "msg": "ok", "rows": [
            {"bbbs": RECORD, "title": TITLE, "flxz": "法律", "zdjgName": "全国人民代表大会",
             "gbrq": "2020-05-28", "sxrq": "2021-01-01", "sxx": 3, "score": 100}]})

    def do_GET(self):
        self.record("GET %s" % self.path)
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/law-search/search/flfgDetails":
            return self.send_error(404)
        bbbs = urllib.parse.parse_qs(url.query).get("bbbs", [""])[0]
        self.reply({"code": 200, "data": {"bbbs": bbbs, "title": TITLE, "flxz": "法律", "zdjgName": "全国人民代表大会",
                                          "gbrq": "2020-05-28", "sxrq": "2021-01-01", "sxx": 3, "content": OUTLINE}})


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(ready, "w") as f:
    f.write("ready\n")
server.serve_forever()
