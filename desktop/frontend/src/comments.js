// Comment threads on the tasks that a bound case shares with its collaboration case. The program
// keeps the threads and the queue of what the lawyer wrote and sends them, oldest first, in the
// collaboration cycle (collab_sync.js); the page shows each thread, what became of each operation, and
// lets the lawyer write, resolve or reopen, give an operation up or send it again.
//
// A thread is read as the program asks: the comments that notices announced are fetched one by
// one first (at most 50), then the case's comments are read. A task is shared when it mirrors a
// remote task of the case's binding; a case without one shows nothing here.
import * as api from "./api.js";
import { nudgeCollaboration } from "./collab_nudge.js";
import { clear, h, plain } from "./dom.js";
import { labelOf, programReason, t } from "./labels.js";
import { localTime } from "./timeline.js";

const maxFetches = 50;
// A comment's body, in characters (code points): the collaboration service takes no longer one.
const maxCommentChars = 1000;
const remoteTaskId = /^task-[a-f0-9]{32}$/;
// What the program lets the lawyer do with an operation in each state.
const discardable = new Set(["pending", "retry_wait", "auth_required", "conflict", "permanent_error", "redaction_blocked",
  "access_ended"]);
const recreatable = new Set(["conflict", "permanent_error", "redaction_blocked", "access_ended", "discarded"]);
// States that keep a comment from another status change until they end.
const waiting = new Set(["pending", "in_flight", "retry_wait", "auth_required", "conflict"]);

const listOf = (v) => (Array.isArray(v) ? v : []);
const revisionOf = (v) => (Number.isSafeInteger(v) && v > 0 ? v : 0);

// A binding whose comments the program serves: active, protocol 2, with an access revision.
export function commentsOpen(binding) {
  return Boolean(binding) && !binding.paused && (binding.pauseReason || "none") === "none" &&
    binding.protocolVersion === 2 && binding.membershipStatus === "active" && revisionOf(binding.accessRevision) > 0;
}

// A binding whose threads can be read: open, or paused by the lawyer (then read only).
export function commentsReadable(binding) {
  const paused = Boolean(binding?.paused) && (binding.pauseReason || "user_paused") === "user_paused";
  return commentsOpen(binding) || (paused && binding.protocolVersion === 2 && binding.membershipStatus === "active" &&
    revisionOf(binding.accessRevision) > 0);
}

export function sharedTasks(binding, tasks) {
  if (!commentsReadable(binding)) return [];
  return listOf(tasks).filter((task) => task && task.remoteCaseId === binding.remoteCaseId &&
    remoteTaskId.test(String(task.remoteTaskId ?? "")) && revisionOf(task.remoteRevision) > 0);
}

// The operation's state as the lawyer reads it, with the program's reason where it gave one.
function operationLine(op) {
  const what = op.kind === "comment_status" ? labelOf("commentTarget", op.targetStatus, t("commentStatusChange")) : "";
  const state = labelOf("commentOp", op.state, t("commentOpUnknown"));
  const reason = typeof op.lastError === "string" && op.lastError && op.state !== "succeeded" ? programReason(op.lastError) : "";
  return [what, state, reason].filter(Boolean).join(" · ");
}

export class CaseComments {
  constructor() {
    this.el = h("div", { class: "case-comments" });
    this.scope = null;      // {root, remoteCaseId, accessRevision} of the threads shown
    this.tasks = [];
    this.snapshot = null;
    this.fetchError = "";
    this.threads = new Map();  // remote task id → its elements, kept so that a re-read keeps what is typed
    this.busy = false;
    this.again = false;
    const follow = (p) => {
      if (this.scope && this.el.isConnected && p && p.remoteCaseId === this.scope.remoteCaseId) this.refresh();
    };
    api.on("collaboration-comments:dirty", follow);
    api.on("collaboration-comments:changed", follow);
  }

  element() {
    return this.el;
  }

  // The case's binding (or none) and tasks, whenever either was read.
  show(root, binding, tasks) {
    const shared = sharedTasks(binding, tasks);
    const scope = shared.length ? { root, remoteCaseId: binding.remoteCaseId, accessRevision: binding.accessRevision } : null;
    const same = scope && this.scope && scope.root === this.scope.root && scope.remoteCaseId === this.scope.remoteCaseId &&
      scope.accessRevision === this.scope.accessRevision;
    this.tasks = shared;
    // While the case is paused nothing new can be written: the threads are shown without forms.
    this.readOnly = !commentsOpen(binding);
    this.el.classList.toggle("comments-paused", this.readOnly);
    // The same threads keep their scope: a read under way still counts for them.
    if (same) {
      if (this.snapshot) this.render();
      return;
    }
    this.scope = scope;
    if (!scope) {
      this.snapshot = null;
      this.threads.clear();
      clear(this.el);
      return;
    }
    this.snapshot = null;
    this.threads.clear();
    clear(this.el).append(h("h4", {}, t("comments")), h("p", { class: "muted" }, t("treeLoading")));
    this.refresh();
  }

