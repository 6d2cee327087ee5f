"""A stand-in for the national law database over HTTPS on 127.0.0.1, with three statutes:

- the civil code, in force, whose detail carries its table of contents and every one of its
  1,260 articles ("第一千二百六十条 …"), the article nodes beneath their parts;
- the contract law, repealed (validity 1), with its 428 articles;
- the company law, in force, whose detail carries its table of contents only (no article text).

A search finds each statute whose short name its text holds, or whose title holds the text;
the validity filter ("sxx") is honoured, as the database does. Each request is logged as one line
("POST /law-search/search/list <body>" or "GET /law-search/search/flfgDetails?bbbs=…").

usage: fake_law_database.py PORT CERT KEY LOG READY
PORT 0 takes a free port; READY then holds "ready PORT".
"""
import http.server
import os
import json
import ssl
import sys
import urllib.parse

port, cert, key, log_path, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]

DIGITS = "零一二三四五六七八九"


def chinese(n):
    """An article number as the statutes write it: 577 → 五百七十七, 1301 → 一千三百零一, 10 → 十."""
    if n == 0:
        return DIGITS[0]
    out, zero = "", False
    for value, unit in ((1000, "千"), (100, "百"), (10, "十"), (1, "")):
        d = n // value % 10
        if d == 0:
            zero = bool(out)
            continue
        if zero:
            out += DIGITS[0]
            zero = False
        out += ("" if (d == 1 and unit == "十" and not out) else DIGITS[d]) + unit
    return out


ARTICLE_TEXT = {
    ("civil", 577): "当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担继续履行、采取补救措施或者赔偿损失等违约责任。",
    ("civil", 1260): "本法自2021年1月1日起施行。",
    ("contract", 107): "当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担继续履行、采取补救措施或者赔偿损失等违约责任。",
}


def articles(code, first, last):
    return [{"title": "第%s条 %s" % (chinese(n), ARTICLE_TEXT.get((code, n), "（条文）")), "children": []}
            for n in range(first, last + 1)]


CIVIL_PARTS = [("第一编 总则", 1, 204), ("第二编 物权", 205, 462), ("第三编 合同", 463, 988),
               ("第四编 人格权", 989, 1039), ("第五编 婚姻家庭", 1040, 1118), ("第六编 继承", 1119, 1163),
               ("第七编 侵权责任", 1164, 1258), ("附则", 1259, 1260)]
STATUTES = [
    {"bbbs": "ZmY4MDgxODE3OTZhNjM2YTAxNzk4MjJhMTk2NDBjOTI", "short": "民法典", "title": "中华人民共和国民法典",
     "zdjgName": "全国人民代表大会", "gbrq": "2020-05-28", "sxrq": "2021-01-01", "sxx": 3,
     "content": {"title": "", "children": [{"title": part, "children": articles("civil", a, b)}
                                           for part, a, b in CIVIL_PARTS]}},
    {"bbbs": "contract-law-1999", "short": "合同法", "title": "中华人民共和国合同法",
     "zdjgName": "全国人民代表大会", "gbrq": "1999-03-15", "sxrq": "1999-10-01", "sxx": 1,
     "content": {"title": "", "children": [{"title": "总则", "children": articles("contract", 1, 129)},
                                           {"title": "分则", "children": articles("contract", 130, 428)}]}},
    {"bbbs": "company-law-2023", "short": "公司法", "title": "中华人民共和国公司法",
     "zdjgName": "全国人民代表大会常务委员会", "gbrq": "2023-12-29", "sxrq": "2024-07-01", "sxx": 3,
     "content": {"title": "", "children": [{"title": "第一章 总则", "children": []},
                                           {"title": "第二章 公司登记", "children": []}]}},
]


def compact(text):
    for mark in "《》 \u3000":
        text = text.replace(mark, "")
    return text


def found(search, validity):
    text = compact(search)
    rows = []
    for s in STATUTES:
        if validity and str(s["sxx"]) not in validity:
            continue
        if s["short"] in text or (text and text in s["title"]):
            rows.append({k: s[k] for k in ("bbbs", "title", "zdjgName", "gbrq", "sxrq", "sxx")} |
                        {"flxz": "法律", "score": 100})
    return rows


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
        try:
            asked = json.loads(body)
        except ValueError:
            return self.send_error(400)
        self.reply({"code": 200, "msg": "ok",
                    "rows": found(str(asked.get("searchContent", "")), [str(v) for v in asked.get("sxx") or []])})

    def do_GET(self):
        self.record("GET %s" % self.path)
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/law-search/search/flfgDetails":
            return self.send_error(404)
        bbbs = urllib.parse.parse_qs(url.query).get("bbbs", [""])[0]
        for s in STATUTES:
            if s["bbbs"] == bbbs:
                return self.reply({"code": 200, "data": {k: s[k] for k in ("bbbs", "title", "zdjgName", "gbrq", "sxrq",
                                                                            "sxx", "content")} | {"flxz": "法律"}})
        self.reply({"code": 404, "msg": "未找到"})


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(ready + ".tmp", "w") as f:
    f.write("ready %d\n" % server.server_address[1])
os.replace(ready + ".tmp", ready)
server.serve_forever()
