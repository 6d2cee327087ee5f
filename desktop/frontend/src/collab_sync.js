// The collaboration cycle: the program keeps what must not be lost (bindings, the notification
// cursor, the outboxes) and decides what may be stored; this page talks to the service
// (collab_routes.js) and reports each answer to the program.
//
// While the lawyer is signed in the cycle runs at once, every 20 s and soon after the lawyer
// queued something (nudgeCollaboration). Once after the sign-in it hands operations that waited
// for one back to the queue. Each cycle then pulls the notification pages; sends every ready
// operation of every bound case, oldest first across the case's control operations, its tasks'
// status changes and its comments, stopping a case at the first operation that waits for its
// retry so that nothing overtakes what was done before it; reads each bound case's access and
// tasks from the service and hands them to the program; settles task conflicts that are none;
// and records the cycle's outcome as the account's sync health. A 401 on any route ends the
// sign-in (the program then shows the sign-in form); a Retry-After holds every call until then.
import * as api from "./api.js";
import { nudgeEvent } from "./collab_nudge.js";
import { controlBody, controlRoutes, listCaseTasks, nextAttemptAt, reads, sentWhilePaused, serviceCall, taskStatusRoute }
  from "./collab_routes.js";
import { noticeText, notificationKinds, ownUserId, setCommentCounts } from "./collab_words.js";
import { commentsOpen } from "./comments.js";
import { plain } from "./dom.js";
import { programReason, t } from "./labels.js";
import { showInfo } from "./notices.js";
import { sessionToken } from "./signin.js";

export const cycleMs = 20000;
const pageLimit = 100;
const maxPageItems = 200;
const maxPageBytes = 4 * 1024 * 1024;
const maxPagesPerCycle = 20;
// Sends of one case in one cycle; the rest wait for the next.
const maxSendsPerCase = 100;
const nudgeDelayMs = 300;
const terminalControl = new Set(["permanent_error", "conflict"]);
const terminalTask = new Set(["permanent_error", "conflict"]);
const terminalComment = new Set(["succeeded", "discarded", "permanent_error", "conflict", "redaction_blocked", "access_ended"]);
const governanceKinds = new Set(["invitation_create", "invitation_respond", "invitation_revoke", "member_role_change",
  "member_remove", "member_leave", "owner_transfer_create", "owner_transfer_respond", "owner_transfer_revoke"]);
const listOf = (v, key) => {
  const list = key ? v?.[key] : v;
  return Array.isArray(list) ? list : [];
};
const count = (v) => (Number.isSafeInteger(v) && v > 0 ? v : 0);

// The remote cases whose invitation the lawyer accepted in this run: only then may a case whose
// access ended be opened again.
export const acceptedInvitations = new Set();

function missingMethod(err) {
  return String(err?.raw ?? "").startsWith("bridge: unknown method ");
}

// A notice's own fields (README.md); any other the service sends is named to the program, which
// sets that notice aside.
const noticeFields = new Set(["id", "deliverySeq", "kind", "caseId", "taskId", "actor", "payload", "createdAt", "readAt"]);
const actorFields = new Set(["id", "name", "email"]);

// A service item as the program stores it: the actor becomes its id and its name (else e-mail).
function notificationRecord(item) {
  const actor = item?.actor && typeof item.actor === "object" ? item.actor : {};
  const actorName = typeof actor.name === "string" && actor.name ? actor.name : typeof actor.email === "string" ? actor.email : "";
  const unexpected = [...Object.keys(item ?? {}).filter((k) => !noticeFields.has(k)),
    ...Object.keys(actor).filter((k) => !actorFields.has(k)).map((k) => `actor_${k}`)].slice(0, 10);
  const record = {
    id: item?.id, deliverySeq: item?.deliverySeq, kind: item?.kind, caseId: item?.caseId ?? "", taskId: item?.taskId ?? "",
    actorId: Number.isInteger(actor.id) ? actor.id : 0, actorName,
    payload: item?.payload && typeof item.payload === "object" ? item.payload : {},
    createdAt: item?.createdAt ?? "", readAt: typeof item?.readAt === "string" ? item.readAt : "",
  };
  if (unexpected.length) record.unexpected = unexpected;
  return record;
}

