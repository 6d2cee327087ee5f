"""A fake identity, organisation and collaboration service on 127.0.0.1 for the desktop window's
collaboration checks, written to README.md's "The collaboration service's routes".

Two lawyers sign in: "lawyer"/"secret" gets "tok-window" (user 42, 张律师) and
"colleague"/"secret2" gets "tok-colleague" (user 7, 王律师); both belong to one organisation.
Remote cases, their members, tasks, comments, invitations and every account's notifications
are kept in STATE (JSON, rewritten after every change), so a fake stopped and started again is
the same service back from an outage. A repeated idempotency key answers what its first request
was answered. Every request is appended to LOG as "METHOD PATH AUTHORIZATION BODY".

It answers only what README.md says a service answers: CORS for the page's preflights with only
Retry-After exposed, invitations with the README's fields (an invitee's accessRevision is the one
she holds once she accepts), a write whose expectedAccessRevision is not the member's refused
(428 without one, 409 access_revision_conflict with another), 403 access_ended with the
README's fields, a task's status moved only along the README's graph and never left at
pending_review without a reviewer (422 invalid_status_transition). Who may make which move the
README leaves to the service: here every active member may. So a window check catches the
program needing what the README does not say.

The test steers it through POST /__fault (the next matching requests answer a status, with a
Retry-After, or send their headers and then stall), POST /__notify (a notification of any kind
for a user) and POST /__comment (王律师's comment on a task, announced to 张律师). A check that
changes what the service holds while it is stopped edits STATE.

usage: fake_collaboration.py PORT_FILE LOG STATE
"""
import http.server
import json
import os
import re
import secrets
import sys
import threading
import time

port_file, log, state_file = sys.argv[1:4]
lock = threading.RLock()

USERS = {"tok-window": {"id": 42, "publicId": "KQ00000042", "name": "张律师"},
         "tok-colleague": {"id": 7, "publicId": "KQ00000007", "name": "王律师"}}
LOGINS = {("lawyer", "secret"): "tok-window", ("colleague", "secret2"): "tok-colleague"}
ORG = "org-" + "5" * 32
AS_OF = "2026-12-27T09:00:00Z"
ORG_VIEW = {"id": ORG, "safeAlias": "北京某某律师事务所", "status": "active", "role": "lawyer", "revision": 5,
            "membershipRevision": 2}
ORG_READS = {
    "/api/organizations": {"items": [ORG_VIEW], "asOf": AS_OF},
    "/api/organizations/%s/members" % ORG: {"organization": ORG_VIEW, "asOf": AS_OF, "items": [
        {"user": USERS["tok-window"], "role": "lawyer", "status": "active", "revision": 3},
        {"user": USERS["tok-colleague"], "role": "lawyer", "status": "active", "revision": 4}]},
    "/api/organization-invitations/mine": {"items": []},
}

if os.path.exists(state_file):
    with open(state_file, encoding="utf-8") as f:
        state = json.load(f)
else:
    state = {"cases": {}, "invitations": {}, "comments": {}, "notices": {}, "keys": {}, "seq": 0}
faults = []  # kept in memory only: a restart ends them

# The moves of a task's status the README gives.
MOVES = {"pending": {"in_progress", "completed"}, "in_progress": {"pending_review", "completed"},
         "pending_review": {"changes_requested", "ready_handoff", "completed"},
         "changes_requested": {"in_progress", "completed"}, "ready_handoff": {"in_progress", "completed"},
         "completed": {"in_progress"}}
BAD_MOVE = 422, {"code": "invalid_status_transition"}


def save():
    tmp = state_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False)
    os.replace(tmp, state_file)


def now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def notify(uid, kind, case_id, actor, task_id="", payload=None):
    box = state["notices"].setdefault(str(uid), [])
    seq = len(box) + 1
    box.append({"id": "notice-%d-%d" % (uid, seq), "deliverySeq": seq, "kind": kind, "caseId": case_id,
                "taskId": task_id, "actor": {"id": actor["id"], "name": actor["name"]} if actor else None,
                "payload": payload or {}, "createdAt": now(), "readAt": None})


