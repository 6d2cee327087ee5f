"""A second collaboration service, written by a firm's IT person from the README's section "The
collaboration service's routes" and nothing else: it takes exactly the fields each route names
(400 `invalid_request` for any other, a missing one or one of another form), answers exactly the
fields each record names, numbers each lawyer's notices 1, 2, 3 … and keeps its store in STATE.
The window tests start it as they start fake_collaboration.py; its sign-in is the project's usual
one (lawyer/secret is 张律师, user 42; colleague/secret2 is 王律师, user 7).

Every request is appended to LOG as "METHOD PATH AUTHORIZATION BODY". Steering, for the tests:
POST /__notify {"user", "kind", "caseId", "taskId", "payload"} puts that notice, as given, in the
user's feed; /__fault {"method", "path" (a regular expression), "status", "body", "times"} answers
the next matching requests so; /__tasks {"caseId", "count", "title"} adds tasks at the service; /__rename {"caseId", "alias"} and
/__delete_task {"caseId", "taskId"} rename a case and delete a task there.

usage: readme_collaboration_service.py PORT_FILE LOG STATE   (FAKE_COLLAB_PORT: the port, 0 any)
"""
import datetime
import http.server
import json
import os
import re
import secrets
import sys
import threading
import urllib.parse

port_file, log, state_path = sys.argv[1:4]
lock = threading.Lock()

USERS = {42: "张律师", 7: "王律师"}
TOKENS = {"tok-window": 42, "tok-colleague": 7}
LOGINS = {("lawyer", "secret"): "tok-window", ("colleague", "secret2"): "tok-colleague"}
ORG = "org-" + "5" * 32
AS_OF = "2026-12-27T09:00:00Z"
ORG_VIEW = {"id": ORG, "safeAlias": "北京某某律师事务所", "status": "active", "role": "org_admin", "revision": 5,
            "membershipRevision": 2}

HEX32 = r"[0-9a-f]{32}"
STATUSES = ["pending", "in_progress", "pending_review", "changes_requested", "ready_handoff", "completed"]
MOVES = {"pending": {"in_progress", "completed"}, "in_progress": {"pending_review", "completed"},
         "pending_review": {"changes_requested", "ready_handoff", "completed"},
         "changes_requested": {"in_progress", "completed"}, "ready_handoff": {"in_progress", "completed"},
         "completed": {"in_progress"}}


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def stamp(t=None):
    return (t or now()).strftime("%Y-%m-%dT%H:%M:%SZ")


def load():
    try:
        with open(state_path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {"feedId": "feed-" + secrets.token_hex(8), "feeds": {}, "cases": {}, "keys": {}, "invitations": {},
                "transfers": {}, "handoffs": {}, "comments": {}}


state = load()
faults = []


def save():
    tmp = state_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False)
    os.replace(tmp, state_path)


class Refusal(Exception):
    def __init__(self, status, code, **extra):
        super().__init__(code)
        self.status, self.body = status, dict({"code": code}, **extra)


def bad(why):
    raise Refusal(400, "invalid_request", message=("请求不符合约定：" + why)[:200])


# The forms of the request fields.
def text(v, low, high, lines=False):
    if not isinstance(v, str) or not low <= len(v) <= high:
        return False
    allowed = "\n\t" if lines else ""
    return not any((ord(c) < 32 or ord(c) == 127) and c not in allowed for c in v)


def whole(v, low=0):
    return isinstance(v, int) and not isinstance(v, bool) and v >= low


def a_time(v):
    if not isinstance(v, str) or not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)", v):
        return None
    try:
        return datetime.datetime.fromisoformat(v.replace("Z", "+00:00"))
    except ValueError:
        return None


def user_id(v):
    return whole(v, 1)


FORMS = {
    "caseId": lambda v: isinstance(v, str) and re.fullmatch("case-" + HEX32, v),
    "displayLabel": lambda v: text(v, 1, 80),
    "title": lambda v: text(v, 1, 200),
    "description": lambda v: text(v, 0, 4000, lines=True),
    "priority": lambda v: v in ("normal", "high", "urgent"),
    "taskStatus": lambda v: v in STATUSES,
    # A task's or a comment's: the route tells which.
    "status": lambda v: v in STATUSES or v in ("open", "resolved"),
    "plannedAt": lambda v: a_time(v) is not None,
    "outcomePath": lambda v: text(v, 1, 1000) and not v.startswith("/") and "\\" not in v,
    "assigneeId": lambda v: v is None or user_id(v),
    "reviewerId": lambda v: v is None or user_id(v),
    "userId": user_id, "toUserId": user_id,
    "expectedRevision": whole,
    "expectedCaseRevision": lambda v: whole(v, 1),
    "expectedAccessRevision": lambda v: whole(v, 1),
    "expectedTaskRevision": lambda v: whole(v, 1),
    "note": lambda v: text(v, 0, 2000, lines=True),
    "role": lambda v: v in ("member", "reviewer"),
    "expiresAt": lambda v: a_time(v) is not None,
    "decision": lambda v: v in ("accepted", "rejected"),
    "id": lambda v: isinstance(v, str) and re.fullmatch("comment-" + HEX32, v),
    # The length is the route's own refusal (comment_too_long).
    "body": lambda v: isinstance(v, str) and v == v.strip() and len(v) >= 1 and text(v, 1, 10 ** 6, lines=True),
    "idempotencyKey": lambda v: isinstance(v, str) and re.fullmatch(r"[A-Za-z0-9_-]{1,100}", v),
}


