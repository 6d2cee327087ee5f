// The collaboration service's routes as the page calls them, in one table, and the one sender
// every call goes through. The service answers at the identity service's origin, with the
// signed-in bearer token; README.md's "The collaboration service's routes" describes the same
// table for whoever writes a service. (The comment routes are called by the program itself.)
//
// Every answer is JSON of at most 256 KiB (a notification page 4 MiB), read within 15 s. A transfer that fails, stalls or is
// cut is the network's failure (tried again with the same idempotency key); a 2xx answer that is
// not a JSON object breaks the contract. Failures are classified as the outbox records them.
import { readCapped, serviceBase, sessionToken } from "./signin.js";

export const maxAnswerBytes = 256 * 1024;
export const requestTimeoutMs = 15000;
// A Retry-After longer than this is taken as this: a service cannot stop the page for good.
const maxRetryAfterMs = 3600 * 1000;

const seg = (v) => encodeURIComponent(String(v ?? ""));

// The reads of the cycle and of the case page.
export const reads = {
  // {items, nextCursor, hasMore}: the account's notifications after the cursor.
  notifications: (after, limit) => `/api/collaboration/notifications?after=${seg(after)}&limit=${seg(limit)}`,
  // {items: [caseAccess]}: the remote cases the signed-in lawyer is a member of.
  cases: () => "/api/collaboration/cases",
  // caseAccess: {caseId, alias, protocolVersion, caseRevision, accessRevision, role, membershipStatus}.
  caseAccess: (caseId) => `/api/collaboration/cases/${seg(caseId)}`,
  // {items: [RemoteCaseTaskInput], hasMore}: the remote case's tasks in the order of their ids,
  // those after the task `after` (none: from the first).
  caseTasks: (caseId, after = "") => `/api/collaboration/cases/${seg(caseId)}/tasks?limit=${taskPageLimit}` +
    (after ? `&after=${seg(after)}` : ""),
  // {items: [member]}: {userId, name, role, membershipStatus, revision}, the case's active members.
  caseMembers: (caseId) => `/api/collaboration/cases/${seg(caseId)}/members`,
  // {items: [invitation]}: {invitationId, caseId, caseAlias, role, revision, caseRevision,
  // accessRevision, invitedBy: {id, name}, expiresAt}, the invitations addressed to the lawyer.
  invitations: () => "/api/collaboration/invitations",
  // {items: [transfer]}: {transferId, caseId, caseAlias, fromUser, toUser, revision, caseRevision,
  // expiresAt}, the pending transfers of a case's ownership she asked for or is asked to take.
  ownerTransfers: () => "/api/collaboration/owner-transfers",
};

// A page of a case's tasks, and the pages read in one cycle: a case holds at most 1,000 tasks.
export const taskPageLimit = 100;
const maxTaskPages = 11;

// A case's tasks, page after page. `call(path)` makes one exchange. {ok, items, complete, reply}:
// `complete` when the service said that no more follow (not when the program's limit stopped the
// reading); `reply` the failed exchange.
export async function listCaseTasks(call, caseId) {
  const items = [];
  let after = "";
  const broken = (reply) => ({ ok: false, items, complete: false,
    reply: { ...reply, ok: false, result: "permanent_error", code: "server_contract_invalid" } });
  for (let n = 0; n < maxTaskPages; n++) {
    const reply = await call(reads.caseTasks(caseId, after));
    if (!reply.ok) return { ok: false, items, complete: false, reply };
    const page = reply.answer.items;
    if (!Array.isArray(page) || page.length > taskPageLimit || typeof reply.answer.hasMore !== "boolean") return broken(reply);
    items.push(...page);
    if (!reply.answer.hasMore) return { ok: true, items, complete: true, reply };
    const last = page[page.length - 1]?.id;
    // The next page starts after the last task of this one: a page that does not move on is the service's fault.
    if (typeof last !== "string" || !last || last <= after) return broken(reply);
    after = last;
  }
  return { ok: true, items, complete: false, reply: null };
}