def name_of(uid):
    return next((u["name"] for u in USERS.values() if u["id"] == uid), "")


def others(case, uid):
    return [int(m) for m, v in case["members"].items() if int(m) != uid and v["status"] == "active"]


def access(case, uid):
    m = case["members"][str(uid)]
    return {"caseId": case["id"], "alias": case["alias"], "protocolVersion": 2, "caseRevision": case["revision"],
            "accessRevision": m["accessRevision"], "role": m["role"], "membershipStatus": m["status"]}


def receipt(case, uid):
    a = access(case, uid)
    return {k: a[k] for k in ("protocolVersion", "caseRevision", "accessRevision", "role", "membershipStatus")}


def comment_receipt(c, case, uid):
    return {"comment": c, "caseRevision": case["revision"], "accessRevision": case["members"][str(uid)]["accessRevision"]}


class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body=b""):
        with open(log, "a", encoding="utf-8") as f:
            f.write("%s %s %s %s\n" % (self.command, self.path, self.headers.get("Authorization", "-"),
                                       body.decode("utf-8", "replace") or "-"))

    def cors(self):
        # The page comes from the program's own scheme: another origin.
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept")
        self.send_header("Access-Control-Allow-Methods", "GET, POST")
        self.send_header("Access-Control-Expose-Headers", "Retry-After")

    def reply(self, status, value=None, headers=(), stall=0):
        data = json.dumps(value, ensure_ascii=False).encode() if value is not None else b""
        self.send_response(status)
        self.cors()
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if stall:
            # The headers, a little of the body, then nothing until the client gives up.
            self.wfile.write(data[:3])
            self.wfile.flush()
            time.sleep(stall)
            self.close_connection = True
            return
        self.wfile.write(data)

    def do_OPTIONS(self):
        self.record()
        self.send_response(204)
        self.cors()
        self.send_header("Content-Length", "0")
        self.end_headers()

    def user(self):
        auth = self.headers.get("Authorization", "")
        return USERS.get(auth[7:]) if auth.startswith("Bearer ") else None

    def fault(self):
        with lock:
            for f in faults:
                if f["times"] > 0 and f["method"] in ("*", self.command) and re.search(f["path"], self.path):
                    f["times"] -= 1
                    return f
        return None

    def do_GET(self):
        self.record()
        self.route("GET", None)

    def do_POST(self):
        body = self.rfile.read(min(int(self.headers.get("Content-Length", "0")), 262144))
        self.record(body)
        try:
            value = json.loads(body or b"{}")
        except ValueError:
            value = None
        self.route("POST", value)

    def route(self, method, body):
        path = self.path
        if path.startswith("/__"):
            return self.steer(path, body)
        if method == "POST" and path == "/api/auth/login":
            token = LOGINS.get((body.get("account"), body.get("password"))) if isinstance(body, dict) else None
            if token:
                return self.reply(200, {"token": token})
            return self.reply(401, {"message": "账号或密码错误"})
        f = self.fault()
        if f:
            headers = [("Retry-After", str(f["retryAfter"]))] if f.get("retryAfter") else []
            if f.get("stall"):
                return self.reply(200, {"items": [], "nextCursor": 0, "hasMore": False}, stall=f["stall"])
            return self.reply(f["status"], f.get("body", {"error": "fault"}), headers)
        me = self.user()
        if me is None:
            return self.reply(401, {"message": "未登录"})
        if method == "GET" and path == "/api/auth/me":
            return self.reply(200, {"id": me["id"]})
        if method == "GET" and path.split("?")[0] in ORG_READS:
            return self.reply(200, ORG_READS[path.split("?")[0]], [("ETag", '"v1"')])
        if method == "GET" and path.startswith("/api/organization-notifications?"):
            return self.reply(200, {"items": [], "nextCursor": None}, [("ETag", '"v1"')])
        with lock:
            key = body.get("idempotencyKey") if isinstance(body, dict) else None
            if key and key in state["keys"]:
                status, value = state["keys"][key]
                return self.reply(status, value)
            status, value = self.collaboration(method, path, body, me)
            if key and status < 500:
                state["keys"][key] = [status, value]
            save()
        return self.reply(status, value)

    def steer(self, path, body):
        with lock:
            if path == "/__fault":
                faults.append({"method": body.get("method", "*"), "path": body["path"], "status": body.get("status", 500),
                               "retryAfter": body.get("retryAfter"), "stall": body.get("stall", 0),
                               "times": body.get("times", 1), "body": body.get("body", {"error": "fault"})})
            elif path == "/__notify":
                actor = USERS["tok-window"] if body.get("actor", 42) == 42 else USERS["tok-colleague"]
                notify(body["user"], body["kind"], body.get("caseId", ""), actor, body.get("taskId", ""), body.get("payload"))
            elif path == "/__comment":
                # 王律师's comment on a task, as if she had written it, announced to 张律师.
                author = USERS["tok-colleague"]
                c = {"id": "comment-" + secrets.token_hex(16), "caseId": body["caseId"], "taskId": body["taskId"],
                     "sequence": len(state["comments"]) + 1, "author": author, "body": body["body"], "status": "open",
                     "revision": 1, "createdAt": now(), "updatedAt": now(), "resolvedBy": None, "resolvedAt": ""}
                state["comments"][c["id"]] = c
                notify(42, "comment_created", c["caseId"], author, c["taskId"],
                       {"commentId": c["id"], "commentRevision": 1, "status": "open"})
            save()
        self.reply(200, {})

    def collaboration(self, method, path, body, me):
        uid = me["id"]
        cases = state["cases"]
        q = path.split("?", 1)
        if method == "GET" and q[0] == "/api/collaboration/notifications":
            params = dict(p.split("=", 1) for p in q[1].split("&")) if len(q) > 1 else {}
            after, limit = int(params.get("after", 0)), min(int(params.get("limit", 100)), 100)
            box = state["notices"].get(str(uid), [])
            items = [n for n in box if n["deliverySeq"] > after][:limit]
            return 200, {"items": items, "nextCursor": items[-1]["deliverySeq"] if items else after,
                         "hasMore": len(box) > after + len(items)}
        if method == "GET" and path == "/api/collaboration/cases":
            return 200, {"items": [access(c, uid) for c in cases.values() if str(uid) in c["members"]]}
        if method == "GET" and path == "/api/collaboration/invitations":
            shown = ("invitationId", "caseId", "caseAlias", "role", "revision", "caseRevision", "accessRevision",
                     "invitedBy", "expiresAt")
            return 200, {"items": [{k: i[k] for k in shown if k in i} for i in state["invitations"].values()
                                   if i["userId"] == uid and i["status"] == "pending"]}
        if method == "POST" and path == "/api/collaboration/cases":
            cid = body["caseId"]
            if cid in cases:
                return 409, {"code": "case_exists"}
            cases[cid] = {"id": cid, "alias": body["displayLabel"], "revision": 1, "tasks": {},
                          "members": {str(uid): {"role": "owner", "status": "active", "accessRevision": 1}}}
            return 201, {"governanceReceipt": receipt(cases[cid], uid)}
        m = re.fullmatch(r"/api/collaboration/cases/(case-[0-9a-f]{32})(/.*)?", path)
        if m:
            case = cases.get(m.group(1))
            member = case and case["members"].get(str(uid))
            if not member:
                return 404, {"code": "not_found"}
            if member["status"] != "active":
                return 403, {"code": "access_ended", "accessRevision": member["accessRevision"],
                             "membershipStatus": member["status"]}
            return self.case_route(method, m.group(2) or "", body, case, me)
        m = re.fullmatch(r"/api/collaboration/invitations/(invite-[0-9a-f]{32})/respond", path)
        if m and method == "POST":
            inv = state["invitations"].get(m.group(1))
            if not inv or inv["userId"] != uid or inv["status"] != "pending":
                return 404, {"code": "not_found"}
            case = cases[inv["caseId"]]
            # The answer is decided under the access the invitation gives: a refused one leaves it pending.
            if "expectedAccessRevision" not in body:
                return 428, {"code": "access_revision_required"}
            if body["expectedAccessRevision"] != inv["accessRevision"]:
                return 409, {"code": "access_revision_conflict"}
            inv["status"] = body["decision"]
            if body["decision"] != "accepted":
                return 200, {"governanceReceipt": {"protocolVersion": 2, "caseRevision": case["revision"],
                                                   "accessRevision": inv["accessRevision"]}}
            case["revision"] += 1
            case["members"][str(uid)] = {"role": inv["role"], "status": "active", "accessRevision": inv["accessRevision"]}
            for other in others(case, uid):
                notify(other, "case_member_added", case["id"], me)
            return 200, {"governanceReceipt": receipt(case, uid)}
        m = re.fullmatch(r"/api/collaboration/comments/(comment-[0-9a-f]{32})(/status)?", path)
        if m:
            c = state["comments"].get(m.group(1))
            case = c and cases[c["caseId"]]
            if not c or str(uid) not in case["members"]:
                return 404, {"code": "not_found"}
            if method == "GET":
                return 200, comment_receipt(c, case, uid)
            refused = self.stale_access(body, case["members"][str(uid)])
            if refused:
                return refused
            if body["expectedRevision"] != c["revision"]:
                return 409, {"code": "comment_revision_conflict", "currentRevision": c["revision"]}
            c["revision"] += 1
            c["status"] = body["status"]
            c["updatedAt"] = now()
            c["resolvedBy"] = {"id": me["id"], "publicId": me["publicId"], "name": me["name"]} if c["status"] == "resolved" else None
            c["resolvedAt"] = c["updatedAt"] if c["status"] == "resolved" else ""
            for other in others(case, uid):
                notify(other, "comment_status_changed", case["id"], me, c["taskId"],
                       {"commentId": c["id"], "commentRevision": c["revision"], "status": c["status"]})
            return 200, comment_receipt(c, case, uid)
        return 404, {"code": "not_found"}

    @staticmethod
    def stale_access(body, member):
        # A write under protocol 2 says which access it was decided under.
        if not isinstance(body, dict) or "expectedAccessRevision" not in body:
            return 428, {"code": "access_revision_required"}
        if body["expectedAccessRevision"] != member["accessRevision"]:
            return 409, {"code": "access_revision_conflict"}
        return None

    def case_route(self, method, rest, body, case, me):
        uid = me["id"]
        member = case["members"][str(uid)]
        if method == "GET" and rest == "":
            return 200, access(case, uid)
        if method == "GET" and rest == "/tasks":
            return 200, {"items": list(case["tasks"].values())}
        refused = self.stale_access(body, member) if method == "POST" else None
        if refused:
            return refused
        if method == "POST" and rest == "/invitations":
            if member["role"] != "owner":
                return 403, {"code": "permission_denied"}
            if body.get("expectedRevision") != case["revision"]:
                return 409, {"code": "case_revision_conflict"}
            case["revision"] += 1
            iid = "invite-" + secrets.token_hex(16)
            state["invitations"][iid] = {"invitationId": iid, "caseId": case["id"], "caseAlias": case["alias"],
                                         "userId": body["userId"], "role": body["role"], "revision": 1,
                                         "caseRevision": case["revision"], "accessRevision": 1,
                                         "invitedBy": {"id": uid, "name": me["name"]}, "status": "pending"}
            if body.get("expiresAt"):
                state["invitations"][iid]["expiresAt"] = body["expiresAt"]
            notify(body["userId"], "case_invitation_created", case["id"], me, payload={"invitationId": iid, "role": body["role"]})
            return 201, {"governanceReceipt": receipt(case, uid)}
        if method == "POST" and rest in ("/sync/pause", "/sync/resume"):
            # A member's pause of the case on her machine, told to the others.
            kind = "case_sync_paused" if rest == "/sync/pause" else "case_sync_resumed"
            for other in others(case, uid):
                notify(other, kind, case["id"], me)
            return 200, {}
        m = re.fullmatch(r"/tasks/(task-[0-9a-f]{32})(/status|/comments)?", rest)
        if not m or method != "POST":
            return 404, {"code": "not_found"}
        tid, what = m.group(1), m.group(2)
        task = case["tasks"].get(tid)
        if what == "/comments":
            if not task:
                return 404, {"code": "not_found"}
            seq = sum(1 for c in state["comments"].values() if c["taskId"] == tid) + 1
            c = {"id": body["id"], "caseId": case["id"], "taskId": tid, "sequence": seq,
                 "author": {"id": me["id"], "publicId": me["publicId"], "name": me["name"]}, "body": body["body"],
                 "status": "open", "revision": 1, "createdAt": now(), "updatedAt": now(), "resolvedBy": None,
                 "resolvedAt": ""}
            state["comments"][c["id"]] = c
            for other in others(case, uid):
                notify(other, "comment_created", case["id"], me, tid,
                       {"commentId": c["id"], "commentRevision": 1, "status": "open"})
            return 200, comment_receipt(c, case, uid)
        if what == "/status":
            if not task:
                return 404, {"code": "not_found"}
            if body.get("expectedRevision") != task["revision"]:
                return 409, {"code": "task_revision_conflict", "task": task}
            target = body.get("status")
            if target not in MOVES.get(task["status"], ()) or (target == "pending_review" and not task["reviewerId"]):
                return BAD_MOVE
            task.update(status=body["status"], revision=task["revision"] + 1, remoteUpdatedAt=now())
            for other in others(case, uid):
                notify(other, "task_status_changed", case["id"], me, tid,
                       {"title": task["title"], "status": task["status"], "revision": task["revision"]})
            return 200, {"task": task}
        # A task saved into the case: created at revision 1, or the next revision of it. Its
        # revision and people are always sent (null for none).
        if any(k not in body for k in ("expectedRevision", "assigneeId", "reviewerId")):
            return 400, {"code": "invalid_request"}
        expected = body["expectedRevision"]
        if (task["revision"] if task else 0) != expected:
            return 409, {"code": "task_revision_conflict", "task": task}
        # A save takes its status as it is, but never leaves a task to review without a reviewer.
        status = body.get("taskStatus", "pending")
        if status not in MOVES or (status == "pending_review" and not body.get("reviewerId")):
            return BAD_MOVE
        fresh = task is None
        task = {"id": tid, "title": body["title"], "description": body.get("description", ""),
                "status": status, "priority": body.get("priority", "normal"),
                "plannedAt": body.get("plannedAt", ""), "outcomePath": body.get("outcomePath", ""),
                "assigneeName": name_of(body.get("assigneeId") or 0), "reviewerName": name_of(body.get("reviewerId") or 0),
                "creatorId": task["creatorId"] if task else uid,
                "assigneeId": body.get("assigneeId") or 0, "reviewerId": body.get("reviewerId") or 0,
                "revision": expected + 1, "remoteUpdatedAt": now()}
        case["tasks"][tid] = task
        for other in others(case, uid):
            notify(other, "task_assigned" if fresh else "task_status_changed", case["id"], me, tid,
                   {"title": task["title"]} if fresh else
                   {"title": task["title"], "status": task["status"], "revision": task["revision"]})
        return 200, {"task": task}


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ.get("FAKE_COLLAB_PORT", "0"))), Service)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