  request(extra = {}) {
    const s = this.scope;
    return { workspaceRoot: s.root, remoteCaseId: s.remoteCaseId, ...extra, expectedAccessRevision: s.accessRevision };
  }

  // One read at a time; an event during it asks for one more.
  async refresh() {
    if (this.busy) {
      this.again = true;
      return;
    }
    this.busy = true;
    try {
      do {
        this.again = false;
        await this.readOnce();
      } while (this.again && this.scope);
    } finally {
      this.busy = false;
    }
  }

  async readOnce() {
    const scope = this.scope;
    if (!scope) return;
    const request = this.request();
    // Announced comments first (not while the case is paused: they come from the service). A
    // fetch that fails keeps what is stored readable: the lawyer still reads the threads and
    // writes, and the next event or opening tries the fetch again.
    const fetchError = this.readOnly ? "" : await this.fetchAnnounced(request, scope);
    let snapshot;
    try {
      snapshot = await api.call("GetCollaborationComments", request);
    } catch (err) {
      if (scope !== this.scope) return;
      this.snapshot = null;
      this.threads.clear();
      clear(this.el).append(h("h4", {}, t("comments")), h("p", { class: "form-error" }, t("commentsFailed", err.message)));
      return;
    }
    if (scope !== this.scope) return;
    this.snapshot = snapshot;
    this.fetchError = fetchError;
    this.render();
  }

  // The announced comments, one by one; what went wrong, or "".
  async fetchAnnounced(request, scope) {
    try {
      let fetched = 0;
      while ((await api.call("FetchNextCollaborationComment", request)) === true) {
        if (++fetched >= maxFetches) throw new Error(t("commentsFetchTooMany"));
        if (scope !== this.scope) return "";
      }
    } catch (err) {
      return err.message;
    }
    return "";
  }

  render() {
    const comments = listOf(this.snapshot?.comments);
    const operations = listOf(this.snapshot?.operations);
    const sections = this.tasks.map((task) => {
      const thread = this.thread(task);
      thread.form.hidden = this.readOnly;
      thread.title.textContent = plain(task.title);
      thread.title.title = plain(task.title);
      const mine = comments.filter((c) => c?.remoteTaskId === task.remoteTaskId);
      clear(thread.list).append(...(mine.length ? mine.map((c) => this.comment(task, c, operations))
        : [h("li", { class: "muted" }, t("commentsNone"))]));
      // Announced comments whose answer the program refused: counted with the reason, under
      // their thread; the thread's other comments still arrive.
      const aside = listOf(this.snapshot?.setAsideNotices).filter((n) => n?.remoteTaskId === task.remoteTaskId);
      thread.aside.textContent = aside.length ? t("commentsSetAside", aside.length, plain(aside[0].reason)) : "";
      thread.aside.hidden = !aside.length;
      return thread.section;
    });
    const head = this.el.querySelector(":scope > h4") || h("h4", {}, t("comments"));
    const note = this.readOnly ? h("p", { class: "muted comments-paused-note" }, t("commentsPaused"))
      : this.fetchError ? h("p", { class: "form-error comments-fetch" }, t("commentsFetchFailed", this.fetchError)) : null;
    const wanted = [head, note, ...sections].filter(Boolean);
    // Unchanged order: nothing is moved, so a focused input keeps its focus and its text.
    const current = [...this.el.children];
    if (current.length !== wanted.length || current.some((el, i) => el !== wanted[i])) this.el.replaceChildren(...wanted);
  }