def fields(body, always, when_set=()):
    if not isinstance(body, dict):
        bad("请求体不是 JSON 对象")
    if "expectedAccessRevision" in always and "expectedAccessRevision" not in body:
        raise Refusal(428, "access_revision_required")
    for k in body:
        if k not in always and k not in when_set:
            bad("多了字段 " + k)
    for k in always:
        if k not in body:
            bad("缺少字段 " + k)
    for k, v in body.items():
        if not FORMS[k](v):
            bad("字段 %s 的形式不对" % k)
    return body


def query(path, names):
    q = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, keep_blank_values=True)
    for k, v in q.items():
        if k not in names or len(v) != 1:
            bad("查询参数 " + k)
    return {k: v[0] for k, v in q.items()}


def person(uid):
    return {"id": uid, "name": USERS[uid]} if uid in USERS else None


# Notices: each lawyer's own numbering.
def deliver(uid, kind, case_id, task_id=None, actor=None, payload=None):
    feed = state["feeds"].setdefault(str(uid), [])
    feed.append({"id": "notice-%d-%d" % (uid, len(feed) + 1), "deliverySeq": len(feed) + 1, "kind": kind,
                 "caseId": case_id, "taskId": task_id, "actor": person(actor) if actor else None,
                 "payload": payload or {}, "createdAt": stamp(), "readAt": None})


def case_of(case_id):
    c = state["cases"].get(case_id)
    if c is None:
        raise Refusal(404, "not_found")
    return c


def member_of(c, uid):
    return c["members"].get(str(uid))


def active(c, uid):
    m = member_of(c, uid)
    return m is not None and m["status"] == "active"


def others(c, uid):
    return [int(k) for k, m in c["members"].items() if m["status"] == "active" and int(k) != uid]


def everyone(c):
    return [int(k) for k, m in c["members"].items() if m["status"] == "active"]


def access(c, uid):
    m = member_of(c, uid)
    return {"caseId": c["caseId"], "alias": c["alias"], "protocolVersion": 2, "caseRevision": c["caseRevision"],
            "accessRevision": m["accessRevision"], "role": m["role"], "membershipStatus": "active"}


def receipt(c, uid):
    m = member_of(c, uid)
    on = m is not None and m["status"] == "active"
    return {"protocolVersion": 2, "caseRevision": c["caseRevision"], "accessRevision": m["accessRevision"] if m else 1,
            "role": m["role"] if on else None, "membershipStatus": m["status"] if m else None}


# A write on a case by an active member, under the access revision she holds.
def writer(case_id, uid, body, owner=False):
    c = case_of(case_id)
    m = member_of(c, uid)
    if m is None:
        raise Refusal(404, "not_found")
    if m["status"] != "active":
        raise Refusal(403, "access_ended")
    if body["expectedAccessRevision"] != m["accessRevision"]:
        raise Refusal(409, "access_revision_conflict")
    if owner and m["role"] != "owner":
        raise Refusal(403, "permission_denied")
    return c


def case_revision(c, body):
    if body["expectedCaseRevision"] != c["caseRevision"]:
        raise Refusal(409, "case_revision_conflict")


def expiry(v):
    at = a_time(v)
    if at is None or not datetime.timedelta(days=1) <= at - now() <= datetime.timedelta(days=31):
        raise Refusal(400, "invalid_expiry")
    return stamp(at.astimezone(datetime.timezone.utc))


def task_record(t):
    return {k: t[k] for k in ("id", "title", "description", "status", "priority", "plannedAt", "outcomePath",
                              "creatorId", "assigneeId", "reviewerId", "revision", "remoteUpdatedAt")} | {
        "assigneeName": USERS.get(t["assigneeId"], ""), "reviewerName": USERS.get(t["reviewerId"], "")}


