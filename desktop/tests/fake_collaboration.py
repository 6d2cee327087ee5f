"""The collaboration service the window tests run against, written from README.md's section "The
collaboration service's routes" and nothing else. It reads that section's tables when it starts
(the routes with their requests, the request fields, the answer records, the notices and the
organisation routes) and holds itself and the program to them: a request with a field the route
does not name, without one it always carries, or with one of another form is refused 400 (and
logged as such); every answer record and every notice it sends is checked against the tables
before it leaves, so the program can rely on nothing the README does not say.

Two lawyers of one organisation sign in: "lawyer"/"secret" gets "tok-window" (user 42, 张律师) and
"colleague"/"secret2" gets "tok-colleague" (user 7, 王律师); a lawyer may sign in on several
machines with the same account. Cases, members, tasks, comments, invitations, transfers, hand-offs
and every lawyer's notices (numbered 1, 2, 3 … per lawyer, under the store's feedId) are kept in
STATE (JSON, rewritten after every change): a fake stopped and started again is the same service
back from an outage, and one started on a removed STATE is a new service at the same address.
A repeated idempotency key of a lawyer answers what its first request was answered. Every request
is appended to LOG as "METHOD PATH AUTHORIZATION BODY".

The test steers it through POST /__fault (the next matching requests answer a status, with a
Retry-After, or send their headers and then stall), /__notify (a notice of any kind or form for a
lawyer, as a faulty service would send it), /__comment (王律师's comment on a task),
/__tasks (tasks added to a case at the service), /__delete_task and /__rename (a task deleted, a
case renamed at the service).

usage: fake_collaboration.py PORT_FILE LOG STATE
"""
import datetime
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
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


# ---- The contract, read from the README's section

def tables_of(section):
    """Every markdown table of the section: {header row text: [rows of cells]}."""
    out, header, rows = {}, None, None
    for line in section.splitlines():
        if not line.startswith("|"):
            header = None
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if header is None:
            header, rows = " | ".join(cells), []
            out[header] = rows
        elif not all(set(c) <= set("-: ") for c in cells):
            rows.append(cells)
    return out


def ticked(text):
    return re.findall(r"`([A-Za-z][A-Za-z0-9_]*)`", text)


def without_parentheses(text):
    out, depth = [], 0
    for ch in text:
        depth += ch == "("
        if depth == 0:
            out.append(ch)
        depth -= ch == ")" and depth > 0
    return "".join(out)


def field_lists(cell):
    """"always: `a`, `b`; when set: `c`" as (always, when set)."""
    always, optional = [], []
    for part in cell.split(";"):
        part = part.strip()
        if part.startswith("always:"):
            always += ticked(part)
        elif part.startswith("when set:"):
            optional += ticked(part)
    return always, optional


def read_contract():
    text = open(README, encoding="utf-8").read()
    start = text.index("## The collaboration service's routes")
    section = text[start:text.index("\n## ", start + 1)]
    tables = tables_of(section)
    routes = []
    for method, route, request, answer, errors in tables["Method | Route | Request | Answer | Errors"]:
        path = route.strip("`")
        query, always, optional = {}, [], []
        if request.startswith("query:"):
            for name, when in re.findall(r"`(\w+)`( \(when set\))?", request):
                query[name] = not when
        else:
            always, optional = field_lists(without_parentheses(request))
        pattern = re.compile("^" + re.sub(r"\{(\w+)\}", r"(?P<\1>[^/]+)", re.escape(path).replace(r"\{", "{").replace(r"\}", "}")) + "$")
        routes.append({"method": method, "path": path, "pattern": pattern, "query": query, "always": always,
                       "optional": optional})
    fields = set()
    for names, _ in tables["Field | Form"]:
        fields.update(ticked(names))
    records = {}
    for name, cell in tables["Record | Fields"]:
        cell = without_parentheses(cell)
        if name == "comment receipt":
            receipt, comment = cell.split("; the comment:")
            records["comment receipt"], records["comment"] = set(ticked(receipt)), set(ticked(comment))
        else:
            records[name] = set(ticked(cell.split(". ")[0]))
    notices = {}
    for kind, task, payload, _ in tables["Kind | Task | Payload | Sent to, when"]:
        always, optional = field_lists(without_parentheses(payload))
        notices[kind.strip("`")] = {"task": task == "yes", "always": set(always), "optional": set(optional)}
    orgs = [(m, r.strip("`")) for m, r, _ in tables["Method | Route | Answer"]]
    return routes, fields, records, notices, orgs


ROUTES, FIELDS, RECORDS, NOTICES, ORG_ROUTES = read_contract()

# ---- The forms of the request fields, as the README's field table words them

