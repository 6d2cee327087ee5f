// Collaboration in the page. The program keeps what must not be lost (bindings, the notification
// cursor, the outbox) and decides what may be stored; the page talks to the collaboration service.
//
// CollaborationSync runs the cycles while the lawyer is signed in: once after the sign-in it hands
// operations that waited for one back to the queue (ResumeCollaborationSyncAfterLogin), then every
// 20 s it pulls notification pages under a poll lease of the program. A step this build of the
// program does not offer yet ("bridge: unknown method …") is left out for the rest of the run;
// other failures wait for the next cycle and are never shown every 20 s.
//
// CaseCollaboration is the case page's section: this case's binding and its access, "绑定协作案件"
// for a case without one, the case's collaboration settings, the task sync conflicts of this case
// (each card shows both sides; "采用远端" takes the server's fields), the account's other bound
// cases, an unavailable one shown as such, and the comment threads of the shared tasks (comments.js).
//
// CollaborationPage is the account's collaboration page: the inbox (a notice not shown before
// carries "新" and is recorded as shown), the outbox with "放弃" for an operation frozen for good,
// and the sync health with what was dropped at the stores' caps.
import * as api from "./api.js";
import { dialog } from "./dialog.js";
import { clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { CaseComments } from "./comments.js";
import { attempt } from "./notices.js";
import { readCapped, serviceBase, sessionToken } from "./signin.js";
import { localTime } from "./timeline.js";

export const cycleMs = 20000;
const pageLimit = 100;
const maxPageItems = 200;
const maxPageBytes = 4 * 1024 * 1024;
const maxPagesPerCycle = 20;
const fetchTimeoutMs = 15000;

function missingMethod(err) {
  return String(err?.raw ?? "").startsWith("bridge: unknown method ");
}

// A service item as the program stores it: the actor becomes its id and its name (else e-mail).
function notificationRecord(item) {
  const actor = item?.actor && typeof item.actor === "object" ? item.actor : {};
  const actorName = typeof actor.name === "string" && actor.name ? actor.name : typeof actor.email === "string" ? actor.email : "";
  return {
    id: item?.id, deliverySeq: item?.deliverySeq, kind: item?.kind, caseId: item?.caseId ?? "", taskId: item?.taskId ?? "",
    actorId: Number.isInteger(actor.id) ? actor.id : 0, actorName,
    payload: item?.payload && typeof item.payload === "object" ? item.payload : {},
    createdAt: item?.createdAt ?? "", readAt: typeof item?.readAt === "string" ? item.readAt : "",
  };
}

async function fetchNotifications(after) {
  const token = sessionToken();
  if (!token) throw new Error("signed out");
  const reply = await fetch(`${serviceBase()}/api/collaboration/notifications?after=${encodeURIComponent(after)}&limit=${pageLimit}`, {
    headers: { Authorization: `Bearer ${token}` }, credentials: "omit", signal: AbortSignal.timeout(fetchTimeoutMs),
  });
  if (!reply.ok) throw new Error(`notifications: status ${reply.status}`);
  const body = JSON.parse(await readCapped(reply, maxPageBytes));
  if (!body || !Array.isArray(body.items) || body.items.length > maxPageItems || !Number.isSafeInteger(body.nextCursor)) {
    throw new Error("notifications: unexpected page");
  }
  return body;
}

export class CollaborationSync {
  constructor(intervalMs = cycleMs) {
    this.intervalMs = intervalMs;
    this.timer = 0;
    this.run = 0;        // a new run after every sign-in; an older cycle stops at its next step
    this.busy = false;
    this.missing = new Set();
  }

  start() {
    this.stop();
    const run = ++this.run;
    this.optional("ResumeCollaborationSyncAfterLogin").finally(() => {
      if (run !== this.run) return;
      this.cycle();
      this.timer = setInterval(() => this.cycle(), this.intervalMs);
    });
  }

  stop() {
    this.run++;
    clearInterval(this.timer);
    this.timer = 0;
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

  async cycle() {
    if (this.busy) return;
    this.busy = true;
    const run = this.run;
    try {
      for (let n = 0; n < maxPagesPerCycle && run === this.run; n++) {
        if (!(await this.pullPage(run))) break;
      }
      // At most one queued comment goes out per cycle; the program sends it and tells the
      // threads through their events.
      if (run === this.run) await this.optional("ProcessNextCollaborationCommentOperation");
    } finally {
      this.busy = false;
    }
  }

  // One page under one lease; true when the service has more. A lease not used goes back.
  async pullPage(run) {
    const lease = await this.optional("BeginCollaborationNotificationPoll");
    if (!lease || typeof lease.leaseId !== "string") return false;
    let persisted = false;
    try {
      const page = await fetchNotifications(lease.afterCursor);
      if (run !== this.run || page.items.length === 0) return false;
      persisted = (await this.optional("PersistCollaborationNotificationPage", {
        leaseId: lease.leaseId, previousCursor: lease.afterCursor, nextCursor: page.nextCursor,
        notifications: page.items.map(notificationRecord),
      })) !== null;
      return persisted && page.hasMore === true;
    } catch (err) {
      console.warn("collaboration notifications:", err.message);
      return false;
    } finally {
      if (!persisted) api.call("DiscardCollaborationNotificationPoll", lease.leaseId).catch(() => {});
    }
  }
}

// The binding's state in the lawyer's words.
export function bindingState(b) {
  if (b?.unavailable) return t("collabUnavailable");
  return labelOf("collabState", b?.paused ? b?.pauseReason || "user_paused" : "none", t("collabState_none"));
}

export class CaseCollaboration {
  constructor() {
    this.root = "";
    this.binding = null;
    this.tasks = [];
    this.profile = null;
    this.el = h("div", { class: "case-collab" });
    this.comments = new CaseComments();
    this.box = h("div", {}, this.el, this.comments.element());
    api.on("collaboration-bindings:changed", () => this.el.isConnected && this.load());
  }

  element(root) {
    this.root = root;
    this.binding = null;
    this.tasks = [];
    this.profile = null;
    this.comments.show(root, null, []);
    clear(this.el).append(h("p", { class: "muted" }, t("treeLoading")));
    this.load();
    return this.box;
  }

  // The case page read the case's tasks: the shared ones get their comment threads.
  tasksChanged(tasks) {
    this.tasks = Array.isArray(tasks) ? tasks : [];
    this.comments.show(this.root, this.binding, this.tasks);
  }

  // The case page read the case profile: its collaboration settings are edited from here.
  profileChanged(profile) {
    this.profile = profile && typeof profile === "object" ? profile : null;
  }

  async load() {
    const root = this.root;
    let resolved;
    let listed;
    let conflicts;
    try {
      [resolved, listed, conflicts] = await Promise.all([
        api.call("ResolveCollaborationCaseBindingForWorkspace", { workspaceRoot: root }),
        api.call("ListCollaborationCaseBindings"),
        // A program without conflict handling shows none.
        api.call("ListCollaborationSyncConflicts").catch((err) => {
          if (missingMethod(err)) return null;
          throw err;
        })]);
    } catch (err) {
      if (root === this.root) clear(this.el).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return;
    }
    if (root === this.root) this.render(resolved, listed, conflicts);
  }

  // One card per conflicted task of this case; the decision passes the listed item back unchanged.
  conflictCards(conflicts) {
    const mine = (Array.isArray(conflicts?.conflicts) ? conflicts.conflicts : []).filter((c) => c.workspaceRoot === this.root);
    if (!mine.length) return [];
    const side = (label, v) => h("dd", {}, label, " ", labelOf("status", v?.status, t("collabConflictUnknown")),
      v?.title ? " · " + plain(v.title) : "");
    return [h("h4", {}, t("collabConflicts")), h("ul", { class: "plain collab-conflicts" }, mine.map((c) =>
      h("li", { class: "collab-conflict" }, h("strong", {}, plain(c.taskTitle)),
        h("dl", {}, side(t("collabConflictLocal"), c.local), side(t("collabConflictRemote"), c.remote)),
        h("button", { class: "collab-adopt", onclick: () => this.adopt(c) }, t("collabAdoptRemote")))))];
  }

  async adopt(c) {
    const root = this.root;
    const done = await attempt(() => api.call("AdoptRemoteCollaborationFields", {
      workspaceRoot: c.workspaceRoot, expectedRevision: c.domainRevision, remoteCaseId: c.remoteCaseId,
      taskId: c.taskId, operationId: c.operationId }));
    // Decided or not, the list is read again: another window may have decided first.
    if (root === this.root) this.load();
    return done;
  }

  render(resolved, listed, conflicts) {
    clear(this.el);
    const binding = resolved?.found ? resolved.binding : null;
    this.binding = binding;
    this.comments.show(this.root, binding, this.tasks);
    if (binding) {
      this.el.append(h("dl", { class: "collab-binding" },
        h("dt", {}, t("collabAlias")), h("dd", {}, plain(binding.remoteAlias)),
        h("dt", {}, t("collabAccess")), h("dd", { class: "collab-state" }, bindingState(binding),
          binding.role ? h("span", { class: "muted" }, " · " + labelOf("collabRole", binding.role, "")) : null)));
    } else {
      this.el.append(h("p", { class: "muted" }, t("collabNotBound")),
        h("button", { class: "collab-bind", onclick: () => this.bindForm() }, t("collabBind")));
    }
    this.el.append(h("button", { class: "link collab-settings-open", onclick: () => this.settingsForm() }, t("collabSettings")));
    this.el.append(...this.conflictCards(conflicts));
    const others = (Array.isArray(listed?.bindings) ? listed.bindings : [])
      .filter((b) => !(binding && b.remoteCaseId === binding.remoteCaseId));
    if (others.length) {
      this.el.append(h("h4", {}, t("collabOthers")), h("ul", { class: "plain collab-list" }, others.map((b) =>
        h("li", { class: b.unavailable ? "collab-unavailable" : "" }, plain(b.projectLabel), " · ", plain(b.remoteAlias),
          h("span", { class: "muted" }, " · " + bindingState(b))))));
    }
  }

  // The case's collaboration settings as the profile keeps them; saved against the profile's
  // update time, so that another window's save is not overwritten.
  settingsForm() {
    const opener = this.el.querySelector(".collab-settings-open");
    this.el.querySelector(".collab-settings-saved")?.remove();
    const profile = this.profile;
    if (!profile) {
      opener?.replaceWith(h("p", { class: "form-error" }, t("collabSettingsUnread")));
      return;
    }
    const now = profile.collaboration && typeof profile.collaboration === "object" ? profile.collaboration : {};
    const box = (name, label, checked) => h("label", { class: "check" },
      h("input", { type: "checkbox", name, checked: Boolean(checked) }), h("span", {}, label));
    const alias = h("input", { name: "alias", maxlength: 80, value: typeof now.alias === "string" ? now.alias : "",
      "aria-label": t("collabSettingsAlias"), placeholder: t("collabSettingsAlias") });
    const error = h("p", { class: "form-error", role: "alert" });
    const save = h("button", { type: "submit", class: "primary" }, t("save"));
    const form = h("form", { class: "collab-settings" }, box("enabled", t("collabSettingsEnabled"), now.enabled), alias,
      box("shareTaskDescription", t("collabSettingsShareDescription"), now.shareTaskDescription),
      box("shareOutcomePath", t("collabSettingsShareOutcome"), now.shareOutcomePath), error,
      h("div", { class: "card-actions" }, save,
        h("button", { type: "button", onclick: () => form.replaceWith(this.settingsOpener()) }, t("cancel"))));
    form.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape") {
        ev.stopPropagation();
        form.replaceWith(this.settingsOpener());
      }
    });
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const settings = { enabled: form.enabled.checked, alias: alias.value.trim(),
        shareTaskDescription: form.shareTaskDescription.checked, shareOutcomePath: form.shareOutcomePath.checked };
      if (settings.enabled && !settings.alias) {
        error.textContent = t("collabSettingsAliasRequired");
        return alias.focus();
      }
      const root = this.root;
      save.disabled = true;
      error.textContent = "";
      try {
        const saved = await api.call("SaveCaseCollaborationSettings",
          { workspaceRoot: root, expectedUpdatedAt: typeof profile.updatedAt === "string" ? profile.updatedAt : "", settings });
        if (root !== this.root) return;
        this.profile = saved && typeof saved === "object" ? saved : profile;
        form.replaceWith(this.settingsOpener(), h("span", { class: "muted collab-settings-saved" }, t("settingsSaved")));
      } catch (err) {
        error.textContent = t("failed", err.message);
      } finally {
        save.disabled = false;
      }
    });
    opener?.replaceWith(form);
    form.enabled.focus();
  }

  settingsOpener() {
    this.el.querySelector(".collab-settings-saved")?.remove();
    return h("button", { class: "link collab-settings-open", onclick: () => this.settingsForm() }, t("collabSettings"));
  }

  bindForm() {
    const remote = h("input", { name: "remoteCaseId", "aria-label": t("collabRemoteId"), placeholder: t("collabRemoteId") });
    const alias = h("input", { name: "remoteAlias", "aria-label": t("collabAlias"), placeholder: t("collabAlias") });
    const error = h("p", { class: "form-error", role: "alert" });
    const form = h("form", { class: "collab-form" }, remote, alias, error, h("button", { type: "submit", class: "primary" }, t("collabBind")));
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (!remote.value.trim() || !alias.value.trim()) {
        error.textContent = t("collabFieldsRequired");
        return;
      }
      const root = this.root;
      const bound = await attempt(() => api.call("BindCollaborationCase",
        { remoteCaseId: remote.value.trim(), remoteAlias: alias.value.trim(), workspaceRoot: root }));
      if (bound && root === this.root) this.load();
    });
    this.el.querySelector(".collab-bind")?.replaceWith(form);
    remote.focus();
  }
}