def task_of(c, task_id):
    t = c["tasks"].get(task_id)
    if t is None:
        raise Refusal(404, "not_found")
    return t


def status_notices(c, t, uid, before):
    if t["status"] == before:
        return
    change = {"title": t["title"], "status": t["status"], "revision": t["revision"]}
    for other in others(c, uid):
        deliver(other, "task_status_changed", c["caseId"], t["id"], uid, change)
    if t["status"] == "pending_review" and t["reviewerId"] in everyone(c) and t["reviewerId"] != uid:
        deliver(t["reviewerId"], "review_requested", c["caseId"], t["id"], uid, change)


def comment_receipt(c, k, uid):
    return {"comment": k, "caseRevision": c["caseRevision"], "accessRevision": member_of(c, uid)["accessRevision"]}


def route(method, path, uid, body):
    p = urllib.parse.urlsplit(path).path
    g = lambda pattern: re.fullmatch(pattern, p)  # noqa: E731
    C, T = "(case-%s)" % HEX32, "(task-%s)" % HEX32
    if method == "GET":
        if p == "/api/collaboration/notifications":
            q = query(path, ("after", "limit"))
            if not all(re.fullmatch(r"\d{1,9}", q.get(k, "1")) for k in ("after", "limit")):
                bad("after 或 limit 不是整数")
            after, limit = int(q.get("after", "0")), int(q.get("limit", "100"))
            if not 1 <= limit <= 200:
                bad("limit 超出 1 到 200")
            feed = state["feeds"].get(str(uid), [])
            items = feed[after:after + limit]
            return 200, {"items": items, "nextCursor": items[-1]["deliverySeq"] if items else len(feed),
                         "hasMore": after + limit < len(feed), "feedId": state["feedId"]}
        if p == "/api/collaboration/cases":
            query(path, ())
            return 200, {"items": [access(c, uid) for c in state["cases"].values() if active(c, uid)]}
        if m := g("/api/collaboration/cases/%s" % C):
            query(path, ())
            c = case_of(m.group(1))
            mem = member_of(c, uid)
            if mem is None:
                raise Refusal(404, "not_found")
            if mem["status"] != "active":
                raise Refusal(403, "access_ended", accessRevision=mem["accessRevision"], membershipStatus=mem["status"])
            return 200, access(c, uid)
        if m := g("/api/collaboration/cases/%s/tasks" % C):
            q = query(path, ("limit", "after"))
            c = case_of(m.group(1))
            if not active(c, uid):
                raise Refusal(403, "access_ended")
            if not re.fullmatch(r"\d{1,3}", q.get("limit", "")) or not 1 <= int(q["limit"]) <= 100:
                bad("limit 超出 1 到 100")
            if "after" in q and not re.fullmatch("task-" + HEX32, q["after"]):
                bad("after 不是事项标识")
            ids = sorted(i for i in c["tasks"] if i > q.get("after", ""))
            page = ids[:int(q["limit"])]
            return 200, {"items": [task_record(c["tasks"][i]) for i in page], "hasMore": len(ids) > len(page)}
        if m := g("/api/collaboration/cases/%s/members" % C):
            query(path, ())
            c = case_of(m.group(1))
            if not active(c, uid):
                raise Refusal(403, "access_ended")
            return 200, {"items": [{"userId": int(k), "name": USERS[int(k)], "role": v["role"],
                                    "membershipStatus": "active", "revision": v["revision"]}
                                   for k, v in c["members"].items() if v["status"] == "active"]}
        if p == "/api/collaboration/invitations":
            query(path, ())
            return 200, {"items": [dict(i["record"]) for i in state["invitations"].values()
                                   if i["status"] == "pending" and i["userId"] == uid
                                   and a_time(i["record"]["expiresAt"]) > now()]}
        if p == "/api/collaboration/owner-transfers":
            query(path, ())
            return 200, {"items": [dict(x["record"]) for x in state["transfers"].values() if x["status"] == "pending"
                                   and uid in (x["record"]["fromUser"]["id"], x["record"]["toUser"]["id"])]}
        if m := g(r"/api/collaboration/comments/(comment-%s)" % HEX32):
            query(path, ())
            k = state["comments"].get(m.group(1))
            if k is None or not active(case_of(k["caseId"]), uid):
                raise Refusal(404, "not_found")
            return 200, comment_receipt(case_of(k["caseId"]), k, uid)
        raise Refusal(404, "not_found")

    # Writes.
    if m := g(r"/api/collaboration/notifications/(notice-[A-Za-z0-9][A-Za-z0-9_-]{0,92})/read"):
        fields(body, ("idempotencyKey",))
        for n in state["feeds"].get(str(uid), []):
            if n["id"] == m.group(1):
                n["readAt"] = n["readAt"] or stamp()
                return 200, {}
        raise Refusal(404, "not_found")
    if p == "/api/collaboration/cases":
        fields(body, ("caseId", "displayLabel", "idempotencyKey"))
        if body["caseId"] in state["cases"]:
            raise Refusal(409, "case_exists")
        c = {"caseId": body["caseId"], "alias": body["displayLabel"], "caseRevision": 1, "tasks": {},
             "members": {str(uid): {"role": "owner", "status": "active", "revision": 1, "accessRevision": 1}}}
        state["cases"][c["caseId"]] = c
        return 200, {"governanceReceipt": receipt(c, uid)}
    if m := g("/api/collaboration/cases/%s/tasks/%s" % (C, T)):
        fields(body, ("title", "priority", "taskStatus", "assigneeId", "reviewerId", "expectedRevision",
                      "expectedAccessRevision", "idempotencyKey"), ("description", "plannedAt", "outcomePath"))
        c = writer(m.group(1), uid, body)
        for who in ("assigneeId", "reviewerId"):
            if body[who] is not None and not active(c, body[who]):
                raise Refusal(422, "invalid_member", message="所指定的人员不是本案的协作成员")
        t = c["tasks"].get(m.group(2))
        if (t["revision"] if t else 0) != body["expectedRevision"]:
            raise Refusal(409, "task_revision_conflict", **({"task": task_record(t)} if t else {}))
        if body["taskStatus"] == "pending_review" and body["reviewerId"] is None:
            raise Refusal(422, "invalid_status_transition")
        before = t["status"] if t else None
        before_assignee = t["assigneeId"] if t else None
        t = t or {"id": m.group(2), "creatorId": uid, "revision": 0}
        t.update({"title": body["title"], "description": body.get("description", ""), "status": body["taskStatus"],
                  "priority": body["priority"], "plannedAt": body.get("plannedAt"),
                  "outcomePath": body.get("outcomePath", ""), "assigneeId": body["assigneeId"],
                  "reviewerId": body["reviewerId"], "revision": t["revision"] + 1, "remoteUpdatedAt": stamp()})
        c["tasks"][t["id"]] = t
        if t["assigneeId"] is not None and t["assigneeId"] != before_assignee and t["assigneeId"] != uid:
            deliver(t["assigneeId"], "task_assigned", c["caseId"], t["id"], uid, {"title": t["title"]})
        if before is not None:
            status_notices(c, t, uid, before)
        return 200, {"task": task_record(t)}
    if m := g("/api/collaboration/cases/%s/tasks/%s/status" % (C, T)):
        fields(body, ("status", "expectedRevision", "expectedAccessRevision", "idempotencyKey"))
        c = writer(m.group(1), uid, body)
        t = task_of(c, m.group(2))
        if t["revision"] != body["expectedRevision"]:
            raise Refusal(409, "task_revision_conflict", task=task_record(t))
        if body["status"] not in STATUSES or body["status"] not in MOVES[t["status"]] or (
                body["status"] == "pending_review" and t["reviewerId"] is None):
            raise Refusal(422, "invalid_status_transition")
        before = t["status"]
        t.update({"status": body["status"], "revision": t["revision"] + 1, "remoteUpdatedAt": stamp()})
        status_notices(c, t, uid, before)
        return 200, {"task": task_record(t)}
    if m := g("/api/collaboration/cases/%s/tasks/%s/handoffs" % (C, T)):
        fields(body, ("toUserId", "expectedRevision", "expectedAccessRevision", "idempotencyKey"), ("note",))
        c = writer(m.group(1), uid, body)
        t = task_of(c, m.group(2))
        if t["revision"] != body["expectedRevision"]:
            raise Refusal(409, "task_revision_conflict", task=task_record(t))
        if not active(c, body["toUserId"]) or body["toUserId"] == uid:
            raise Refusal(422, "invalid_member", message="交接对象不是本案的其他协作成员")
        hid = "handoff-" + secrets.token_hex(16)
        state["handoffs"][hid] = {"caseId": c["caseId"], "taskId": t["id"], "from": uid, "to": body["toUserId"],
                                  "status": "pending"}
        deliver(body["toUserId"], "handoff_requested", c["caseId"], t["id"], uid,
                {"handoffId": hid, "title": t["title"], "revision": t["revision"]})
        return 200, {}
    if m := g(r"/api/collaboration/handoffs/(handoff-[A-Za-z0-9][A-Za-z0-9_-]{0,92})/respond"):
        fields(body, ("caseId", "decision", "expectedRevision", "expectedAccessRevision", "idempotencyKey"))
        h = state["handoffs"].get(m.group(1))
        if h is None or h["to"] != uid or h["status"] != "pending" or h["caseId"] != body["caseId"]:
            raise Refusal(404, "not_found")
        c = writer(body["caseId"], uid, body)
        t = task_of(c, h["taskId"])
        if t["revision"] != body["expectedRevision"]:
            raise Refusal(409, "task_revision_conflict", task=task_record(t))
        h["status"] = body["decision"]
        if body["decision"] == "accepted":
            t.update({"assigneeId": uid, "revision": t["revision"] + 1, "remoteUpdatedAt": stamp()})
        deliver(h["from"], "handoff_" + body["decision"], c["caseId"], t["id"], uid, {"handoffId": m.group(1)})
        return 200, {}
    if m := g("/api/collaboration/cases/%s/members/([1-9][0-9]{0,9})/(role|remove)" % C):
        always = ("expectedRevision", "expectedCaseRevision", "expectedAccessRevision", "idempotencyKey")
        fields(body, (("role",) if m.group(3) == "role" else ()) + always)
        c = writer(m.group(1), uid, body, owner=True)
        case_revision(c, body)
        target = member_of(c, int(m.group(2)))
        if target is None or target["status"] != "active" or int(m.group(2)) == uid:
            raise Refusal(404, "not_found")
        if target["revision"] != body["expectedRevision"]:
            raise Refusal(409, "member_revision_conflict")
        target["revision"] += 1
        target["accessRevision"] += 1
        c["caseRevision"] += 1
        if m.group(3) == "role":
            target["role"] = body["role"]
            deliver(int(m.group(2)), "case_member_role_changed", c["caseId"], None, uid,
                    {"role": body["role"], "revision": target["accessRevision"]})
        else:
            target["status"] = "removed"
            deliver(int(m.group(2)), "case_member_removed", c["caseId"], None, uid)
        return 200, {"governanceReceipt": receipt(c, uid)}
    if m := g("/api/collaboration/cases/%s/leave" % C):
        fields(body, ("expectedRevision", "expectedCaseRevision", "expectedAccessRevision", "idempotencyKey"))
        c = writer(m.group(1), uid, body)
        case_revision(c, body)
        me = member_of(c, uid)
        if me["role"] == "owner":
            raise Refusal(403, "permission_denied", message="负责人不能退出本案协作，请先移交负责人")
        if me["revision"] != body["expectedRevision"]:
            raise Refusal(409, "member_revision_conflict")
        me.update({"status": "left", "revision": me["revision"] + 1, "accessRevision": me["accessRevision"] + 1})
        c["caseRevision"] += 1
        for other in others(c, uid):
            deliver(other, "case_member_left", c["caseId"], None, uid)
        return 200, {"governanceReceipt": receipt(c, uid)}
    if m := g("/api/collaboration/cases/%s/invitations" % C):
        fields(body, ("userId", "role", "expiresAt", "expectedRevision", "expectedAccessRevision", "idempotencyKey"))
        expires = expiry(body["expiresAt"])
        c = writer(m.group(1), uid, body, owner=True)
        if body["expectedRevision"] != c["caseRevision"]:
            raise Refusal(409, "case_revision_conflict")
        if body["userId"] not in USERS or active(c, body["userId"]):
            raise Refusal(422, "invalid_member", message="该同事已是本案的协作成员或不在本所")
        prior = member_of(c, body["userId"])
        iid = "invite-" + secrets.token_hex(16)
        record = {"invitationId": iid, "caseId": c["caseId"], "caseAlias": c["alias"], "role": body["role"],
                  "revision": 1, "caseRevision": c["caseRevision"],
                  "accessRevision": prior["accessRevision"] + 1 if prior else 1, "invitedBy": person(uid),
                  "expiresAt": expires}
        state["invitations"][iid] = {"record": record, "userId": body["userId"], "owner": uid, "status": "pending"}
        deliver(body["userId"], "case_invitation_created", c["caseId"], None, uid, {"invitationId": iid, "role": body["role"]})
        return 200, {"governanceReceipt": receipt(c, uid)}
    if m := g(r"/api/collaboration/invitations/(invite-%s)/(respond|revoke)" % HEX32):
        always = ("caseId",) + (("decision",) if m.group(2) == "respond" else ()) + (
            "expectedRevision", "expectedCaseRevision", "expectedAccessRevision", "idempotencyKey")
        fields(body, always)
        inv = state["invitations"].get(m.group(1))
        if inv is None or inv["status"] != "pending" or inv["record"]["caseId"] != body["caseId"] or (
                a_time(inv["record"]["expiresAt"]) <= now()):
            raise Refusal(404, "not_found")
        c = case_of(body["caseId"])
        rec = inv["record"]
        if m.group(2) == "revoke":
            writer(body["caseId"], uid, body, owner=True)
            case_revision(c, body)
            if rec["revision"] != body["expectedRevision"]:
                raise Refusal(409, "conflict")
            inv["status"] = "revoked"
            deliver(inv["userId"], "case_invitation_revoked", c["caseId"], None, uid, {"invitationId": m.group(1)})
            return 200, {"governanceReceipt": receipt(c, uid)}
        if inv["userId"] != uid:
            raise Refusal(404, "not_found")
        if body["expectedAccessRevision"] != rec["accessRevision"]:
            raise Refusal(409, "access_revision_conflict")
        case_revision(c, body)
        if rec["revision"] != body["expectedRevision"]:
            raise Refusal(409, "conflict")
        inv["status"] = body["decision"]
        if body["decision"] == "rejected":
            deliver(inv["owner"], "case_invitation_rejected", c["caseId"], None, uid, {"invitationId": m.group(1)})
            return 200, {"governanceReceipt": {"protocolVersion": 2, "caseRevision": c["caseRevision"],
                                               "accessRevision": rec["accessRevision"], "role": None,
                                               "membershipStatus": None}}
        prior = member_of(c, uid)
        c["members"][str(uid)] = {"role": rec["role"], "status": "active", "revision": prior["revision"] + 1 if prior else 1,
                                  "accessRevision": rec["accessRevision"]}
        c["caseRevision"] += 1
        deliver(inv["owner"], "case_invitation_accepted", c["caseId"], None, uid, {"invitationId": m.group(1)})
        for other in others(c, uid):
            deliver(other, "case_member_added", c["caseId"], None, uid)
        return 200, {"governanceReceipt": receipt(c, uid)}
    if m := g("/api/collaboration/cases/%s/owner-transfers" % C):
        fields(body, ("toUserId", "expiresAt", "expectedRevision", "expectedAccessRevision", "idempotencyKey"))
        expires = expiry(body["expiresAt"])
        c = writer(m.group(1), uid, body, owner=True)
        if body["expectedRevision"] != c["caseRevision"]:
            raise Refusal(409, "case_revision_conflict")
        if not active(c, body["toUserId"]) or body["toUserId"] == uid:
            raise Refusal(422, "invalid_member", message="只能请本案的其他协作成员接任负责人")
        tid = "transfer-" + secrets.token_hex(16)
        record = {"transferId": tid, "caseId": c["caseId"], "caseAlias": c["alias"], "fromUser": person(uid),
                  "toUser": person(body["toUserId"]), "revision": 1, "caseRevision": c["caseRevision"],
                  "expiresAt": expires}
        state["transfers"][tid] = {"record": record, "status": "pending"}
        deliver(body["toUserId"], "owner_transfer_requested", c["caseId"], None, uid, {"transferId": tid})
        return 200, {"governanceReceipt": receipt(c, uid)}
    if m := g(r"/api/collaboration/owner-transfers/(transfer-%s)/(respond|revoke)" % HEX32):
        always = ("caseId",) + (("decision",) if m.group(2) == "respond" else ()) + (
            "expectedRevision", "expectedCaseRevision", "expectedAccessRevision", "idempotencyKey")
        fields(body, always)
        x = state["transfers"].get(m.group(1))
        if x is None or x["status"] != "pending" or x["record"]["caseId"] != body["caseId"]:
            raise Refusal(404, "not_found")
        rec = x["record"]
        asked, asker = rec["toUser"]["id"], rec["fromUser"]["id"]
        if uid != (asked if m.group(2) == "respond" else asker):
            raise Refusal(404, "not_found")
        c = writer(body["caseId"], uid, body)
        case_revision(c, body)
        if rec["revision"] != body["expectedRevision"]:
            raise Refusal(409, "conflict")
        if m.group(2) == "revoke":
            x["status"] = "revoked"
            deliver(asked, "owner_transfer_revoked", c["caseId"], None, uid, {"transferId": m.group(1)})
            return 200, {"governanceReceipt": receipt(c, uid)}
        x["status"] = body["decision"]
        if body["decision"] == "accepted":
            for who, role in ((uid, "owner"), (asker, "member")):
                mem = member_of(c, who)
                mem.update({"role": role, "revision": mem["revision"] + 1, "accessRevision": mem["accessRevision"] + 1})
            c["caseRevision"] += 1
        deliver(asker, "owner_transfer_" + body["decision"], c["caseId"], None, uid, {"transferId": m.group(1)})
        return 200, {"governanceReceipt": receipt(c, uid)}
    if m := g("/api/collaboration/cases/%s/sync/(pause|resume)" % C):
        fields(body, ("expectedAccessRevision", "idempotencyKey"))
        c = writer(m.group(1), uid, body)
        for other in others(c, uid):
            deliver(other, "case_sync_paused" if m.group(2) == "pause" else "case_sync_resumed", c["caseId"], None, uid)
        return 200, {}
    if m := g("/api/collaboration/cases/%s/tasks/%s/comments" % (C, T)):
        fields(body, ("id", "body", "expectedTaskRevision", "expectedAccessRevision", "idempotencyKey"))
        if len(body["body"]) > 1000:
            raise Refusal(400, "comment_too_long")
        c = writer(m.group(1), uid, body)
        t = task_of(c, m.group(2))
        if t["revision"] != body["expectedTaskRevision"]:
            raise Refusal(409, "task_revision_conflict", task=task_record(t))
        if body["id"] in state["comments"]:
            raise Refusal(409, "comment_id_conflict")
        seq = 1 + sum(1 for k in state["comments"].values() if k["taskId"] == t["id"])
        at = stamp()
        k = {"id": body["id"], "caseId": c["caseId"], "taskId": t["id"], "sequence": seq,
             "author": {"id": uid, "publicId": "KQ%08d" % uid, "name": USERS[uid]}, "body": body["body"],
             "status": "open", "revision": 1, "createdAt": at, "updatedAt": at, "resolvedBy": None, "resolvedAt": None}
        state["comments"][k["id"]] = k
        for who in everyone(c):
            deliver(who, "comment_created", c["caseId"], t["id"], uid,
                    {"commentId": k["id"], "commentRevision": 1, "status": "open"})
        return 200, comment_receipt(c, k, uid)
    if m := g(r"/api/collaboration/comments/(comment-%s)/status" % HEX32):
        fields(body, ("status", "expectedRevision", "expectedTaskRevision", "expectedAccessRevision", "idempotencyKey"))
        if body["status"] not in ("open", "resolved"):
            bad("批注状态只能是 open 或 resolved")
        k = state["comments"].get(m.group(1))
        if k is None:
            raise Refusal(404, "not_found")
        c = writer(k["caseId"], uid, body)
        t = task_of(c, k["taskId"])
        if k["revision"] != body["expectedRevision"]:
            raise Refusal(409, "comment_revision_conflict")
        if t["revision"] != body["expectedTaskRevision"]:
            raise Refusal(409, "task_revision_conflict")
        resolved = body["status"] == "resolved"
        k.update({"status": body["status"], "revision": k["revision"] + 1, "updatedAt": stamp(),
                  "resolvedBy": {"id": uid, "publicId": "KQ%08d" % uid, "name": USERS[uid]} if resolved else None,
                  "resolvedAt": stamp() if resolved else None})
        for who in everyone(c):
            deliver(who, "comment_status_changed", c["caseId"], t["id"], uid,
                    {"commentId": k["id"], "commentRevision": k["revision"], "status": k["status"]})
        return 200, comment_receipt(c, k, uid)
    raise Refusal(404, "not_found")