CASE_ID = re.compile(r"^case-[0-9a-f]{32}$")
TASK_ID = re.compile(r"^task-[0-9a-f]{32}$")
COMMENT_ID = re.compile(r"^comment-[0-9a-f]{32}$")
KEY = re.compile(r"^[A-Za-z0-9_-]{1,100}$")
TASK_STATUSES = {"pending", "in_progress", "pending_review", "changes_requested", "ready_handoff", "completed"}
CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def whole(v, low=0):
    return isinstance(v, int) and not isinstance(v, bool) and v >= low


def text(v, low, high):
    return isinstance(v, str) and low <= len(v) <= high and not CONTROL.search(v)


def long_text(v, low, high):
    """A description, note or comment: line breaks and tabs, no other control character."""
    return isinstance(v, str) and low <= len(v) <= high and not CONTROL.search(re.sub(r"[\t\n\r]", "", v))


def a_time(v):
    if not isinstance(v, str) or not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)", v):
        return None
    try:
        return datetime.datetime.fromisoformat(re.sub(r"\.(\d{6})\d*", r".\1", v.replace("Z", "+00:00")))
    except ValueError:
        return None


def relative_path(v):
    parts = v.split("/") if isinstance(v, str) else []
    return text(v, 1, 1000) and ":" not in v and not v.startswith(("/", "~", "\\")) and \
        all(p not in ("", ".", "..") for p in parts)


def status_form(v, route):
    return v in ({"open", "resolved"} if "/comments/" in route else TASK_STATUSES)


def expires_form(v, route):
    at = a_time(v)
    if at is None:
        return False
    days = (at - datetime.datetime.now(datetime.timezone.utc)).total_seconds() / 86400
    return 1 <= days <= 31


FORMS = {
    "caseId": lambda v, r: isinstance(v, str) and bool(CASE_ID.match(v)),
    "displayLabel": lambda v, r: text(v, 1, 80),
    "title": lambda v, r: text(v, 1, 200),
    "description": lambda v, r: long_text(v, 0, 4000),
    "priority": lambda v, r: v in ("normal", "high", "urgent"),
    "taskStatus": lambda v, r: v in TASK_STATUSES,
    "status": status_form,
    "plannedAt": lambda v, r: a_time(v) is not None,
    "outcomePath": lambda v, r: relative_path(v),
    "assigneeId": lambda v, r: v is None or whole(v, 1),
    "reviewerId": lambda v, r: v is None or whole(v, 1),
    "userId": lambda v, r: whole(v, 1),
    "toUserId": lambda v, r: whole(v, 1),
    "expectedRevision": lambda v, r: whole(v, 0),
    "expectedCaseRevision": lambda v, r: whole(v, 1),
    "expectedAccessRevision": lambda v, r: whole(v, 1),
    "expectedTaskRevision": lambda v, r: whole(v, 1),
    "note": lambda v, r: long_text(v, 0, 2000),
    "role": lambda v, r: v in ("member", "reviewer"),
    "expiresAt": expires_form,
    "decision": lambda v, r: v in ("accepted", "rejected"),
    "id": lambda v, r: isinstance(v, str) and bool(COMMENT_ID.match(v)),
    "body": lambda v, r: long_text(v, 1, 1000) and v == v.strip(),
    "idempotencyKey": lambda v, r: isinstance(v, str) and bool(KEY.match(v)),
}
for route in ROUTES:
    for name in route["always"] + route["optional"] + list(route["query"]):
        assert name in FIELDS, "README names %s in %s but not in its field table" % (name, route["path"])
        assert name in FORMS or name in ("after", "limit"), "no form for the README's field " + name
missing = set(FORMS) - FIELDS
assert not missing, "forms for fields the README does not name: %s" % missing

# ---- The service's people and state

USERS = {"tok-window": {"id": 42, "publicId": "KQ00000042", "name": "张律师"},
         "tok-colleague": {"id": 7, "publicId": "KQ00000007", "name": "王律师"}}
LOGINS = {("lawyer", "secret"): "tok-window", ("colleague", "secret2"): "tok-colleague"}
BY_ID = {u["id"]: u for u in USERS.values()}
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
assert set(ORG_READS) == {r.replace("{id}", ORG) for _, r in ORG_ROUTES}, "the organisation routes differ from the README's"

if os.path.exists(state_file):
    with open(state_file, encoding="utf-8") as f:
        state = json.load(f)
else:
    state = {"feedId": "feed-" + secrets.token_hex(8), "cases": {}, "invitations": {}, "transfers": {}, "handoffs": {},
             "comments": {}, "notices": {}, "keys": {}}
faults = []  # kept in memory only: a restart ends them