// The service's remote task as the program takes it (RemoteCaseTaskInput, every key present).
export function remoteTaskInput(task) {
  const s = (v) => (typeof v === "string" ? v : "");
  const n = (v) => (Number.isSafeInteger(v) ? v : 0);
  return {
    id: s(task?.id), title: s(task?.title), description: s(task?.description), status: s(task?.status),
    priority: s(task?.priority), plannedAt: s(task?.plannedAt), outcomePath: s(task?.outcomePath),
    assigneeName: s(task?.assigneeName), reviewerName: s(task?.reviewerName), creatorId: n(task?.creatorId),
    assigneeId: n(task?.assigneeId), reviewerId: n(task?.reviewerId), revision: n(task?.revision),
    remoteUpdatedAt: s(task?.remoteUpdatedAt),
  };
}

// The remote task's values as a conflict records them (CaseTaskSyncValue).
export function remoteSyncValue(task) {
  const r = remoteTaskInput(task);
  return { status: r.status, title: r.title, priority: r.priority, plannedAt: r.plannedAt, assigneeName: r.assigneeName,
    reviewerName: r.reviewerName, creatorId: r.creatorId, assigneeId: r.assigneeId, reviewerId: r.reviewerId,
    revision: r.revision, updatedAt: r.remoteUpdatedAt };
}

// The remote case's access as the program applies it, or null when the answer is not one.
function accessSnapshot(a) {
  const ok = a && a.protocolVersion === 2 && count(a.caseRevision) && count(a.accessRevision) &&
    ["owner", "member", "reviewer"].includes(a.role) && a.membershipStatus === "active";
  if (!ok) return null;
  const snapshot = { protocolVersion: 2, caseRevision: a.caseRevision, accessRevision: a.accessRevision, role: a.role,
    membershipStatus: "active" };
  // The case's name at the service (a governance receipt carries none).
  if (typeof a.alias === "string" && a.alias.trim()) snapshot.alias = a.alias.trim();
  return snapshot;
}

// A bound case as the lawyer names it: the service's name, else her own.
const caseName = (b) => plain(b?.remoteAlias || b?.projectLabel || "") || t("collabInvitationNoAlias");

export function accessRequest(binding, snapshot) {
  return { remoteCaseId: binding.remoteCaseId, workspaceRoot: binding.workspaceRoot, localCaseId: binding.localCaseId,
    expectedAccessRevision: binding.accessRevision ?? 0, ...snapshot };
}

// What the lawyer reads when an exchange failed, stored with the operation.
function failureText(code, message = "") {
  if (message) return t("collabFailureSaid", message);
  const key = `collabFailure_${code}`;
  const text = t(key);
  return text === key ? t("collabFailure_other") : text;
}

export class CollaborationSync {
  constructor(intervalMs = cycleMs) {
    this.intervalMs = intervalMs;
    this.timer = 0;
    this.nudged = 0;
    this.run = 0;        // a new run after every sign-in; an older cycle stops at its next step
    this.busy = false;
    this.again = false;
    this.missing = new Set();
    this.holdUntil = 0;  // no call to the service before this (its Retry-After)
    this.kinds = null;
    window.addEventListener(nudgeEvent, () => this.nudge());
  }

  start() {
    this.stop();
    const run = ++this.run;
    this.holdUntil = 0;
    this.optional("ResumeCollaborationSyncAfterLogin").finally(() => {
      if (run !== this.run) return;
      this.cycle();
      this.timer = setInterval(() => this.cycle(), this.intervalMs);
    });
  }

  stop() {
    this.run++;
    clearInterval(this.timer);
    clearTimeout(this.nudged);
    this.timer = 0;
  }