  thread(task) {
    let thread = this.threads.get(task.remoteTaskId);
    if (thread) return thread;
    // A memo of several lines fits; one past the limit is refused in words before it leaves, never cut.
    const input = h("textarea", { class: "comment-input", rows: 1, "aria-label": t("commentWrite"),
      placeholder: t("commentWrite") });
    const error = h("p", { class: "form-error", role: "alert" });
    const send = h("button", { type: "submit" }, t("commentSend"));
    const form = h("form", { class: "comment-form" }, input, send, error);
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const body = input.value.trim();
      if (!body) return;
      const length = [...body].length;
      if (length > maxCommentChars) {
        error.textContent = t("commentTooLong", maxCommentChars, length);
        return input.focus();
      }
      const current = this.tasks.find((x) => x.remoteTaskId === task.remoteTaskId) || task;
      send.disabled = true;
      const done = await this.change(thread, "QueueCollaborationComment", {
        remoteTaskId: current.remoteTaskId, body, expectedStoreRevision: revisionOf(this.snapshot?.revision),
        expectedTaskRevision: current.remoteRevision });
      send.disabled = false;
      if (done) {
        input.value = "";
        input.style.height = "";
      }
      input.focus();
    });
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape" && input.value) {
        ev.stopPropagation();
        input.value = "";
      }
      // Enter sends, as the placeholder says; Shift+Enter starts a new line.
      if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        form.requestSubmit();
      }
    });
    input.addEventListener("input", () => {
      // The field grows with what she writes (up to its cap in the style sheet).
      input.style.height = "auto";
      input.style.height = `${input.scrollHeight + 2}px`;
      const length = [...input.value.trim()].length;
      error.textContent = length > maxCommentChars ? t("commentTooLong", maxCommentChars, length) : "";
    });
    const title = h("span", { class: "comment-task" });
    const list = h("ul", { class: "plain comment-list" });
    const aside = h("p", { class: "form-error comment-aside", hidden: true });
    thread = { section: h("section", { class: "comment-thread" }, title, list, aside, form), title, list, aside, error, form };
    this.threads.set(task.remoteTaskId, thread);
    return thread;
  }

  comment(task, c, operations) {
    const ops = operations.filter((op) => op?.commentId === c.id);
    const last = ops[ops.length - 1];
    const confirmed = revisionOf(c.revision) > 0;
    const author = confirmed ? plain(c.author?.name) || t("commentSomeone") : t("commentMine");
    const actions = [];
    // Paused: the thread is read; nothing is changed until the case syncs again.
    if (!this.readOnly && last && discardable.has(last.state)) actions.push(this.discardButton(task, last));
    if (!this.readOnly && last && recreatable.has(last.state) && this.mayRecreate(c, last)) {
      actions.push(h("button", { class: "comment-retry", onclick: () => this.recreate(task, c, last) }, t("commentRetry")));
    }
    if (!this.readOnly && confirmed && !ops.some((op) => waiting.has(op.state)) && (c.status === "open" || c.status === "resolved")) {
      const target = c.status === "open" ? "resolved" : "open";
      actions.push(h("button", { class: "comment-status", onclick: () => this.setStatus(task, c, target) },
        t(target === "resolved" ? "commentResolve" : "commentReopen")));
    }
    return h("li", { class: c.status === "resolved" ? "comment resolved" : "comment" },
      h("div", { class: "comment-head" }, h("strong", { class: "comment-author", title: author }, author),
        h("span", { class: "muted" }, " · " + localTime(c.createdAt)),
        c.status === "resolved" ? h("span", { class: "badge" }, t("commentResolved")) : null),
      h("div", { class: "comment-body" }, plain(c.body)),
      last ? h("div", { class: `comment-op op-${String(last.state).replace(/[^a-z_]/g, "")}` }, operationLine(last)) : null,
      actions.length ? h("div", { class: "card-actions" }, actions) : null);
  }

  // A create is sent again only from the unsent draft; a status change only while it still applies.
  mayRecreate(c, op) {
    if (op.kind === "comment_create") return revisionOf(c.revision) === 0;
    return revisionOf(c.revision) > 0 && c.status !== op.targetStatus;
  }

  // Two clicks, as everywhere that gives something up.
  discardButton(task, op) {
    const button = h("button", { class: "comment-discard" }, t("collabDiscard"));
    button.addEventListener("click", () => {
      if (!button.classList.contains("confirm")) {
        button.classList.add("confirm");
        button.textContent = t("collabDiscardConfirm");
        return;
      }
      button.disabled = true;
      this.change(this.thread(task), "DiscardCollaborationCommentOperation", {
        operationId: op.operationId, expectedStoreRevision: revisionOf(this.snapshot?.revision) });
    });
    return button;
  }

  recreate(task, c, op) {
    const current = this.tasks.find((x) => x.remoteTaskId === task.remoteTaskId) || task;
    const extra = { operationId: op.operationId, expectedStoreRevision: revisionOf(this.snapshot?.revision),
      expectedTaskRevision: current.remoteRevision };
    if (op.kind === "comment_status") extra.expectedCommentRevision = revisionOf(c.revision);
    return this.change(this.thread(task), "RecreateCollaborationCommentOperation", extra);
  }

  setStatus(task, c, status) {
    const current = this.tasks.find((x) => x.remoteTaskId === task.remoteTaskId) || task;
    return this.change(this.thread(task), "QueueCollaborationCommentStatus", {
      commentId: c.id, status, expectedStoreRevision: revisionOf(this.snapshot?.revision),
      expectedCommentRevision: revisionOf(c.revision), expectedTaskRevision: current.remoteRevision });
  }

  // A change answers the new snapshot; a refusal is shown under its thread and the threads are
  // read again, as another window or the cycle may have changed them first.
  async change(thread, method, extra) {
    const scope = this.scope;
    if (!scope) return false;
    thread.error.textContent = "";
    try {
      const snapshot = await api.call(method, this.request(extra));
      if (scope === this.scope && snapshot && typeof snapshot === "object") {
        this.snapshot = snapshot;
        this.render();
      }
      // What was queued leaves at once, not at the next tick of the cycle.
      if (method !== "DiscardCollaborationCommentOperation") nudgeCollaboration();
      return true;
    } catch (err) {
      if (scope === this.scope) {
        thread.error.textContent = t("failed", err.message);
        this.refresh();
      }
      return false;
    }
  }
}