# The moves of a task's status the README gives.
MOVES = {"pending": {"in_progress", "completed"}, "in_progress": {"pending_review", "completed"},
         "pending_review": {"changes_requested", "ready_handoff", "completed"},
         "changes_requested": {"in_progress", "completed"}, "ready_handoff": {"in_progress", "completed"},
         "completed": {"in_progress"}}


class Refusal(Exception):
    def __init__(self, status, code, message="", **extra):
        super().__init__(code)
        self.status, self.body = status, dict({"code": code}, **({"message": message} if message else {}), **extra)


def save():
    tmp = state_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False)
    os.replace(tmp, state_file)


def now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def record(name, value):
    """An answer record exactly as the README's record table names it."""
    if set(value) != RECORDS[name]:
        raise AssertionError("the fake's %s %s differs from the README's %s" % (name, sorted(value), sorted(RECORDS[name])))
    return value


def notify(uid, kind, case_id, actor, task_id=None, payload=None, raw=False):
    """A notice for lawyer `uid`, numbered on from her last; one not raw is held to the README."""
    payload = payload or {}
    rule = NOTICES.get(kind)
    if not raw:
        assert rule, "the README names no notice " + kind
        assert rule["task"] == bool(task_id), (kind, task_id)
        assert rule["always"] <= set(payload) <= rule["always"] | rule["optional"], (kind, payload)
    box = state["notices"].setdefault(str(uid), [])
    seq = len(box) + 1
    n = {"id": "notice-%d-%d" % (uid, seq), "deliverySeq": seq, "kind": kind, "caseId": case_id, "taskId": task_id or None,
         "actor": {"id": actor["id"], "name": actor["name"]} if actor else None, "payload": payload, "createdAt": now(),
         "readAt": None}
    if not raw:
        record("notice", n)
    box.append(dict(n, __raw=True) if raw else n)


def member_of(case, uid):
    return case["members"].get(str(uid))


def active(case, exclude=None):
    return [int(u) for u, m in case["members"].items() if m["status"] == "active" and int(u) != exclude]


def access(case, uid):
    m = member_of(case, uid)
    return record("access", {"caseId": case["id"], "alias": case["alias"], "protocolVersion": 2,
                             "caseRevision": case["revision"], "accessRevision": m["accessRevision"], "role": m["role"],
                             "membershipStatus": m["status"]})


def receipt(case, uid, **override):
    m = member_of(case, uid)
    r = {"protocolVersion": 2, "caseRevision": case["revision"], "accessRevision": m["accessRevision"], "role": m["role"],
         "membershipStatus": m["status"]}
    r.update(override)
    return {"governanceReceipt": record("governance receipt", r)}


def member_changed(case):
    """The case's members changed: its revision moves on, and so do its pending invitations'."""
    case["revision"] += 1
    for inv in state["invitations"].values():
        if inv["caseId"] == case["id"] and inv["status"] == "pending":
            inv["caseRevision"] = case["revision"]


def task_view(t):
    return record("task", {k: t[k] for k in RECORDS["task"]})


def comment_receipt(c, case, uid):
    return record("comment receipt", {"comment": record("comment", dict(c)), "caseRevision": case["revision"],
                                      "accessRevision": member_of(case, uid)["accessRevision"]})


def user(uid):
    u = BY_ID.get(uid)
    if not u:
        raise Refusal(400, "invalid_request", "协作服务不认识该用户")
    return u


