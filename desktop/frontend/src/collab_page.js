// The account's collaboration page: the inbox (a notice not shown before carries "新" and is
// recorded as shown), the invitations addressed to the lawyer, the outbox with "放弃" for an
// operation frozen for good, every case's open tasks, and the sync health in the lawyer's words
// with what was dropped at the stores' caps.
import * as api from "./api.js";
import { reads, serviceCall } from "./collab_routes.js";
import { noticeText, notificationKinds, syncSummary } from "./collab_words.js";
import { dialog } from "./dialog.js";
import { clear, h, plain } from "./dom.js";
import { labelOf, programReason, t } from "./labels.js";
import { attempt } from "./notices.js";
import { localTime } from "./timeline.js";

function missingMethod(err) {
  return String(err?.raw ?? "").startsWith("bridge: unknown method ");
}

// Operations the program lets the lawyer discard: nothing will ever send them again.
const terminalStates = new Set(["permanent_error", "conflict"]);
const hanText = /[\u4e00-\u9fff]/;
// The open tasks shown at once; the rest are counted.
const maxOpenTasks = 200;

const listOf = (v, key) => {
  const list = key ? v?.[key] : v;
  return Array.isArray(list) ? list : [];
};
const count = (v) => (Number.isSafeInteger(v) && v > 0 ? v : 0);

export class CollaborationPage {
  constructor() {
    this.body = null;
    this.run = 0;
    // Notices that were new when this page first listed them keep their mark while it stays open.
    this.fresh = new Set();
    api.on("collaboration-sync:changed", () => this.body?.isConnected && this.load());
  }

  open() {
    this.close();
    const d = dialog(t("collabPage"), () => (this.dialog = null));
    this.dialog = d;
    this.fresh = new Set();
    this.body = h("div", { class: "collab-page" }, h("p", { class: "muted" }, t("treeLoading")));
    d.body.append(this.body);
    return this.load();
  }

  // At a sign-out nothing of the account stays on the screen.
  close() {
    this.dialog?.close();
    this.dialog = null;
    this.body = null;
  }

  async load() {
    const run = ++this.run;
    const optional = (method) => api.call(method).catch((err) => {
      if (missingMethod(err)) return null;
      throw err;
    });
    let views;
    try {
      views = await Promise.all([api.call("GetCollaborationSyncSnapshot"), optional("ListCollaborationCaseBindings"),
        optional("ListCollaborationControlOperations"), optional("ListCollaborationTerminalControlOperations"),
        // The account's open tasks are a view of their own: their failure is shown in their place.
        optional("ListLocalPendingCaseTasks").catch((err) => err), notificationKinds(),
        // The service's invitations, when it answers: read by the page itself.
        serviceCall("GET", reads.invitations())]);
    } catch (err) {
      if (run === this.run) clear(this.body).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return;
    }
    if (run !== this.run || !this.body?.isConnected) return;
    const [snapshot, listed, ready, terminal, open, kinds, invited] = views;
    this.kinds = kinds;
    const shown = listOf(snapshot, "unpresented").map((n) => n?.id).filter((id) => typeof id === "string");
    for (const id of shown) this.fresh.add(id);
    this.render(snapshot, listed, [...listOf(terminal), ...listOf(ready)], open, invited);
    // Shown now: recorded so. A failed mark is tried again the next time the page lists them.
    if (shown.length) {
      api.call("MarkCollaborationNotificationsPresented", shown)
        .catch((err) => console.warn("collaboration presented marks:", err.raw ?? err.message));
    }
  }

  render(snapshot, listed, operations, open, invited) {
    const cases = new Map(listOf(listed, "bindings").map((b) => [b?.remoteCaseId, b]));
    const caseName = (id) => {
      const b = id ? cases.get(id) : null;
      return b ? plain(b.remoteAlias) || plain(b.projectLabel) : "";
    };
    clear(this.body).append(
      h("h3", {}, t("collabHealth")), this.health(snapshot),
      h("h3", {}, t("collabInbox")), this.inbox(listOf(snapshot, "notifications"), caseName),
      ...this.invitations(invited),
      h("h3", {}, t("collabOutbox")), this.outbox(operations, caseName),
      open === null ? null : h("h3", {}, t("openTasks")), open === null ? null : this.openTasks(open));
  }

  // The invitations addressed to the lawyer; each is taken up from the case page of the local case
  // that is to hold it.
  invitations(invited) {
    const items = invited?.ok ? listOf(invited.answer, "items").filter((i) => typeof i?.caseId === "string") : [];
    if (!items.length) return [];
    return [h("h3", {}, t("collabInvitations")), h("p", { class: "muted" }, t("collabInvitationsHint")),
      h("ul", { class: "plain collab-invitations" }, items.map((i) => h("li", {},
        h("span", { class: "collab-invitation-alias", title: plain(i.caseAlias) }, plain(i.caseAlias) || t("collabInvitationNoAlias")),
        h("span", { class: "muted" }, [" · " + labelOf("collabRole", i.role, ""),
          plain(i.invitedBy?.name) ? t("collabFrom", plain(i.invitedBy.name)) : ""].filter(Boolean).join(" · ")))))];
  }