// The outbox's control operations: POST to the path, the body the operation's fields named here
// (as the operation record names them, those it carries) and its idempotencyKey. A 2xx answer
// may carry `task` (RemoteCaseTaskInput) and `governanceReceipt` (protocolVersion, caseRevision,
// accessRevision, role, membershipStatus).
export const controlRoutes = {
  case_register: { path: () => "/api/collaboration/cases", fields: ["caseId", "displayLabel"] },
  member_add: { path: (op) => `/api/collaboration/cases/${seg(op.caseId)}/members`, fields: ["userId", "role"] },
  notification_read: { path: (op) => `/api/collaboration/notifications/${seg(op.notificationId)}/read`, fields: [] },
  handoff_response: {
    path: (op) => `/api/collaboration/handoffs/${seg(op.handoffId)}/respond`,
    fields: ["caseId", "decision", "expectedRevision", "expectedAccessRevision"],
  },
  task_save: {
    path: (op) => `/api/collaboration/cases/${seg(op.caseId)}/tasks/${seg(op.taskId)}`,
    fields: ["title", "description", "priority", "taskStatus", "plannedAt", "outcomePath", "assigneeId", "reviewerId",
      "expectedRevision", "expectedAccessRevision"],
    // Always sent: a new task is saved at revision 0, and the service must see that it is new.
    zero: ["expectedRevision"],
    // A save names the task's people whole: none is sent as null, which clears the one it had.
    nulls: ["assigneeId", "reviewerId"],
  },
  handoff_start: {
    path: (op) => `/api/collaboration/cases/${seg(op.caseId)}/tasks/${seg(op.taskId)}/handoffs`,
    fields: ["toUserId", "note", "expectedRevision", "expectedAccessRevision"],
  },
  invitation_create: {
    path: (op) => `/api/collaboration/cases/${seg(op.caseId)}/invitations`,
    fields: ["userId", "role", "expiresAt", "expectedRevision", "expectedAccessRevision"],
  },
  invitation_respond: {
    path: (op) => `/api/collaboration/invitations/${seg(op.invitationId)}/respond`,
    fields: ["caseId", "decision", "expectedRevision", "expectedCaseRevision", "expectedAccessRevision"],
  },
  invitation_revoke: {
    path: (op) => `/api/collaboration/invitations/${seg(op.invitationId)}/revoke`,
    fields: ["caseId", "expectedRevision", "expectedCaseRevision", "expectedAccessRevision"],
  },
  member_role_change: {
    path: (op) => `/api/collaboration/cases/${seg(op.caseId)}/members/${seg(op.userId)}/role`,
    fields: ["role", "expectedRevision", "expectedCaseRevision", "expectedAccessRevision"],
  },
  member_remove: {
    path: (op) => `/api/collaboration/cases/${seg(op.caseId)}/members/${seg(op.userId)}/remove`,
    fields: ["expectedRevision", "expectedCaseRevision", "expectedAccessRevision"],
  },
  member_leave: {
    path: (op) => `/api/collaboration/cases/${seg(op.caseId)}/leave`,
    fields: ["expectedRevision", "expectedCaseRevision", "expectedAccessRevision"],
  },
  owner_transfer_create: {
    path: (op) => `/api/collaboration/cases/${seg(op.caseId)}/owner-transfers`,
    fields: ["toUserId", "expiresAt", "expectedRevision", "expectedAccessRevision"],
  },
  owner_transfer_respond: {
    path: (op) => `/api/collaboration/owner-transfers/${seg(op.transferId)}/respond`,
    fields: ["caseId", "decision", "expectedRevision", "expectedCaseRevision", "expectedAccessRevision"],
  },
  owner_transfer_revoke: {
    path: (op) => `/api/collaboration/owner-transfers/${seg(op.transferId)}/revoke`,
    fields: ["caseId", "expectedRevision", "expectedCaseRevision", "expectedAccessRevision"],
  },
  // A member paused or resumed the case's sync on her machine: the service tells the others.
  case_sync_pause: { path: (op) => `/api/collaboration/cases/${seg(op.caseId)}/sync/pause`, fields: ["expectedAccessRevision"] },
  case_sync_resume: { path: (op) => `/api/collaboration/cases/${seg(op.caseId)}/sync/resume`, fields: ["expectedAccessRevision"] },
};

// The control operation a case paused by its lawyer still sends: the word of her pause.
export const sentWhilePaused = new Set(["case_sync_pause"]);

// A remote task's status change from the task sync outbox (a CaseTaskSyncOperation): answered
// with `task`, the server's task after it; a 409 may carry the server's current `task`.
export const taskStatusRoute = {
  path: (op) => `/api/collaboration/cases/${seg(op.remoteCaseId)}/tasks/${seg(op.remoteTaskId)}/status`,
  body: (op) => {
    const body = { status: op.targetStatus, expectedRevision: op.expectedRevision ?? 0 };
    if ((op.protocolVersion ?? 0) >= 2) body.expectedAccessRevision = op.expectedAccessRevision ?? 0;
    body.idempotencyKey = op.idempotencyKey;
    return body;
  },
};

// The operation's fields the route names, those it carries (the program leaves out an empty text
// or a 0); a field the route says is always sent goes as 0 (or null, as the route says) when
// the operation left it out.
export function controlBody(op) {
  const route = controlRoutes[op?.kind];
  const body = {};
  for (const field of route ? route.fields : []) {
    const v = op[field];
    if (route.zero?.includes(field)) body[field] = Number.isSafeInteger(v) ? v : 0;
    else if (route.nulls?.includes(field)) body[field] = Number.isSafeInteger(v) && v > 0 ? v : null;
    else if (v !== undefined && v !== null && v !== "" && v !== 0) body[field] = v;
  }
  body.idempotencyKey = op.idempotencyKey;
  return body;
}