ORG_READS = {
    "/api/organizations": {"items": [ORG_VIEW], "asOf": AS_OF},
    "/api/organizations/%s/members" % ORG: {"organization": ORG_VIEW, "asOf": AS_OF, "items": [
        {"user": {"id": 42, "publicId": "KQ00000042", "name": "张律师"}, "role": "org_admin", "status": "active",
         "revision": 3},
        {"user": {"id": 7, "publicId": "KQ00000007", "name": "王律师"}, "role": "lawyer", "status": "active",
         "revision": 4}]},
    "/api/organization-invitations/mine": {"items": []},
}


def steer(path, body):
    if path == "/__notify":
        feed = state["feeds"].setdefault(str(body["user"]), [])
        feed.append({"id": "notice-%d-%d" % (body["user"], len(feed) + 1), "deliverySeq": len(feed) + 1,
                     "kind": body["kind"], "caseId": body.get("caseId"), "taskId": body.get("taskId"), "actor": None,
                     "payload": body.get("payload", {}), "createdAt": stamp(), "readAt": None})
    elif path == "/__fault":
        faults.append(dict(body, times=body.get("times", 1)))
    elif path == "/__tasks":
        c = case_of(body["caseId"])
        owner = next(int(k) for k, m in c["members"].items() if m["role"] == "owner")
        for i in range(body["count"]):
            tid = "task-" + secrets.token_hex(16)
            c["tasks"][tid] = {"id": tid, "title": "%s %d" % (body["title"], i + 1), "description": "",
                               "status": "pending", "priority": "normal", "plannedAt": None, "outcomePath": "",
                               "creatorId": owner, "assigneeId": None, "reviewerId": None, "revision": 1,
                               "remoteUpdatedAt": stamp()}
        for who in everyone(c):
            deliver(who, "case_activity", c["caseId"], None, owner)
    elif path == "/__rename":
        c = case_of(body["caseId"])
        c["alias"] = body["alias"]
        for who in everyone(c):
            deliver(who, "case_activity", c["caseId"])
    elif path == "/__delete_task":
        c = case_of(body["caseId"])
        t = c["tasks"].pop(body["taskId"])
        for who in everyone(c):
            deliver(who, "task_deleted", c["caseId"], t["id"], None, {"title": t["title"]})
    else:
        raise Refusal(404, "not_found")
    return 200, {}