  nudge() {
    if (!this.timer) return;
    clearTimeout(this.nudged);
    this.nudged = setTimeout(() => this.cycle(), nudgeDelayMs);
  }

  // The method's answer; null when this build lacks it or it failed (logged, tried next cycle).
  async optional(method, ...args) {
    if (this.missing.has(method)) return null;
    try {
      return await api.call(method, ...args);
    } catch (err) {
      if (missingMethod(err)) this.missing.add(method);
      else console.warn(`collaboration ${method}:`, err.raw ?? err.message);
      return null;
    }
  }

  // One exchange, unless the service asked to wait; a 401 ends the sign-in.
  async call(outcome, method, path, body, cap) {
    if (Date.now() < this.holdUntil) {
      outcome.held = true;
      return { ok: false, status: 0, result: "retry_wait", code: "rate_limited", retryAfterMs: this.holdUntil - Date.now(), answer: null };
    }
    const answer = await serviceCall(method, path, body, cap);
    if (answer.retryAfterMs) {
      this.holdUntil = Math.max(this.holdUntil, Date.now() + answer.retryAfterMs);
      outcome.held = true;
    }
    if (!answer.ok && answer.status === 401) {
      outcome.signedOut = true;
      // The program ends the sign-in only while this is still its token.
      this.optional("ReportCollaborationUnauthorized", answer.token || sessionToken());
    } else if (!answer.ok && answer.code === "network_error") {
      outcome.offline = true;
    } else if (!answer.ok && answer.result === "retry_wait") {
      outcome.retry = true;
    }
    return answer;
  }

  async cycle() {
    if (this.busy) {
      this.again = true;
      return;
    }
    this.busy = true;
    try {
      do {
        this.again = false;
        await this.once(this.run);
      } while (this.again && this.timer);
    } finally {
      this.busy = false;
    }
  }

  async once(run) {
    const live = () => run === this.run;
    const outcome = { signedOut: false, offline: false, retry: false, held: false, failed: false, permanent: false,
      comments: { retry: 0, auth: 0, conflict: 0, permanent: 0 }, arrived: [], commentsWaiting: new Map(), caseFaults: [],
      feedRefused: "", feedUnreadable: false };
    if (!sessionToken()) {
      await this.optional("UpdateCollaborationSyncHealth", { status: "auth_required", lastError: t("collabSync_auth_required"), succeeded: false });
      return;
    }
    await this.optional("UpdateCollaborationSyncHealth", { status: "syncing", lastError: "", succeeded: false });
    try {
      for (let n = 0; n < maxPagesPerCycle && live() && !outcome.signedOut; n++) {
        if (!(await this.pullPage(run, outcome))) break;
      }
      const listed = live() && !outcome.signedOut ? await this.optional("ListCollaborationCaseBindings") : null;
      const bindings = listOf(listed, "bindings").filter((b) => b && !b.unavailable);
      if (live() && !outcome.signedOut) await this.sendAccountOperations(outcome);
      for (const b of bindings) {
        if (!live() || outcome.signedOut) break;
        if (!b.paused) await this.sendCase(b, outcome);
        else if (b.pauseReason === "user_paused") await this.sendCase(b, outcome, true);
      }
      for (const b of bindings) {
        if (!live() || outcome.signedOut) break;
        await this.pullCase(b, outcome);
      }
      if (live() && !outcome.signedOut) await this.settleConflicts();
    } catch (err) {
      outcome.failed = true;
      console.warn("collaboration cycle:", err?.raw ?? err?.message);
    }
    if (!live()) return;
    const snapshot = await this.recordHealth(outcome);
    this.announce(outcome.arrived, ownUserId(snapshot?.accountScope));
  }