  inbox(notices, caseName) {
    if (!notices.length) return h("p", { class: "muted" }, t("collabInboxEmpty"));
    return h("ul", { class: "plain collab-inbox" }, notices.map((n) => {
      const fresh = this.fresh.has(n?.id);
      const actor = plain(n?.actorName);
      const meta = [localTime(n?.createdAt), caseName(n?.caseId), actor ? t("collabFrom", actor) : ""].filter(Boolean);
      return h("li", { class: fresh ? "collab-notice unread" : "collab-notice" },
        fresh ? h("span", { class: "collab-mark" }, t("collabNew")) : null,
        h("span", { class: "collab-notice-text" }, noticeText(n, this.kinds)),
        h("div", { class: "muted" }, meta.join(" · ")));
    }));
  }

  // The operations that wait or were frozen, oldest first, each once.
  outbox(operations, caseName) {
    const byId = new Map();
    for (const op of operations) if (typeof op?.operationId === "string" && !byId.has(op.operationId)) byId.set(op.operationId, op);
    const ops = [...byId.values()].sort((a, b) => String(a.createdAt ?? "").localeCompare(String(b.createdAt ?? "")));
    if (!ops.length) return h("p", { class: "muted" }, t("collabOutboxEmpty"));
    return h("ul", { class: "plain collab-outbox" }, ops.map((op) => {
      const what = [labelOf("collabOp", op.kind, t("collabOpOther")),
        op.kind === "case_register" ? plain(op.displayLabel) : caseName(op.caseId), plain(op.title)].filter(Boolean);
      const meta = [labelOf("collabOpState", op.state, t("collabSyncUnknown")), t("collabOpQueued", localTime(op.createdAt)),
        count(op.attempts) ? t("collabOpAttempts", count(op.attempts)) : ""].filter(Boolean);
      return h("li", { class: "collab-op" }, h("span", { class: "collab-op-text" }, what.join(" · ")),
        h("div", { class: "muted" }, meta.join(" · ")),
        terminalStates.has(op.state) ? this.discardButton(op) : null);
    }));
  }

  // Two clicks: the first turns the button into the confirmation. The views are read again either
  // way: another window may have sent or discarded it first.
  discardButton(op) {
    const button = h("button", { class: "collab-discard" }, t("collabDiscard"));
    button.addEventListener("click", async () => {
      if (!button.classList.contains("confirm")) {
        button.classList.add("confirm");
        button.textContent = t("collabDiscardConfirm");
        return;
      }
      button.disabled = true;
      await attempt(() => api.call("DiscardCollaborationControlOperation", { operationId: op.operationId }));
      if (this.body?.isConnected) this.load();
    });
    return button;
  }

  // Every case's tasks not yet completed, as the program orders them (urgent first, then by plan).
  openTasks(open) {
    if (open instanceof Error) return h("p", { class: "form-error" }, t("failed", open.message));
    const rows = listOf(open, "tasks");
    const unavailable = count(open?.unavailableCaseCount);
    const note = unavailable ? h("p", { class: "muted" }, t("openTasksUnavailable", unavailable)) : null;
    if (!rows.length) return h("div", {}, h("p", { class: "muted" }, t("openTasksNone")), note);
    const shown = rows.slice(0, maxOpenTasks);
    return h("div", {}, h("ul", { class: "plain open-tasks" }, shown.map((row) => {
      const task = row?.task && typeof row.task === "object" ? row.task : {};
      const title = plain(task.title);
      const meta = [plain(row?.projectLabel), labelOf("status", task.status, t("collabConflictUnknown")),
        task.plannedAt ? t("openTaskPlanned", localTime(task.plannedAt)) : "",
        task.source === "remote" ? t("openTaskShared") : ""].filter(Boolean);
      return h("li", { class: "open-task" }, h("span", { class: "open-task-title", title }, title),
        task.priority && task.priority !== "normal" ? h("span", { class: "badge" }, t(`priority_${task.priority}`)) : null,
        h("div", { class: "muted" }, meta.join(" · ")));
    })), rows.length > shown.length ? h("p", { class: "muted" }, t("openTasksMore", rows.length - shown.length)) : null, note);
  }

  health(s) {
    const rows = [[t("collabSyncNow"), syncSummary(s)]];
    if (s?.lastAttemptAt) rows.push([t("collabLastAttempt"), localTime(s.lastAttemptAt)]);
    if (s?.lastSuccessAt) rows.push([t("collabLastSuccess"), localTime(s.lastSuccessAt)]);
    // The cycle stores the program's Chinese reasons; another text (a stack's words) is not shown.
    if (typeof s?.lastError === "string" && hanText.test(s.lastError) && s.status !== "retry_wait") {
      rows.push([t("collabLastError"), programReason(s.lastError)]);
    }
    for (const [label, value] of [["collabCountWaiting", s?.waitingOperationCount], ["collabCountConflict", s?.conflictCount],
      ["collabCountRetry", s?.retryWaitCount], ["collabCountAuth", s?.authRequiredCount],
      ["collabCountRefused", s?.refusedOperationCount], ["collabCountSetAside", s?.setAsideOperationCount],
      ["collabCountNoticesSetAside", s?.setAsideNotificationCount], ["collabCountPaused", s?.pausedOperationCount],
      ["collabCountDroppedNotices", s?.droppedNotificationCount], ["collabCountDroppedReceipts", s?.droppedReceiptCount],
      ["collabCountUnavailable", listOf(s, "unavailableBindings").length], ["collabCountLegacy", s?.legacyUnclaimedBindingCount]]) {
      if (count(value)) rows.push([t(label), String(count(value))]);
    }
    return h("dl", { class: "collab-health" }, rows.flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
  }
}
