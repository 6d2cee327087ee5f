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
// for a case without one, the task sync conflicts of this case (each card shows both sides; "采用远端"
// takes the server's fields), and the account's other bound cases, an unavailable one shown as such.
import * as api from "./api.js";
import { clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { attempt } from "./notices.js";
import { readCapped, serviceBase, sessionToken } from "./signin.js";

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
    this.el = h("div", { class: "case-collab" });
    api.on("collaboration-bindings:changed", () => this.el.isConnected && this.load());
  }

  element(root) {
    this.root = root;
    clear(this.el).append(h("p", { class: "muted" }, t("treeLoading")));
    this.load();
    return this.el;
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
    if (binding) {
      this.el.append(h("dl", { class: "collab-binding" },
        h("dt", {}, t("collabAlias")), h("dd", {}, plain(binding.remoteAlias)),
        h("dt", {}, t("collabAccess")), h("dd", { class: "collab-state" }, bindingState(binding),
          binding.role ? h("span", { class: "muted" }, " · " + labelOf("collabRole", binding.role, "")) : null)));
    } else {
      this.el.append(h("p", { class: "muted" }, t("collabNotBound")),
        h("button", { class: "collab-bind", onclick: () => this.bindForm() }, t("collabBind")));
    }
    this.el.append(...this.conflictCards(conflicts));
    const others = (Array.isArray(listed?.bindings) ? listed.bindings : [])
      .filter((b) => !(binding && b.remoteCaseId === binding.remoteCaseId));
    if (others.length) {
      this.el.append(h("h4", {}, t("collabOthers")), h("ul", { class: "plain collab-list" }, others.map((b) =>
        h("li", { class: b.unavailable ? "collab-unavailable" : "" }, plain(b.projectLabel), " · ", plain(b.remoteAlias),
          h("span", { class: "muted" }, " · " + bindingState(b))))));
    }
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