  // One page under one lease; true when the service has more. A lease not used goes back.
  async pullPage(run, outcome) {
    const lease = await this.optional("BeginCollaborationNotificationPoll");
    if (!lease || typeof lease.leaseId !== "string") return false;
    let persisted = false;
    try {
      const reply = await this.call(outcome, "GET", reads.notifications(lease.afterCursor, pageLimit), undefined, maxPageBytes);
      // A feed page that cannot be read is the service's fault and nothing the lawyer must do:
      // the same page is asked for again next cycle.
      if (!reply.ok) {
        if (reply.result === "permanent_error") outcome.feedUnreadable = true;
        return false;
      }
      const page = reply.answer;
      if (!Array.isArray(page.items) || page.items.length > maxPageItems || !Number.isSafeInteger(page.nextCursor)) {
        outcome.feedUnreadable = true;
        return false;
      }
      if (run !== this.run) return false;
      // A new numbering of her notices (a new service at the same address, a restored backup): the
      // program starts again from its first notice, none lost to the old cursor.
      const feedId = typeof page.feedId === "string" ? page.feedId : "";
      const renumbered = feedId && lease.feedId && feedId !== lease.feedId;
      if (renumbered || (!page.items.length && page.nextCursor < lease.afterCursor)) {
        await api.call("RestartCollaborationNotificationFeed", { leaseId: lease.leaseId, feedId,
          nextCursor: Math.max(0, page.nextCursor) });
        persisted = true;
        return true;
      }
      if (page.items.length === 0) return false;
      const records = page.items.map(notificationRecord);
      try {
        await api.call("PersistCollaborationNotificationPage", {
          leaseId: lease.leaseId, previousCursor: lease.afterCursor, nextCursor: page.nextCursor, notifications: records,
          feedId });
        persisted = true;
      } catch (err) {
        // The program refused the page as a whole (its numbers run with a gap): the service's fault.
        outcome.feedRefused = err.message;
        return false;
      }
      outcome.arrived.push(...records);
      return page.hasMore === true;
    } finally {
      if (!persisted) api.call("DiscardCollaborationNotificationPoll", lease.leaseId).catch(() => {});
    }
  }

  // Operations of no bound case (a notification read, an answer to an invitation), oldest first.
  async sendAccountOperations(outcome) {
    const ready = listOf(await this.optional("ListCollaborationControlOperations"));
    for (const op of ready) {
      if (outcome.signedOut) return;
      if (op?.caseId && op.kind !== "invitation_respond") continue;
      await this.sendControl(op, outcome);
    }
  }

  // Every ready operation of one case, oldest first across its three queues; the first one that
  // waits for its retry (or a sign-in) holds the later ones back.
  // A case its lawyer paused sends only the word of her pause (`pausedWord`).
  async sendCase(binding, outcome, pausedWord = false) {
    for (let sent = 0; sent < maxSendsPerCase && !outcome.signedOut; sent++) {
      const next = await this.nextOfCase(binding, outcome, pausedWord);
      if (!next) return;
      let done;
      if (next.queue === "control") done = await this.sendControl(next.op, outcome);
      else if (next.queue === "task") done = await this.sendTaskStatus(binding, next, outcome);
      else done = await this.sendComment(binding, outcome);
      if (!done) return;  // this case's later operations wait for it
    }
  }