// Operations the program lets the lawyer discard: nothing will ever send them again.
const terminalStates = new Set(["permanent_error", "conflict"]);
// Notices whose payload title the lawyer reads after the kind.
const titledNotices = new Set(["handoff_requested", "task_assigned", "review_requested"]);
const hanText = /[\u4e00-\u9fff]/;
// The open tasks shown at once; the rest are counted.
const maxOpenTasks = 200;

const listOf = (v, key) => {
  const list = key ? v?.[key] : v;
  return Array.isArray(list) ? list : [];
};
const count = (v) => (Number.isSafeInteger(v) && v > 0 ? v : 0);

function noticeText(n) {
  const kind = labelOf("collabNotice", n?.kind, t("collabNoticeOther"));
  const title = titledNotices.has(n?.kind) && typeof n?.payload?.title === "string" ? plain(n.payload.title) : "";
  return title ? `${kind}：${title}` : kind;
}

export class CollaborationPage {
  constructor() {
    this.body = null;
    this.run = 0;
    // Notices that were new when this page first listed them keep their mark while it stays open.
    this.fresh = new Set();
    api.on("collaboration-sync:changed", () => this.body?.isConnected && this.load());
  }

  open() {
    const d = dialog(t("collabPage"), null);
    this.fresh = new Set();
    this.body = h("div", { class: "collab-page" }, h("p", { class: "muted" }, t("treeLoading")));
    d.body.append(this.body);
    return this.load();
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
        optional("ListLocalPendingCaseTasks").catch((err) => err)]);
    } catch (err) {
      if (run === this.run) clear(this.body).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return;
    }
    if (run !== this.run || !this.body.isConnected) return;
    const [snapshot, listed, ready, terminal, open] = views;
    const shown = listOf(snapshot, "unpresented").map((n) => n?.id).filter((id) => typeof id === "string");
    for (const id of shown) this.fresh.add(id);
    this.render(snapshot, listed, [...listOf(terminal), ...listOf(ready)], open);
    // Shown now: recorded so. A failed mark is tried again the next time the page lists them.
    if (shown.length) {
      api.call("MarkCollaborationNotificationsPresented", shown)
        .catch((err) => console.warn("collaboration presented marks:", err.raw ?? err.message));
    }
  }

  render(snapshot, listed, operations, open) {
    const cases = new Map(listOf(listed, "bindings").map((b) => [b?.remoteCaseId, b]));
    const caseName = (id) => {
      const b = id ? cases.get(id) : null;
      return b ? plain(b.remoteAlias) || plain(b.projectLabel) : "";
    };
    clear(this.body).append(
      h("h3", {}, t("collabInbox")), this.inbox(listOf(snapshot, "notifications"), caseName),
      h("h3", {}, t("collabOutbox")), this.outbox(operations, caseName),
      open === null ? null : h("h3", {}, t("openTasks")), open === null ? null : this.openTasks(open),
      h("h3", {}, t("collabHealth")), this.health(snapshot));
  }

  inbox(notices, caseName) {
    if (!notices.length) return h("p", { class: "muted" }, t("collabInboxEmpty"));
    return h("ul", { class: "plain collab-inbox" }, notices.map((n) => {
      const fresh = this.fresh.has(n?.id);
      const actor = plain(n?.actorName);
      const meta = [localTime(n?.createdAt), caseName(n?.caseId), actor ? t("collabFrom", actor) : ""].filter(Boolean);
      return h("li", { class: fresh ? "collab-notice unread" : "collab-notice" },
        fresh ? h("span", { class: "collab-mark" }, t("collabNew")) : null,
        h("span", { class: "collab-notice-text" }, noticeText(n)),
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
    const rows = [[t("collabSyncNow"), labelOf("collabSync", s?.status, t("collabSyncUnknown"))]];
    if (s?.lastAttemptAt) rows.push([t("collabLastAttempt"), localTime(s.lastAttemptAt)]);
    if (s?.lastSuccessAt) rows.push([t("collabLastSuccess"), localTime(s.lastSuccessAt)]);
    // The cycle stores the program's Chinese reasons; another text (a stack's words) is not shown.
    if (typeof s?.lastError === "string" && hanText.test(s.lastError)) rows.push([t("collabLastError"), plain(s.lastError)]);
    for (const [label, value] of [["collabCountPending", s?.pendingOperationCount], ["collabCountConflict", s?.conflictCount],
      ["collabCountRetry", s?.retryWaitCount], ["collabCountAuth", s?.authRequiredCount],
      ["collabCountPermanent", s?.permanentErrorCount], ["collabCountPaused", s?.pausedOperationCount],
      ["collabCountDroppedNotices", s?.droppedNotificationCount], ["collabCountDroppedReceipts", s?.droppedReceiptCount],
      ["collabCountUnavailable", listOf(s, "unavailableBindings").length], ["collabCountLegacy", s?.legacyUnclaimedBindingCount]]) {
      if (count(value)) rows.push([t(label), String(count(value))]);
    }
    return h("dl", { class: "collab-health" }, rows.flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
  }
}
