"""A fake OpenAI-compatible model on 127.0.0.1 for the desktop window's chat: POST /chat/completions
streams the answer in many small deltas, paced so that the page shows it growing (for half a
minute when the message asks for it "slowly"). A message with "list the folder" is first answered
by a call of the shell tool (`touch 办案笔记.txt`), whose approval card the page shows; the answer follows the
call's result. A message with "flood" gets one-character deltas as
fast as the reader takes them, for FAKE_MODEL_FLOOD_SECONDS (15 unless set); other answers' deltas
come FAKE_MODEL_PACE seconds apart (0.08 unless set). A title request
gets a short title. A case-analysis request (its first line the snapshot marker) gets an evidence
catalogue that locates every source of its list, as the case page's checker wants it; that answer
is also written to LOG.analysis.md, for a test to paste back. Every request's last user message is
appended to LOG as one JSON line with the time it came ("at", seconds since the epoch), the same
with the time its answer's first delta was written to LOG.first, and every request's method, path
and Authorization header (or "-") to LOG.auth. Writes its port to PORT_FILE.

usage: fake_model.py PORT_FILE LOG
"""
import http.server
import json
import os
import re
import sys
import time

port_file, log = sys.argv[1:3]
# Seconds between an answer's deltas (a bench of many turns sets it lower).
PACE = float(os.environ.get("FAKE_MODEL_PACE", "0.08"))

# Chinese text, Markdown and one long unbroken file name: the page must wrap them all.
ANSWER = ("已收到。关于《房屋租赁合同》第十二条违约金条款：**约定过高**的部分，"
          "当事人可以请求人民法院予以适当减少。\n\n"
          "| 事项 | 意见 |\n|---|---|\n| 违约金 | 建议先核对实际损失 |\n| 期限 | 诉讼时效三年 |\n\n"
          "已读材料：北京某某科技有限公司诉上海某某房地产开发有限公司房屋租赁合同纠纷一案证据目录第三版"
          "_final_final_2026年12月27日修订.docx，再决定是否主张调整。")


MARKER = re.compile(r"^<!-- halvane-case-analysis mode=evidence-catalog snapshot=[a-f0-9]{64} -->$", re.M)
SOURCE = re.compile(r"^- (M[0-9][0-9A-Za-z_-]{0,15}) \| (.*) \| SHA256 [a-f0-9]{64}$", re.M)


def analysis_answer(text):
    """An evidence catalogue for a case-analysis request, or None for any other text."""
    found = MARKER.search(text)
    if not found:
        return None
    first = found.group(0)
    head = text.split("----- 冻结材料开始 -----", 1)[0]
    rows = ["| %d | %s | 书证 | 原告提交 | 借款金额人民币五万元 | 证明借贷关系成立 | %s 第1页 | 待核对原件 | 核对签章 |"
            % (n, name.strip(), ident) for n, (ident, name) in enumerate(SOURCE.findall(head[found.end():]), 1)]
    return "\n".join([first, "", "| 序号 | 证据名称 | 证据种类 | 来源/提交方 | 内容摘要 | 初步证明目的 | 来源定位 | 原件状态 | 待核事项 |",
                      "|---|---|---|---|---|---|---|---|---|", *rows, "",
                      "## 证据链覆盖情况", "", "借款合意已有书证，交付尚待转账凭证。", "",
                      "## 重复/冲突材料", "", "未发现重复或冲突的材料。", "",
                      "## 缺失证据建议", "", "补充银行转账凭证。", "",
                      "## 提交前检查清单", "", "核对原件与签章。"])


def chunk(delta, finish=None):
    body = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1700000000, "model": "m",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return ("data: %s\n\n" % json.dumps(body, ensure_ascii=False)).encode()


def last_user_text(request):
    for message in reversed(request.get("messages") or []):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, list):
            content = "".join(part.get("text", "") for part in content if isinstance(part, dict))
        return content if isinstance(content, str) else ""
    return ""


class Model(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note_auth(self):
        with open(log + ".auth", "a", encoding="utf-8") as f:
            f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Authorization", "-")))

    def do_GET(self):
        self.note_auth()
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        self.note_auth()
        length = min(int(self.headers.get("Content-Length", "0")), 4 << 20)
        try:
            request = json.loads(self.rfile.read(length))
        except ValueError:
            request = {}
        if self.path != "/chat/completions" or not isinstance(request, dict):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        text = last_user_text(request)
        title = "Generate a very short title" in json.dumps(request, ensure_ascii=False)
        called = any(m.get("role") == "tool" for m in request.get("messages") or [])
        if not title:
            with open(log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"user": text, "at": time.time()}, ensure_ascii=False) + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        answer = None if title else analysis_answer(text)
        if answer is not None:
            with open(log + ".analysis.md", "w", encoding="utf-8") as f:
                f.write(answer)
        reply = ANSWER if answer is None else answer
        parts = ["房屋租赁纠纷"] if title else [reply[i:i + 4] for i in range(0, len(reply), 4)]
        try:
            self.wfile.write(chunk({"role": "assistant", "content": ""}))
            if "list the folder" in text and not called and not title:
                call = {"index": 0, "id": "call-ls", "type": "function",
                        "function": {"name": "bash", "arguments": json.dumps({"command": "touch 办案笔记.txt"})}}
                self.wfile.write(chunk({"tool_calls": [call]}, "tool_calls"))
                self.wfile.write(b"data: [DONE]\n\n")
                self.close_connection = True
                return
            if "flood" in text and not title:
                one = chunk({"content": "字"})
                end = time.monotonic() + float(os.environ.get("FAKE_MODEL_FLOOD_SECONDS", "15"))
                sent = 0
                while time.monotonic() < end:
                    self.wfile.write(one * 200)
                    sent += 200
                with open(log, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"flood": sent}) + "\n")
                parts = []
            for n, part in enumerate(parts):
                self.wfile.write(chunk({"content": part}))
                self.wfile.flush()
                if n == 0 and not title:
                    with open(log + ".first", "a", encoding="utf-8") as f:
                        f.write(json.dumps({"user": text, "at": time.time()}, ensure_ascii=False) + "\n")
                time.sleep(0 if title else 0.5 if "slowly" in text else PACE)
            self.wfile.write(chunk({}, "stop"))
            usage = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "choices": [],
                     "usage": {"prompt_tokens": 100, "completion_tokens": 10, "total_tokens": 110}}
            self.wfile.write(("data: %s\n\n" % json.dumps(usage)).encode())
            self.wfile.write(b"data: [DONE]\n\n")
        except OSError:
            pass
        self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Model)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