  async nextOfCase(binding, outcome, pausedWord = false) {
    const now = Date.now();
    const items = [];
    const control = await this.optional("ListCollaborationCaseControlOperations", { caseId: binding.remoteCaseId });
    for (const op of listOf(control)) {
      if (op?.kind === "invitation_respond" || terminalControl.has(op?.state)) continue;
      if (pausedWord && !sentWhilePaused.has(op?.kind)) continue;
      items.push({ queue: "control", op, createdAt: op.createdAt, state: op.state, nextAttemptAt: op.nextAttemptAt });
    }
    const tasks = pausedWord ? null : await this.optional("GetCaseTasks", binding.workspaceRoot);
    // A task's moves leave after its share or edit has been taken: until then (the share frozen
    // for the lawyer too) they wait with it and hold back nothing else of the case.
    const saving = new Set(listOf(control).filter((op) => op?.kind === "task_save").map((op) => op.taskId));
    for (const task of listOf(tasks, "tasks")) {
      const ops = listOf(task?.syncOperations);
      if (task?.source !== "remote" || saving.has(task.remoteTaskId)) continue;
      // Behind a head frozen for good (or a recorded conflict) a task's operations wait for the
      // lawyer; they hold back nothing else of the case.
      if (!ops.length || task.syncConflict || terminalTask.has(ops[0]?.state)) continue;
      const op = ops[0];
      items.push({ queue: "task", op, task, createdAt: op.createdAt, state: op.state, nextAttemptAt: op.nextAttemptAt });
    }
    if (!pausedWord && commentsOpen(binding)) {
      const comments = await this.optional("GetCollaborationComments", {
        workspaceRoot: binding.workspaceRoot, remoteCaseId: binding.remoteCaseId, expectedAccessRevision: binding.accessRevision });
      const ops = listOf(comments, "operations");
      outcome.commentsWaiting.set(binding.remoteCaseId, ops.filter((op) => !terminalComment.has(op?.state)).length);
      for (const op of ops) {
        if (terminalComment.has(op?.state)) {
          if (op?.state === "conflict") outcome.comments.conflict++;
          else if (["permanent_error", "redaction_blocked", "access_ended"].includes(op?.state)) outcome.comments.permanent++;
          continue;
        }
        items.push({ queue: "comment", op, createdAt: op.createdAt, state: op.state, nextAttemptAt: op.nextAttemptAt });
      }
    }
    items.sort((a, b) => String(a.createdAt ?? "").localeCompare(String(b.createdAt ?? "")));
    const first = items[0];
    if (!first) return null;
    const due = !first.nextAttemptAt || Date.parse(first.nextAttemptAt) <= now;
    if (first.state === "auth_required" || (first.state === "retry_wait" && !due)) {
      const tally = first.state === "auth_required" ? "auth" : "retry";
      if (first.queue === "comment") outcome.comments[tally]++;
      else outcome[tally === "auth" ? "waitingAuth" : "waitingRetry"] = true;
      return null;
    }
    return first;
  }

  // Begin, send only when the program handed it out in flight, resolve with the answer; whether
  // the case's later operations may go on (this one settled, or frozen for good).
  async sendControl(op, outcome) {
    let begun;
    try {
      begun = await api.call("BeginCollaborationControlOperation", op.operationId);
    } catch (err) {
      console.warn("collaboration begin:", err.raw ?? err.message);
      return false;
    }
    if (begun?.state !== "in_flight") return true;
    const route = controlRoutes[begun.kind];
    const resolve = (fields) => api.call("ResolveCollaborationControlOperation", { operationId: begun.operationId, ...fields });
    if (!route) {
      await resolve({ result: "permanent_error", errorCode: "unsupported_operation", errorMessage: failureText("unsupported_operation") });
      return true;
    }
    const reply = await this.call(outcome, "POST", route.path(begun), controlBody(begun));
    try {
      if (reply.ok) {
        const done = { result: "succeeded" };
        if (begun.kind === "task_save" && reply.answer.task) done.remoteTask = remoteTaskInput(reply.answer.task);
        if (governanceKinds.has(begun.kind) && reply.answer.governanceReceipt) done.governanceReceipt = reply.answer.governanceReceipt;
        await resolve(done);
        if (begun.kind === "case_register") await this.registered(begun, reply.answer.governanceReceipt);
        return true;
      }
      if (reply.result === "permanent_error" || reply.result === "access_revalidation_required") outcome.permanent = true;
      await resolve({ result: reply.result, errorCode: reply.code, errorMessage: failureText(reply.code, reply.message),
        nextAttemptAt: reply.result === "retry_wait" ? nextAttemptAt(begun.attempts, reply.retryAfterMs) : "" });
      return reply.result !== "retry_wait" && reply.result !== "auth_required";
    } catch (err) {
      // The program refused what the service confirmed (a confirmation that does not match): the
      // operation stays in flight and is sent again, with its key, in a later cycle.
      outcome.failed = true;
      console.warn("collaboration resolve:", err.raw ?? err.message);
      return false;
    }
  }