class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, value, etag=None):
        data = json.dumps(value, ensure_ascii=False).encode() if value is not None else b""
        self.send_response(status)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Expose-Headers", "Retry-After")
        if self.command == "OPTIONS":
            self.send_header("Access-Control-Allow-Methods", "GET, POST")
            self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept")
        if etag:
            self.send_header("ETag", etag)
        if data:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_OPTIONS(self):
        self.handle_one("OPTIONS", b"")

    def do_GET(self):
        self.handle_one("GET", b"")

    def do_POST(self):
        self.handle_one("POST", self.rfile.read(min(int(self.headers.get("Content-Length", "0")), 1 << 20)))

    def handle_one(self, method, raw):
        with open(log, "a", encoding="utf-8") as f:
            f.write("%s %s %s %s\n" % (method, self.path, self.headers.get("Authorization", "-"),
                                       raw.decode("utf-8", "replace").replace("\n", " ") or "-"))
        if method == "OPTIONS":
            return self.answer(204, None)
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = ValueError
        with lock:
            try:
                status, value, etag = self.dispatch(method, body)
            except Refusal as r:
                status, value, etag = r.status, r.body, None
            except Exception as err:  # a fault of this service: said so, never a cut answer
                print("readme service: %r" % err, file=sys.stderr)
                status, value, etag = 500, {"code": "internal"}, None
            save()
        with open(log + ".answers", "a", encoding="utf-8") as f:
            f.write("%d %s %s %s\n" % (status, method, self.path, json.dumps(value, ensure_ascii=False)[:300]))
        self.answer(status, value, etag)

    def dispatch(self, method, body):
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/__"):
            return steer(path, body) + (None,)
        if method == "POST" and path == "/api/auth/login":
            token = LOGINS.get((body.get("account"), body.get("password"))) if isinstance(body, dict) else None
            if token is None:
                raise Refusal(401, "invalid_credentials", message="账号或密码错误")
            return 200, {"token": token}, None
        auth = self.headers.get("Authorization", "")
        uid = TOKENS.get(auth[7:]) if auth.startswith("Bearer ") else None
        if uid is None:
            raise Refusal(401, "unauthenticated")
        if method == "GET" and path == "/api/auth/me":
            return 200, {"id": uid}, None
        if method == "GET" and path in ORG_READS:
            if self.headers.get("If-None-Match") == '"org-1"':
                return 304, None, '"org-1"'
            return 200, ORG_READS[path], '"org-1"'
        if method == "GET" and path == "/api/organization-notifications":
            return 200, {"items": [], "nextCursor": None}, '"org-1"'
        for f in faults:
            if f["times"] > 0 and f.get("method", method) == method and re.search(f["path"], self.path):
                f["times"] -= 1
                return f["status"], f.get("body", {}), None
        if not path.startswith("/api/collaboration/"):
            raise Refusal(404, "not_found")
        if method == "POST":
            if body is ValueError or not isinstance(body, dict):
                bad("请求体不是 JSON 对象")
            key = body.get("idempotencyKey")
            if isinstance(key, str):
                seen = state["keys"].get("%d|%s" % (uid, key))
                if seen is not None:
                    return seen[0], seen[1], None
            status, value = self.write(method, body, uid)
            if isinstance(key, str):
                state["keys"]["%d|%s" % (uid, key)] = [status, value]
            return status, value, None
        return route(method, self.path, uid, body) + (None,)

    def write(self, method, body, uid):
        try:
            return route(method, self.path, uid, body)
        except Refusal as r:
            if r.status >= 500:
                raise
            return r.status, r.body


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", int(os.environ.get("FAKE_COLLAB_PORT", "0"))), Service)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