class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record_request(self, body=b""):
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
        self.record_request()
        self.send_response(204)
        self.cors()
        self.send_header("Content-Length", "0")
        self.end_headers()

    def caller(self):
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
        self.record_request()
        self.route("GET", None)

    def do_POST(self):
        body = self.rfile.read(min(int(self.headers.get("Content-Length", "0")), 262144))
        self.record_request(body)
        try:
            value = json.loads(body or b"null")
        except ValueError:
            value = None
        self.route("POST", value)

    def route(self, method, body):
        path, _, query = self.path.partition("?")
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
            return self.reply(f["status"], f.get("body", {}), headers)
        me = self.caller()
        if me is None:
            return self.reply(401, {"code": "unauthorized"})
        if method == "GET" and path == "/api/auth/me":
            return self.reply(200, {"id": me["id"]})
        if method == "GET" and path in ORG_READS:
            if self.headers.get("If-None-Match") == '"v1"':
                return self.reply(304, None, [("ETag", '"v1"')])
            return self.reply(200, ORG_READS[path], [("ETag", '"v1"')])
        with lock:
            key = kept = None
            try:
                contract, params = self.contract(method, path, query, body)
                key = body.get("idempotencyKey") if method == "POST" else None
                kept = state["keys"].get("%d/%s" % (me["id"], key)) if key else None
                if kept:
                    status, value = kept
                else:
                    status, value = 200, self.collaboration(contract, params, body or {}, me)
            except Refusal as r:
                status, value = r.status, r.body
            if key and not kept and status < 500:
                state["keys"]["%d/%s" % (me["id"], key)] = [status, value]
            save()
        return self.reply(status, value)

    def contract(self, method, path, query, body):
        """The README's route for the request, its parameters, and the request held to it."""
        for r in ROUTES:
            m = r["pattern"].match(path)
            if m and r["method"] == method:
                break
        else:
            raise Refusal(404, "not_found")
        params = m.groupdict()
        if method == "GET":
            given = dict(p.split("=", 1) for p in query.split("&") if "=" in p) if query else {}
            unknown = set(given) - set(r["query"])
            needed = {q for q, required in r["query"].items() if required} - set(given)
            if unknown or needed:
                raise Refusal(400, "invalid_request", "请求参数不符合约定：%s" % ", ".join(sorted(unknown | needed)))
            params.update(given)
            return r, params
        if not isinstance(body, dict):
            raise Refusal(400, "invalid_request", "请求体必须是 JSON 对象")
        if "expectedAccessRevision" in r["always"] and "expectedAccessRevision" not in body:
            raise Refusal(428, "access_revision_required")
        unknown = set(body) - set(r["always"]) - set(r["optional"])
        needed = set(r["always"]) - set(body)
        if unknown or needed:
            raise Refusal(400, "invalid_request", "请求字段不符合约定：%s" % ", ".join(sorted(unknown | needed)))
        for name, value in body.items():
            if not FORMS[name](value, r["path"]):
                raise Refusal(400, "invalid_expiry" if name == "expiresAt" else
                              "comment_too_long" if name == "body" and isinstance(value, str) and len(value) > 1000 else
                              "invalid_request", "字段 %s 的值不符合约定" % name)
        return r, params

    def steer(self, path, body):
        with lock:
            if path == "/__fault":
                faults.append({"method": body.get("method", "*"), "path": body["path"], "status": body.get("status", 500),
                               "retryAfter": body.get("retryAfter"), "stall": body.get("stall", 0),
                               "times": body.get("times", 1), "body": body.get("body", {})})
            elif path == "/__notify":
                actor = BY_ID.get(body.get("actor", 42))
                notify(body["user"], body["kind"], body.get("caseId"), actor, body.get("taskId"), body.get("payload"), raw=True)
            elif path == "/__comment":
                # 王律师's comment on a task, as if she had written it in her own program.
                case = state["cases"][body["caseId"]]
                self.add_comment(case, case["tasks"][body["taskId"]], USERS["tok-colleague"], "comment-" + secrets.token_hex(16),
                                 body["body"])
            elif path == "/__tasks":
                # Tasks added to a case at the service, by its owner.
                case = state["cases"][body["caseId"]]
                for i in range(body["count"]):
                    tid = "task-" + secrets.token_hex(16)
                    case["tasks"][tid] = self.new_task(tid, "%s %03d" % (body.get("title", "事项"), i + 1), 42)
            elif path == "/__delete_task":
                case = state["cases"][body["caseId"]]
                task = case["tasks"].pop(body["taskId"])
                for uid in active(case):
                    notify(uid, "task_deleted", case["id"], None, task["id"], {"title": task["title"]})
            elif path == "/__rename":
                state["cases"][body["caseId"]]["alias"] = body["alias"]
            save()
        self.reply(200, {})

    @staticmethod
    def new_task(tid, title, creator):
        return {"id": tid, "title": title, "description": "", "status": "pending", "priority": "normal", "plannedAt": None,
                "outcomePath": "", "assigneeName": "", "reviewerName": "", "creatorId": creator, "assigneeId": None,
                "reviewerId": None, "revision": 1, "remoteUpdatedAt": now()}

    # ---- The routes, as the README's prose says each behaves

    def collaboration(self, r, params, body, me):
        uid, path = me["id"], r["path"]
        cases = state["cases"]
        if path == "/api/collaboration/notifications":
            return self.notices(uid, params)
        if path == "/api/collaboration/notifications/{id}/read":
            for n in state["notices"].get(str(uid), []):
                if n["id"] == params["id"]:
                    n["readAt"] = n["readAt"] or now()
                    return {}
            raise Refusal(404, "not_found")
        if path == "/api/collaboration/cases" and r["method"] == "GET":
            return {"items": [access(c, uid) for c in cases.values() if (member_of(c, uid) or {}).get("status") == "active"]}
        if path == "/api/collaboration/cases":
            if body["caseId"] in cases:
                raise Refusal(409, "case_exists", "该案件已登记到协作服务")
            case = {"id": body["caseId"], "alias": body["displayLabel"], "revision": 1, "tasks": {},
                    "members": {str(uid): {"role": "owner", "status": "active", "accessRevision": 1, "revision": 1}}}
            cases[case["id"]] = case
            return receipt(case, uid)
        if path == "/api/collaboration/invitations" and r["method"] == "GET":
            return {"items": [record("invitation", {k: i[k] for k in RECORDS["invitation"]})
                              for i in state["invitations"].values() if i["userId"] == uid and i["status"] == "pending"]}
        if path == "/api/collaboration/owner-transfers" and r["method"] == "GET":
            return {"items": [record("transfer", {k: x[k] for k in RECORDS["transfer"]}) for x in state["transfers"].values()
                              if x["status"] == "pending" and uid in (x["fromUser"]["id"], x["toUser"]["id"])]}
        if path.startswith("/api/collaboration/invitations/{invitationId}"):
            return self.invitation_answer(path, params, body, me)
        if path.startswith("/api/collaboration/owner-transfers/{transferId}"):
            return self.transfer_answer(path, params, body, me)
        if path == "/api/collaboration/handoffs/{handoffId}/respond":
            return self.handoff_answer(params, body, me)
        if path.startswith("/api/collaboration/comments/{commentId}"):
            return self.comment_route(r, params, body, me)
        case = cases.get(params.get("caseId"))
        member = case and member_of(case, uid)
        if not member:
            raise Refusal(404, "not_found")
        if member["status"] != "active":
            raise Refusal(403, "access_ended", accessRevision=member["accessRevision"], membershipStatus=member["status"])
        if r["method"] == "POST" and body["expectedAccessRevision"] != member["accessRevision"]:
            raise Refusal(409, "access_revision_conflict")
        return self.case_route(r, params, body, case, me)

    def notices(self, uid, params):
        try:
            after, limit = int(params["after"]), int(params["limit"])
        except ValueError:
            raise Refusal(400, "invalid_request", "after 与 limit 须为整数")
        if after < 0 or not 1 <= limit <= 200:
            raise Refusal(400, "invalid_request", "after 或 limit 超出约定范围")
        box = state["notices"].get(str(uid), [])
        items = [{k: v for k, v in n.items() if k != "__raw"} for n in box if n["deliverySeq"] > after][:limit]
        last = items[-1]["deliverySeq"] if items else len(box)
        return {"items": items, "nextCursor": last, "hasMore": len(box) > last, "feedId": state["feedId"]}

    def case_route(self, r, params, body, case, me):
        uid, path = me["id"], r["path"]
        member = member_of(case, uid)
        owner = member["role"] == "owner"
        base = "/api/collaboration/cases/{caseId}"
        if path == base:
            return access(case, uid)
        if path == base + "/tasks" and r["method"] == "GET":
            limit = int(params["limit"]) if params["limit"].isdigit() else 0
            if not 1 <= limit <= 100:
                raise Refusal(400, "invalid_request", "limit 须为 1 至 100")
            after = params.get("after", "")
            if after and not TASK_ID.match(after):
                raise Refusal(400, "invalid_request", "after 须为事项标识")
            ordered = sorted(case["tasks"].values(), key=lambda t: t["id"])
            rest = [t for t in ordered if t["id"] > after]
            return {"items": [task_view(t) for t in rest[:limit]], "hasMore": len(rest) > limit}
        if path == base + "/members":
            return {"items": [record("member", {"userId": int(u), "name": BY_ID[int(u)]["name"], "role": m["role"],
                                                "membershipStatus": m["status"], "revision": m["revision"]})
                              for u, m in case["members"].items() if m["status"] == "active"]}
        if path == base + "/sync/pause" or path == base + "/sync/resume":
            kind = "case_sync_paused" if path.endswith("pause") else "case_sync_resumed"
            for other in active(case, uid):
                notify(other, kind, case["id"], me)
            return {}
        if path in (base + "/invitations", base + "/members/{userId}/remove", base + "/members/{userId}/role",
                    base + "/owner-transfers") and not owner:
            raise Refusal(403, "permission_denied", "只有本案负责人可以这样做")
        if path == base + "/invitations":
            return self.invite(case, body, me)
        if path == base + "/owner-transfers":
            to = member_of(case, body["toUserId"])
            if not to or to["status"] != "active" or body["toUserId"] == uid or body["expectedRevision"] != case["revision"]:
                raise Refusal(409, "case_revision_conflict")
            tid = "transfer-" + secrets.token_hex(16)
            state["transfers"][tid] = {"transferId": tid, "caseId": case["id"], "caseAlias": case["alias"],
                                       "fromUser": {"id": uid, "name": me["name"]},
                                       "toUser": {"id": body["toUserId"], "name": user(body["toUserId"])["name"]},
                                       "revision": 1, "caseRevision": case["revision"], "expiresAt": body["expiresAt"],
                                       "status": "pending"}
            notify(body["toUserId"], "owner_transfer_requested", case["id"], me, payload={"transferId": tid})
            return receipt(case, uid)
        if path in (base + "/members/{userId}/remove", base + "/members/{userId}/role", base + "/leave"):
            return self.membership(path, params, body, case, me)
        task = case["tasks"].get(params.get("taskId"))
        if path == base + "/tasks/{taskId}":
            return self.save_task(params["taskId"], task, body, case, me)
        if not task:
            raise Refusal(404, "not_found", "协作服务上找不到该事项")
        if path == base + "/tasks/{taskId}/status":
            if body["expectedRevision"] != task["revision"]:
                raise Refusal(409, "task_revision_conflict", task=task_view(task))
            if body["status"] not in MOVES[task["status"]] or (body["status"] == "pending_review" and not task["reviewerId"]):
                raise Refusal(422, "invalid_status_transition")
            self.moved(case, task, body["status"], me)
            return {"task": task_view(task)}
        if path == base + "/tasks/{taskId}/handoffs":
            to = member_of(case, body["toUserId"])
            if body["expectedRevision"] != task["revision"]:
                raise Refusal(409, "task_revision_conflict", task=task_view(task))
            if not to or to["status"] != "active" or body["toUserId"] == uid:
                raise Refusal(422, "invalid_request", "只能交接给本案的其他成员")
            hid = "handoff-" + secrets.token_hex(8)
            state["handoffs"][hid] = {"caseId": case["id"], "taskId": task["id"], "from": uid, "to": body["toUserId"],
                                      "revision": task["revision"], "status": "pending"}
            notify(body["toUserId"], "handoff_requested", case["id"], me, task["id"],
                   {"handoffId": hid, "title": task["title"], "revision": task["revision"]})
            return {}
        if path == base + "/tasks/{taskId}/comments":
            if body["expectedTaskRevision"] != task["revision"]:
                raise Refusal(409, "task_revision_conflict")
            old = state["comments"].get(body["id"])
            if old:
                if old["body"] != body["body"] or old["taskId"] != task["id"]:
                    raise Refusal(409, "comment_id_conflict")
                return comment_receipt(old, case, uid)
            return comment_receipt(self.add_comment(case, task, me, body["id"], body["body"]), case, uid)
        raise Refusal(404, "not_found")

    def add_comment(self, case, task, author, cid, text_):
        seq = sum(1 for c in state["comments"].values() if c["taskId"] == task["id"]) + 1
        c = {"id": cid, "caseId": case["id"], "taskId": task["id"], "sequence": seq,
             "author": {"id": author["id"], "publicId": author["publicId"], "name": author["name"]}, "body": text_,
             "status": "open", "revision": 1, "createdAt": now(), "updatedAt": now(), "resolvedBy": None, "resolvedAt": None}
        state["comments"][cid] = c
        # Every active member, the author too: her other machines learn of it so.
        for uid in active(case):
            notify(uid, "comment_created", case["id"], author, task["id"],
                   {"commentId": cid, "commentRevision": 1, "status": "open"})
        return c

    def moved(self, case, task, status, me):
        """A task's status changed: the others hear of it, its reviewer of a review asked."""
        task.update(status=status, revision=task["revision"] + 1, remoteUpdatedAt=now())
        self.announce_move(case, task, me)

    @staticmethod
    def announce_move(case, task, me):
        for other in active(case, me["id"]):
            notify(other, "task_status_changed", case["id"], me, task["id"],
                   {"title": task["title"], "status": task["status"], "revision": task["revision"]})
        if task["status"] == "pending_review" and task["reviewerId"] in active(case, me["id"]):
            notify(task["reviewerId"], "review_requested", case["id"], me, task["id"],
                   {"title": task["title"], "status": task["status"], "revision": task["revision"]})

    def save_task(self, tid, task, body, case, me):
        if body["expectedRevision"] != (task["revision"] if task else 0):
            raise Refusal(409, "task_revision_conflict", task=task_view(task) if task else None)
        status = body["taskStatus"]
        if task and status != task["status"] and status not in MOVES[task["status"]]:
            raise Refusal(422, "invalid_status_transition")
        if status == "pending_review" and not body["reviewerId"]:
            raise Refusal(422, "invalid_status_transition")
        assignee = body["assigneeId"] and user(body["assigneeId"])
        reviewer = body["reviewerId"] and user(body["reviewerId"])
        before = dict(task) if task else None
        task = task or self.new_task(tid, body["title"], me["id"])
        task.update(title=body["title"], description=body.get("description", ""), priority=body["priority"],
                    plannedAt=body.get("plannedAt"), outcomePath=body.get("outcomePath", ""), status=status,
                    assigneeId=body["assigneeId"], reviewerId=body["reviewerId"],
                    assigneeName=assignee["name"] if assignee else "", reviewerName=reviewer["name"] if reviewer else "",
                    revision=body["expectedRevision"] + 1, remoteUpdatedAt=now())
        case["tasks"][tid] = task
        if before and status != before["status"]:
            self.announce_move(case, task, me)
        newly = body["assigneeId"] and body["assigneeId"] != (before or {}).get("assigneeId") and body["assigneeId"] != me["id"]
        if newly and (member_of(case, body["assigneeId"]) or {}).get("status") == "active":
            notify(body["assigneeId"], "task_assigned", case["id"], me, tid, {"title": task["title"]})
        return {"task": task_view(task)}

    def membership(self, path, params, body, case, me):
        uid = me["id"]
        leaving = path.endswith("/leave")
        target_id = uid if leaving else int(params["userId"]) if params["userId"].isdigit() else 0
        target = member_of(case, target_id)
        if not target or target["status"] != "active":
            raise Refusal(404, "not_found", "该成员不在本案中")
        if body["expectedRevision"] != target["revision"]:
            raise Refusal(409, "member_revision_conflict")
        if body["expectedCaseRevision"] != case["revision"]:
            raise Refusal(409, "case_revision_conflict")
        if leaving and target["role"] == "owner":
            raise Refusal(403, "permission_denied", "负责人须先移交本案才能退出")
        if not leaving and target_id == uid:
            raise Refusal(403, "permission_denied")
        target.update(accessRevision=target["accessRevision"] + 1, revision=target["revision"] + 1)
        member_changed(case)
        if path.endswith("/role"):
            target["role"] = body["role"]
            notify(target_id, "case_member_role_changed", case["id"], me,
                   payload={"role": body["role"], "revision": target["accessRevision"]})
            return receipt(case, uid)
        target["status"] = "left" if leaving else "removed"
        if leaving:
            for other in active(case):
                notify(other, "case_member_left", case["id"], me)
            return receipt(case, uid, role=None)
        notify(target_id, "case_member_removed", case["id"], me)
        return receipt(case, uid)

    def invite(self, case, body, me):
        invitee = body["userId"]
        user(invitee)
        if body["expectedRevision"] != case["revision"]:
            raise Refusal(409, "case_revision_conflict")
        if (member_of(case, invitee) or {}).get("status") == "active":
            raise Refusal(409, "conflict", "该同事已是本案成员")
        before = member_of(case, invitee)
        iid = "invite-" + secrets.token_hex(16)
        state["invitations"][iid] = {"invitationId": iid, "caseId": case["id"], "caseAlias": case["alias"], "userId": invitee,
                                     "role": body["role"], "revision": 1, "caseRevision": case["revision"],
                                     "accessRevision": before["accessRevision"] + 1 if before else 1,
                                     "invitedBy": {"id": me["id"], "name": me["name"]}, "expiresAt": body["expiresAt"],
                                     "status": "pending"}
        notify(invitee, "case_invitation_created", case["id"], me, payload={"invitationId": iid, "role": body["role"]})
        return receipt(case, me["id"])

    def invitation_answer(self, path, params, body, me):
        inv = state["invitations"].get(params["invitationId"])
        case = inv and state["cases"].get(inv["caseId"])
        revoke = path.endswith("/revoke")
        mine = inv and (inv["invitedBy"]["id"] == me["id"] if revoke else inv["userId"] == me["id"])
        if not mine or inv["status"] != "pending" or body["caseId"] != inv["caseId"]:
            raise Refusal(404, "not_found", "该邀请不存在或已失效")
        if body["expectedRevision"] != inv["revision"] or body["expectedCaseRevision"] != case["revision"]:
            raise Refusal(409, "case_revision_conflict")
        if revoke:
            if body["expectedAccessRevision"] != member_of(case, me["id"])["accessRevision"]:
                raise Refusal(409, "access_revision_conflict")
            inv["status"] = "revoked"
            notify(inv["userId"], "case_invitation_revoked", case["id"], me, payload={"invitationId": inv["invitationId"]})
            return receipt(case, me["id"])
        # The answer is decided under the access the invitation gives.
        if body["expectedAccessRevision"] != inv["accessRevision"]:
            raise Refusal(409, "access_revision_conflict")
        inviter = inv["invitedBy"]["id"]
        if body["decision"] == "rejected":
            inv["status"] = "rejected"
            notify(inviter, "case_invitation_rejected", case["id"], me, payload={"invitationId": inv["invitationId"]})
            return {"governanceReceipt": record("governance receipt", {
                "protocolVersion": 2, "caseRevision": case["revision"], "accessRevision": inv["accessRevision"],
                "role": None, "membershipStatus": None})}
        inv["status"] = "accepted"
        before = member_of(case, me["id"])
        case["members"][str(me["id"])] = {"role": inv["role"], "status": "active", "accessRevision": inv["accessRevision"],
                                          "revision": before["revision"] + 1 if before else 1}
        member_changed(case)
        for other in active(case, me["id"]):
            notify(other, "case_member_added", case["id"], me)
        notify(inviter, "case_invitation_accepted", case["id"], me, payload={"invitationId": inv["invitationId"]})
        return receipt(case, me["id"])

    def transfer_answer(self, path, params, body, me):
        x = state["transfers"].get(params["transferId"])
        case = x and state["cases"].get(x["caseId"])
        revoke = path.endswith("/revoke")
        mine = x and me["id"] == (x["fromUser"]["id"] if revoke else x["toUser"]["id"])
        if not mine or x["status"] != "pending" or body["caseId"] != x["caseId"]:
            raise Refusal(404, "not_found", "该负责人移交请求不存在或已失效")
        member = member_of(case, me["id"])
        if body["expectedAccessRevision"] != member["accessRevision"]:
            raise Refusal(409, "access_revision_conflict")
        if body["expectedRevision"] != x["revision"] or body["expectedCaseRevision"] != case["revision"]:
            raise Refusal(409, "case_revision_conflict")
        x["revision"] += 1
        if revoke:
            x["status"] = "revoked"
            notify(x["toUser"]["id"], "owner_transfer_revoked", case["id"], me, payload={"transferId": x["transferId"]})
            return receipt(case, me["id"])
        owner = member_of(case, x["fromUser"]["id"])
        if body["decision"] == "rejected":
            x["status"] = "rejected"
            notify(x["fromUser"]["id"], "owner_transfer_rejected", case["id"], me, payload={"transferId": x["transferId"]})
            return receipt(case, me["id"])
        x["status"] = "accepted"
        for m, role in ((member, "owner"), (owner, "member")):
            m.update(role=role, accessRevision=m["accessRevision"] + 1, revision=m["revision"] + 1)
        member_changed(case)
        notify(x["fromUser"]["id"], "owner_transfer_accepted", case["id"], me, payload={"transferId": x["transferId"]})
        return receipt(case, me["id"])

    def handoff_answer(self, params, body, me):
        hand = state["handoffs"].get(params["handoffId"])
        case = hand and state["cases"].get(hand["caseId"])
        if not hand or hand["to"] != me["id"] or hand["status"] != "pending" or body["caseId"] != hand["caseId"]:
            raise Refusal(404, "not_found", "该交接请求不存在或已失效")
        if body["expectedAccessRevision"] != member_of(case, me["id"])["accessRevision"]:
            raise Refusal(409, "access_revision_conflict")
        task = case["tasks"].get(hand["taskId"])
        if not task or body["expectedRevision"] != task["revision"]:
            raise Refusal(409, "task_revision_conflict")
        hand["status"] = body["decision"]
        if body["decision"] == "accepted":
            task.update(assigneeId=me["id"], assigneeName=me["name"], revision=task["revision"] + 1, remoteUpdatedAt=now())
        notify(hand["from"], "handoff_accepted" if body["decision"] == "accepted" else "handoff_rejected", case["id"], me,
               task["id"], {"handoffId": params["handoffId"]})
        return {}

    def comment_route(self, r, params, body, me):
        c = state["comments"].get(params["commentId"])
        case = c and state["cases"][c["caseId"]]
        member = case and member_of(case, me["id"])
        if not c or not member or member["status"] != "active":
            raise Refusal(404, "not_found")
        if r["method"] == "GET":
            return comment_receipt(c, case, me["id"])
        if body["expectedAccessRevision"] != member["accessRevision"]:
            raise Refusal(409, "access_revision_conflict")
        if body["expectedRevision"] != c["revision"]:
            raise Refusal(409, "comment_revision_conflict")
        if body["expectedTaskRevision"] != case["tasks"][c["taskId"]]["revision"]:
            raise Refusal(409, "task_revision_conflict")
        resolved = body["status"] == "resolved"
        c.update(revision=c["revision"] + 1, status=body["status"], updatedAt=now(),
                 resolvedBy={"id": me["id"], "publicId": me["publicId"], "name": me["name"]} if resolved else None,
                 resolvedAt=now() if resolved else None)
        for uid in active(case):
            notify(uid, "comment_status_changed", case["id"], me, c["taskId"],
                   {"commentId": c["id"], "commentRevision": c["revision"], "status": c["status"]})
        return comment_receipt(c, case, me["id"])


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ.get("FAKE_COLLAB_PORT", "0"))), Service)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