  // The registered case's access, as the service confirmed it, makes its binding a verified one.
  async registered(op, receipt) {
    const snapshot = accessSnapshot(receipt);
    if (!snapshot) return;
    const listed = await this.optional("ListCollaborationCaseBindings");
    const binding = listOf(listed, "bindings").find((b) => b?.remoteCaseId === op.caseId);
    if (binding) await this.optional("UpdateCollaborationCaseAccess", accessRequest(binding, snapshot));
  }

  async sendTaskStatus(binding, next, outcome) {
    const root = binding.workspaceRoot;
    const taskId = next.op.remoteTaskId;
    let begun;
    try {
      begun = await api.call("BeginCollaborationSyncOperation", { workspaceRoot: root, taskId, operationId: next.op.operationId });
    } catch (err) {
      console.warn("collaboration task begin:", err.raw ?? err.message);
      return false;
    }
    if (begun?.state !== "in_flight") return true;
    const reply = await this.call(outcome, "POST", taskStatusRoute.path(begun), taskStatusRoute.body(begun));
    const base = { workspaceRoot: root, taskId, operationId: begun.operationId };
    const remoteFields = (task) => {
      const r = remoteTaskInput(task);
      return { remoteRevision: r.revision, remoteStatus: r.status, remoteTitle: r.title, remotePriority: r.priority,
        remotePlannedAt: r.plannedAt, remoteAssigneeName: r.assigneeName, remoteReviewerName: r.reviewerName,
        remoteCreatorId: r.creatorId, remoteAssigneeId: r.assigneeId, remoteReviewerId: r.reviewerId,
        remoteUpdatedAt: r.remoteUpdatedAt };
    };
    try {
      if (reply.ok && reply.answer.task) {
        await api.call("ResolveCollaborationSyncOperation", { ...base, result: "succeeded", ...remoteFields(reply.answer.task) });
        return true;
      }
      if (!reply.ok && reply.result === "conflict") {
        const current = reply.answer?.task ?? (await this.remoteTask(binding, taskId, outcome));
        if (current) {
          await api.call("ResolveCollaborationSyncOperation", { ...base, result: "conflict", errorCode: reply.code,
            errorMessage: failureText(reply.code), ...remoteFields(current) });
          return true;
        }
      }
      const result = reply.ok ? "permanent_error" : reply.result;
      const code = reply.ok ? "server_contract_invalid" : reply.code;
      if (result === "permanent_error" || result === "access_revalidation_required") outcome.permanent = true;
      await api.call("ResolveCollaborationSyncOperation", { ...base, result: result === "conflict" ? "retry_wait" : result,
        errorCode: code, errorMessage: failureText(code, reply.ok ? "" : reply.message),
        nextAttemptAt: result === "retry_wait" || result === "conflict" ? nextAttemptAt(begun.attempts, reply.retryAfterMs) : "" });
      return !["retry_wait", "conflict", "auth_required"].includes(result);
    } catch (err) {
      outcome.failed = true;
      console.warn("collaboration task resolve:", err.raw ?? err.message);
      return false;
    }
  }

  // The program sends the case's next comment itself; its outcome is in the case's comment store,
  // which the next look at the case reads (a retry then holds the case).
  async sendComment(binding, outcome) {
    try {
      return (await api.call("ProcessNextCollaborationCommentOperation", { remoteCaseId: binding.remoteCaseId })) === true;
    } catch (err) {
      outcome.failed = true;
      console.warn("collaboration comments:", err.raw ?? err.message);
      return false;
    }
  }

  async remoteTask(binding, taskId, outcome) {
    const listed = await listCaseTasks((path) => this.call(outcome, "GET", path), binding.remoteCaseId);
    return listed.items.find((x) => x?.id === taskId) ?? null;
  }