// The service's codes that mean the frozen access no longer holds.
const revalidationCodes = new Set(["client_upgrade_required", "access_revision_required", "access_revision_conflict",
  "access_revalidation_required", "case_revision_conflict"]);

// An answer's status and code as the outbox records them.
export function failureOf(status, code) {
  if (code === "access_ended") return "permanent_error";
  if (status === 401) return "auth_required";
  if (status === 426 || status === 428 || revalidationCodes.has(code)) return "access_revalidation_required";
  if (status === 409) return "conflict";
  if (status === 408 || status === 429) return "retry_wait";
  if (status >= 400 && status < 500) return "permanent_error";
  return "retry_wait";
}

// The code stored for an answer without one of the service's own.
function statusCode(status) {
  if (status === 401) return "auth_required";
  if (status === 403) return "permission_denied";
  if (status === 404) return "not_found";
  if (status === 409) return "conflict";
  if (status === 408) return "request_timeout";
  if (status === 429) return "rate_limited";
  if (status >= 500) return "server_unavailable";
  return "server_contract_invalid";
}

// Retry-After as milliseconds from now (seconds or an HTTP date); 0 without one.
export function retryAfterMs(value, now = Date.now()) {
  const text = String(value ?? "").trim();
  if (!text) return 0;
  const ms = /^\d{1,10}$/.test(text) ? Number(text) * 1000 : Date.parse(text) - now;
  return Number.isFinite(ms) && ms > 0 ? Math.min(ms, maxRetryAfterMs) : 0;
}

// The service's own reason for a refusal, in the lawyer's language: shown as it is, or not at all.
function serviceReason(v) {
  if (typeof v !== "string") return "";
  const text = v.trim();
  return text && [...text].length <= 200 && /[\u4e00-\u9fff]/.test(text) && !/[\u0000-\u001f\u007f]/.test(text) ? text : "";
}

const safeCode = (v) => (typeof v === "string" && /^[a-z][a-z0-9_]{0,79}$/.test(v) ? v : "");

// One exchange with the service. Resolves to {ok: true, status, answer} for a 2xx JSON object,
// else {ok: false, status, result, code, retryAfterMs, answer}: result is what the outbox records
// (retry_wait for the network and a stalled or cut answer), answer the error body when it was
// JSON. Without a sign-in nothing is sent: {ok: false, result: "auth_required", status: 0}.
export async function serviceCall(method, path, body, cap = maxAnswerBytes) {
  const token = sessionToken();
  if (!token) return { ok: false, status: 0, result: "auth_required", code: "signed_out", retryAfterMs: 0, answer: null };
  let reply;
  let text;
  try {
    const signal = AbortSignal.timeout(requestTimeoutMs);
    const headers = { Authorization: `Bearer ${token}`, Accept: "application/json" };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    reply = await fetch(serviceBase() + path, { method, headers, credentials: "omit", signal,
      body: body === undefined ? undefined : JSON.stringify(body) });
    text = await readCapped(reply, cap + 1);
  } catch (err) {
    const timedOut = err?.name === "TimeoutError" || err?.name === "AbortError";
    return { ok: false, status: reply?.status ?? 0, result: "retry_wait", code: timedOut ? "request_timeout" : "network_error",
      retryAfterMs: 0, answer: null, token };
  }
  let answer = null;
  if (new TextEncoder().encode(text).length <= cap) {
    try {
      answer = JSON.parse(text);
    } catch {
      answer = null;
    }
  }
  const object = answer && typeof answer === "object" && !Array.isArray(answer) ? answer : null;
  const wait = retryAfterMs(reply.headers.get("Retry-After"));
  if (reply.ok) {
    if (!object) return { ok: false, status: reply.status, result: "permanent_error", code: "server_contract_invalid", retryAfterMs: 0, answer: null, token };
    return { ok: true, status: reply.status, answer: object, token };
  }
  const code = safeCode(object?.code) || statusCode(reply.status);
  return { ok: false, status: reply.status, result: failureOf(reply.status, code), code, retryAfterMs: wait, answer: object,
    message: serviceReason(object?.message), token };
}

// When a failed operation is tried again: 5 s doubling with each attempt up to 300 s, or later
// when the service said so.
export function nextAttemptAt(attempts, waitMs = 0, now = Date.now()) {
  const n = Math.min(Math.max(1, Number(attempts) || 1) + 1, 6);
  const backoff = Math.min(300, Math.max(5, 5 * 2 ** n)) * 1000;
  return new Date(now + Math.max(backoff, waitMs)).toISOString();
}
