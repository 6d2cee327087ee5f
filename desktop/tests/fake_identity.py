"""A fake identity service on 127.0.0.1 for the desktop window's sign-in: POST /api/auth/login
with {"account": "lawyer", "password": "secret"} answers {"token": "tok-window"}, GET
/api/auth/me with "Bearer tok-window" answers {"id": 42} (a colleague, "colleague"/"secret2", gets
"tok-colleague" and is user 7); with the first token it also answers the
organisation service's reads (one organisation the user administers, its two members, no
invitations or notices) and refuses every organisation write with 403; the collaboration service's
notification feed is empty, and a comment posted on a task is confirmed at revision 1 by the
signed-in user (the receipt echoes the request); anything else 401. Every
request is appended to LOG as one line "METHOD PATH AUTHORIZATION BODY". Writes its port to PORT_FILE.

usage: fake_identity.py PORT_FILE LOG
"""
import http.server
import json
import re
import sys
import time

port_file, log = sys.argv[1:3]


ORG = "org-" + "5" * 32
AS_OF = "2026-12-27T09:00:00Z"
ORG_VIEW = {"id": ORG, "safeAlias": "北京某某律师事务所", "status": "active", "role": "org_admin", "revision": 5,
            "membershipRevision": 2}


def user(uid, name):
    return {"id": uid, "publicId": "KQ%08d" % uid, "name": name}


ORG_READS = {
    "/api/organizations": {"items": [ORG_VIEW], "asOf": AS_OF},
    "/api/organizations/%s/members" % ORG: {"organization": ORG_VIEW, "asOf": AS_OF, "items": [
        {"user": user(42, "张律师"), "role": "org_admin", "status": "active", "revision": 3},
        {"user": user(7, "王律师"), "role": "lawyer", "status": "active", "revision": 4}]},
    "/api/organizations/%s/dashboard" % ORG: {
        "organization": ORG_VIEW, "summary": {"authorizedCaseCount": 0, "taskCount": 0, "attentionCount": 0,
                                              "reviewCount": 0},
        "workload": [], "visibilityScope": "organization_governance_only", "cases": [],
        "plannedAtPolicy": "lawyer_entered_not_statutory_deadline", "asOf": AS_OF},
    "/api/organization-invitations/mine": {"items": []},
}


class Identity(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self, body=b""):
        with open(log, "a", encoding="utf-8") as f:
            f.write("%s %s %s %s\n" % (self.command, self.path, self.headers.get("Authorization", "-"),
                                       body.decode("utf-8", "replace") or "-"))

    def reply(self, status, value=None, etag=None):
        data = json.dumps(value).encode() if value is not None else b""
        self.send_response(status)
        if etag:
            self.send_header("ETag", etag)
        # The page comes from the program's own scheme: another origin.
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Access-Control-Allow-Methods", "POST, GET")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_OPTIONS(self):
        self.record()
        self.reply(204)

    def do_GET(self):
        self.record()
        signed_in = self.headers.get("Authorization") == "Bearer tok-window"
        if self.path == "/api/auth/me" and signed_in:
            return self.reply(200, {"id": 42})
        if self.path == "/api/auth/me" and self.headers.get("Authorization") == "Bearer tok-colleague":
            return self.reply(200, {"id": 7})
        if signed_in and self.path in ORG_READS:
            return self.reply(200, ORG_READS[self.path], etag='"v1"')
        if signed_in and self.path.startswith("/api/collaboration/notifications?"):
            return self.reply(200, {"items": [], "nextCursor": 0, "hasMore": False})
        if signed_in and self.path.startswith("/api/organization-notifications?"):
            return self.reply(200, {"items": [], "nextCursor": None}, etag='"v1"')
        self.reply(401, {"message": "未登录"})

    def do_POST(self):
        body = self.rfile.read(min(int(self.headers.get("Content-Length", "0")), 65536))
        self.record(body)
        try:
            creds = json.loads(body)
        except ValueError:
            creds = None
        if self.path == "/api/auth/login" and creds == {"account": "lawyer", "password": "secret"}:
            return self.reply(200, {"token": "tok-window"})
        if self.path == "/api/auth/login" and creds == {"account": "colleague", "password": "secret2"}:
            return self.reply(200, {"token": "tok-colleague"})
        comment = re.fullmatch(r"/api/collaboration/cases/(case-[0-9a-f]{32})/tasks/(task-[0-9a-f]{32})/comments", self.path)
        if comment and isinstance(creds, dict) and self.headers.get("Authorization") == "Bearer tok-window":
            at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            return self.reply(200, {"comment": {
                "id": creds.get("id"), "caseId": comment.group(1), "taskId": comment.group(2), "sequence": 1,
                "author": {"id": 42, "publicId": "KQ00000042", "name": "张律师"}, "body": creds.get("body"),
                "status": "open", "revision": 1, "createdAt": at, "updatedAt": at, "resolvedBy": None,
                "resolvedAt": ""}, "caseRevision": 2, "accessRevision": creds.get("expectedAccessRevision")})
        if self.path.startswith("/api/organizations/") and self.headers.get("Authorization") == "Bearer tok-window":
            return self.reply(403, {"error": "forbidden", "code": "permission_denied"})
        self.reply(401, {"message": "账号或密码错误"})


server = http.server.HTTPServer(("127.0.0.1", 0), Identity)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os  # noqa: E402  (only for the atomic hand-over of the port)
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