  // The remote case's access as the service holds it now, then its tasks, every page of them.
  async pullCase(binding, outcome) {
    if (binding.paused && binding.pauseReason === "user_paused") return;
    const reply = await this.call(outcome, "GET", reads.caseAccess(binding.remoteCaseId));
    if (!reply.ok) {
      const ended = reply.answer?.code === "access_ended" && (reply.status === 403 || reply.status === 404);
      const revision = reply.answer?.accessRevision;
      if (ended && Number.isSafeInteger(revision) && revision > (binding.accessRevision ?? 0)) {
        await this.optional("EndCollaborationCaseAccess", {
          remoteCaseId: binding.remoteCaseId, workspaceRoot: binding.workspaceRoot, localCaseId: binding.localCaseId,
          expectedAccessRevision: binding.accessRevision ?? 0, accessRevision: revision,
          membershipStatus: reply.answer.membershipStatus === "left" ? "left" : "removed" });
      } else if (ended && binding.pauseReason === "access_ended") {
        // Her access ended before: the case page says so; nothing waits on the service.
      } else if (reply.result === "permanent_error") {
        outcome.caseFaults.push(t("collabHealthCaseUnreadable", caseName(binding), failureText(reply.code, reply.message)));
      }
      return;
    }
    const snapshot = accessSnapshot(reply.answer);
    if (!snapshot) {
      outcome.caseFaults.push(t("collabHealthCaseUnreadable", caseName(binding), failureText("server_contract_invalid")));
      return;
    }
    const same = binding.protocolVersion === 2 && binding.caseRevision === snapshot.caseRevision &&
      binding.accessRevision === snapshot.accessRevision && binding.role === snapshot.role &&
      binding.membershipStatus === "active" && (!snapshot.alias || snapshot.alias === binding.remoteAlias);
    let current = binding;
    if (binding.pauseReason === "access_ended") {
      // Only an invitation the lawyer accepted opens an ended case again.
      if (!acceptedInvitations.has(binding.remoteCaseId) || snapshot.accessRevision <= (binding.accessRevision ?? 0)) return;
      current = (await this.optional("RevalidateCollaborationCaseAccessAfterInvitation", accessRequest(binding, snapshot))) ?? binding;
    } else if (!same || binding.pauseReason === "revalidation_required") {
      current = (await this.optional("UpdateCollaborationCaseAccess", accessRequest(binding, snapshot))) ?? binding;
    }
    if (current.paused) return;
    const listed = await listCaseTasks((path) => this.call(outcome, "GET", path), binding.remoteCaseId);
    if (!listed.ok) {
      // What was read stays unread until the whole list can be: nothing is taken from half of it
      // as deleted, and the line says that the case's tasks could not be read.
      const r = listed.reply;
      if (r?.result !== "auth_required") {
        outcome.caseFaults.push(t(r?.result === "retry_wait" ? "collabHealthTasksRetry" : "collabHealthTasksUnreadable",
          caseName(binding), failureText(r?.code, r?.message)));
        if (r?.result === "retry_wait") outcome.retry = true;
      }
      return;
    }
    let answer;
    try {
      answer = await api.call("ImportRemoteCaseTasks", { workspaceRoot: binding.workspaceRoot, remoteCaseId: binding.remoteCaseId,
        tasks: listed.items.map(remoteTaskInput), complete: listed.complete });
    } catch (err) {
      outcome.failed = true;
      console.warn("collaboration import:", err.raw ?? err.message);
      return;
    }
    if (!listed.complete || count(answer?.overLimit)) outcome.caseFaults.push(t("collabHealthTasksOverLimit", caseName(binding)));
    const refused = listOf(answer, "refused");
    if (refused.length) {
      outcome.caseFaults.push(t("collabHealthTasksRefused", caseName(binding), refused.length, plain(refused[0]?.reason ?? "")));
    }
    for (const d of listOf(answer, "detached")) showInfo(t("collabTaskDeletedAtService", plain(d?.title ?? ""), caseName(binding)));
  }

  // A recorded conflict whose two sides already agree on what the lawyer changes (status, title,
  // priority, plan) needs no decision: the server's fields are taken.
  async settleConflicts() {
    const listed = await this.optional("ListCollaborationSyncConflicts");
    for (const c of listOf(listed, "conflicts")) {
      const a = c?.local ?? {}, b = c?.remote ?? {};
      const agree = ["status", "title", "priority", "plannedAt"].every((k) => (a[k] ?? "") === (b[k] ?? ""));
      if (!agree) continue;
      await this.optional("AdoptRemoteCollaborationFields", { workspaceRoot: c.workspaceRoot, expectedRevision: c.domainRevision,
        remoteCaseId: c.remoteCaseId, taskId: c.taskId, operationId: c.operationId });
    }
  }

  // The cycle's outcome as the account's sync health: the first that holds of signed out,
  // conflicts, refused for good (operations, notices set aside, a service that broke the
  // contract), waiting for a retry (offline, the service busy), operations still waiting; else
  // synced. The last error names the first fault the counts do not say, in the lawyer's words.
  async recordHealth(outcome) {
    const s = await this.optional("GetCollaborationSyncSnapshot");
    const c = outcome.comments;
    // The comments still to send after this cycle's sends, not those it sent.
    const waiting = [...outcome.commentsWaiting.values()].reduce((a, b) => a + b, 0);
    const fault = outcome.feedRefused ? t("collabHealthFeedRefused", programReason(outcome.feedRefused))
      : outcome.caseFaults[0] || (outcome.offline ? t("collabHealthOffline") : outcome.feedUnreadable
        ? t("collabHealthFeedUnreadable") : outcome.held ? t("collabHealthHeld") : "");
    const refused = count(s?.permanentErrorCount) || c.permanent || outcome.permanent || count(s?.setAsideNotificationCount) ||
      outcome.feedRefused || (outcome.caseFaults.length && !outcome.retry && !outcome.offline);
    const retrying = outcome.offline || outcome.feedUnreadable || outcome.held || outcome.retry || outcome.waitingRetry ||
      outcome.failed || !s || count(s?.retryWaitCount) || c.retry || outcome.caseFaults.length;
    let status = "synced", lastError = "";
    if (outcome.signedOut || count(s?.authRequiredCount) || c.auth || outcome.waitingAuth) {
      status = "auth_required";
      lastError = t("collabSync_auth_required");
    } else if (count(s?.conflictCount) || c.conflict) {
      status = "conflict";
      lastError = fault || t("collabSync_conflict");
    } else if (refused) {
      status = "permanent_error";
      lastError = fault || t("collabHealthPermanent");
    } else if (retrying) {
      status = "retry_wait";
      lastError = fault || t("collabHealthRetry");
    } else if (count(s?.pendingOperationCount) || waiting) {
      status = "pending";
      lastError = t("collabHealthPending");
    }
    setCommentCounts(waiting, c.permanent);
    await this.optional("UpdateCollaborationSyncHealth", { status, lastError, succeeded: status === "synced" });
    return s;
  }

  // One line per notification that arrived in this cycle; her own doings (a comment she wrote,
  // here or on her other machine) come as notices too and are not announced to her.
  async announce(arrived, me) {
    const others = arrived.filter((n) => !(me && n?.actorId === me));
    if (!others.length) return;
    const kinds = await this.kindTexts();
    const listed = await this.optional("ListCollaborationCaseBindings");
    const cases = new Map(listOf(listed, "bindings").map((b) => [b?.remoteCaseId, b]));
    for (const n of others.slice(0, 5)) showInfo(noticeText(n, kinds, cases));
    if (others.length > 5) showInfo(t("collabMoreNotices", others.length - 5));
  }

  async kindTexts() {
    if (!this.kinds) this.kinds = notificationKinds();
    return this.kinds;
  }
}

