// The case page's collaboration section: the case's binding, its access and the account's sync
// state in the lawyer's words; for a case without one, "登记到协作服务" (the case's own
// registration with the service) and "加入受邀的协作案件" (a remote case she was invited to or is
// a member of, picked from the service's lists); pausing and resuming; for the case's verified
// owner, inviting a colleague of her organisation; the case's collaboration settings; the task
// sync conflicts of this case (each card shows both sides: "采用远端" takes the server's fields,
// "保留本机" queues the local status again over the server's current task); the account's other
// bound cases; and the comment threads of the shared tasks (comments.js).
import * as api from "./api.js";
import { nudgeCollaboration } from "./collab_nudge.js";
import { setAsideItems, setAsideList } from "./collab_aside.js";
import { joinForm } from "./collab_join.js";
import { CaseMembers, organisationColleagues } from "./collab_members.js";
import { listCaseTasks, serviceCall } from "./collab_routes.js";
import { remoteSyncValue } from "./collab_sync.js";
import { ownUserId, syncSummary } from "./collab_words.js";
import { CaseComments, commentsOpen } from "./comments.js";
import { clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { attempt, showInfo } from "./notices.js";
import { confirmDialog } from "./sessions.js";
import { localTime } from "./timeline.js";

const listOf = (v, key) => {
  const list = key ? v?.[key] : v;
  return Array.isArray(list) ? list : [];
};

function missingMethod(err) {
  return String(err?.raw ?? "").startsWith("bridge: unknown method ");
}
const orNull = (promise) => promise.catch((err) => {
  if (missingMethod(err)) return null;
  throw err;
});

// The binding's state in the lawyer's words: "同步中" only for a binding whose access the
// service verified, the one that carries tasks and comments both ways.
export function bindingState(b) {
  if (b?.unavailable) return t("collabUnavailable");
  if (b?.paused) return labelOf("collabState", b.pauseReason || "user_paused", t("collabState_user_paused"));
  return commentsOpen(b) ? t("collabState_none") : t("collabState_unverified");
}

export class CaseCollaboration {
  constructor() {
    this.root = "";
    this.binding = null;
    this.tasks = [];
    this.profile = null;
    this.el = h("div", { class: "case-collab" });
    this.comments = new CaseComments();
    this.members = new CaseMembers();
    this.picker = null;
    this.people = null;
    // The members come last: the threads stay where the lawyer reads them.
    this.box = h("div", {}, this.el, this.comments.element(), this.members.element());
    api.on("collaboration-bindings:changed", () => this.el.isConnected && this.load());
    api.on("collaboration-sync:changed", () => this.el.isConnected && this.loadSummary());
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

  // The assignee and reviewer of a new task, chosen among the lawyer and the active members of
  // her organisations; shown only while the case is shared (the service knows them by their id).
  // `current`, for the edit of a task, names who it has now ({assigneeId, reviewerId, and their
  // names}). A value's id is undefined when the lawyer was not offered the choice (the pickers
  // hidden, or the task's person not among those listed and unnamed): the task keeps its own.
  taskPeopleFields(current = null) {
    const none = () => h("option", { value: "" }, t("taskNobody"));
    const assignee = h("select", { class: "task-assignee", "aria-label": t("taskAssignee") }, none());
    const reviewer = h("select", { class: "task-reviewer", "aria-label": t("taskReviewer") }, none());
    const element = h("span", { class: "task-people", hidden: true },
      h("label", {}, t("taskAssignee"), " ", assignee), h("label", {}, t("taskReviewer"), " ", reviewer));
    // The case page's new-task form and at most one task's edit form: the latest of each is filled.
    if (current) {
      assignee.dataset.want = String(current.assigneeId || "");
      reviewer.dataset.want = String(current.reviewerId || "");
      assignee.dataset.wantName = current.assigneeName || "";
      reviewer.dataset.wantName = current.reviewerName || "";
      this.editPicker = { element, assignee, reviewer };
      this.fillPickers();
    } else {
      this.picker = { element, assignee, reviewer };
    }
    const chosen = (select) => {
      const want = select.dataset.want || "";
      if (element.hidden || (!select.value && want && ![...select.options].some((o) => o.value === want))) {
        return { id: undefined, name: "" };
      }
      const id = Number(select.value) || 0;
      const option = select.selectedOptions[0];
      return { id, name: id && option?.dataset.named === "1" ? option.textContent : "" };
    };
    return {
      element,
      values: () => {
        const a = chosen(assignee), r = chosen(reviewer);
        return { assigneeId: a.id, assigneeName: a.name, reviewerId: r.id, reviewerName: r.name };
      },
      reset: () => {
        assignee.value = "";
        reviewer.value = "";
      },
    };
  }

  // The pickers follow the case's binding: filled while it is shared, hidden otherwise.
  async fillPickers() {
    const root = this.root;
    const binding = commentsOpen(this.binding) ? this.binding : null;
    let people = [];
    if (binding) {
      // A list the organisations could not give is asked for again the next time.
      if (this.people?.root !== root || this.people.failed) {
        const entry = { root, failed: false };
        entry.list = this.colleagues(binding, entry);
        this.people = entry;
      }
      people = await this.people.list;
    }
    if (root !== this.root) return;
    for (const p of [this.picker, this.editPicker].filter(Boolean)) {
      for (const select of [p.assignee, p.reviewer]) {
        const kept = select.value || select.dataset.want || "";
        // The task's person from outside her organisations stays on offer under the task's name.
        const outside = kept && kept === select.dataset.want && select.dataset.wantName &&
          !people.some((m) => String(m.id) === kept);
        select.replaceChildren(select.options[0], ...people.map((m) =>
          h("option", { value: String(m.id), "data-named": m.self ? "0" : "1" }, m.self ? t("taskMyself") : m.name)),
          ...(outside ? [h("option", { value: kept, "data-named": "1" }, select.dataset.wantName)] : []));
        if (outside) {
          select.value = kept;
          continue;
        }
        select.value = people.some((m) => String(m.id) === kept) ? kept : "";
      }
      p.element.hidden = !people.length;
    }
  }

  async colleagues(binding, entry) {
    const me = ownUserId(binding.accountScope);
    const out = me ? [{ id: me, name: "", self: true }] : [];
    try {
      out.push(...(await organisationColleagues(me)));
    } catch {
      // Without the organisations only the lawyer herself can be named, until they answer.
      entry.failed = true;
    }
    return out;
  }

  // The case page read the case's tasks: the shared ones get their comment threads.
  tasksChanged(tasks) {
    this.tasks = Array.isArray(tasks) ? tasks : [];
    this.comments.show(this.root, this.binding, this.tasks);
    this.members.tasksChanged(this.tasks);
    this.loadAside();
  }

  // The operations of this case set aside by a change of its access, redrawn in their slot.
  async loadAside() {
    const slot = this.el.querySelector(".collab-aside-slot");
    const binding = this.binding;
    if (!slot || !binding) return;
    const read = (this.asideRead = (this.asideRead ?? 0) + 1);
    const items = await setAsideItems(binding, this.tasks).catch(() => []);
    if (!slot.isConnected || read !== this.asideRead) return;
    // A choice on a task's change rewrites the case's tasks, which the case page reads again.
    slot.replaceChildren(...[setAsideList(items, () => this.load())].filter(Boolean));
  }

  // The lawyer saved or moved a task: a share the program could not queue is said, and what was
  // queued leaves at once.
  taskChangedByLawyer(snapshot) {
    if (typeof snapshot?.collaborationWarning === "string" && snapshot.collaborationWarning) {
      showInfo(plain(snapshot.collaborationWarning));
    }
    nudgeCollaboration();
  }

  // The case page read the case profile: its collaboration settings are edited from here.
  profileChanged(profile) {
    this.profile = profile && typeof profile === "object" ? profile : null;
  }

  async load() {
    const root = this.root;
    let resolved, listed, conflicts;
    try {
      [resolved, listed, conflicts] = await Promise.all([
        api.call("ResolveCollaborationCaseBindingForWorkspace", { workspaceRoot: root }),
        api.call("ListCollaborationCaseBindings"),
        // A program without conflict handling shows none.
        orNull(api.call("ListCollaborationSyncConflicts"))]);
    } catch (err) {
      if (root === this.root) clear(this.el).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return;
    }
    if (root !== this.root) return;
    this.render(resolved, listed, conflicts);
    this.loadSummary();
  }

  // The account's sync state, under the binding.
  // Reads overlap when events come in bursts: only the latest one started writes the line.
  async loadSummary() {
    const line = this.el.querySelector(".collab-summary");
    if (!line) return;
    const read = (this.summaryRead = (this.summaryRead ?? 0) + 1);
    const [snapshot, conflicts] = await Promise.all([orNull(api.call("GetCollaborationSyncSnapshot")).catch(() => null),
      orNull(api.call("ListCollaborationSyncConflicts")).catch(() => null)]);
    if (!line.isConnected || read !== this.summaryRead) return;
    if (snapshot) line.textContent = syncSummary(snapshot, this.binding);
    this.showPeerPause(snapshot);
    this.showEnded(snapshot);
    this.loadAside();
    // A conflict the background cycle found (or another window settled) redraws the cards.
    if (conflicts && this.conflictKey(conflicts) !== this.shownConflicts) this.load();
  }

  // Whether another member paused this case on her machine: the latest word of it in the inbox.
  showPeerPause(snapshot) {
    const el = this.el.querySelector(".collab-peer-sync");
    const id = this.binding?.remoteCaseId;
    if (!el || !snapshot || !id) return;
    const word = listOf(snapshot, "notifications").find((n) => n?.caseId === id &&
      (n.kind === "case_sync_paused" || n.kind === "case_sync_resumed"));
    el.textContent = word ? t(word.kind === "case_sync_paused" ? "collabPeerPaused" : "collabPeerResumed",
      plain(word.actorName) || t("collabPeerSomeone"), localTime(word.createdAt)) : "";
    el.hidden = !word;
  }

  // A case whose access ended says so, and who ended it when the service's removal named her.
  showEnded(snapshot) {
    const el = this.el.querySelector(".collab-ended");
    const b = this.binding;
    if (!el || !snapshot || !b) return;
    const ended = b.paused && b.pauseReason === "access_ended";
    const removal = listOf(snapshot, "notifications").find((n) => n?.caseId === b.remoteCaseId && n.kind === "access_ended" &&
      n.actorName);
    el.textContent = !ended ? "" : b.membershipStatus === "left" ? t("collabEndedLeft")
      : removal ? t("collabEndedRemovedBy", plain(removal.actorName), localTime(removal.createdAt)) : t("collabEndedRemoved");
    el.hidden = !ended;
  }

  conflictKey(conflicts) {
    return listOf(conflicts, "conflicts").filter((c) => c.workspaceRoot === this.root)
      .map((c) => `${c.taskId}/${c.operationId}/${c.remote?.revision ?? ""}`).sort().join(",");
  }

  // One card per conflicted task of this case; the decision passes the listed item back unchanged.
  conflictCards(conflicts) {
    const mine = listOf(conflicts, "conflicts").filter((c) => c.workspaceRoot === this.root);
    if (!mine.length) return [];
    const side = (label, v) => h("dd", {}, label, " ", labelOf("status", v?.status, t("collabConflictUnknown")),
      v?.title ? " · " + plain(v.title) : "");
    return [h("h4", {}, t("collabConflicts")), h("ul", { class: "plain collab-conflicts" }, mine.map((c) => {
      const error = h("p", { class: "form-error", role: "alert" });
      return h("li", { class: "collab-conflict" }, h("strong", {}, plain(c.taskTitle)),
        h("dl", {}, side(t("collabConflictLocal"), c.local), side(t("collabConflictRemote"), c.remote)),
        h("div", { class: "card-actions" },
          h("button", { class: "collab-adopt", onclick: () => this.adopt(c) }, t("collabAdoptRemote")),
          h("button", { class: "collab-keep", onclick: () => this.keepMine(c, error) }, t("collabKeepLocal"))),
        error);
    }))];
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

  // The local status again, over the remote task as the service holds it now.
  async keepMine(c, error) {
    const root = this.root;
    error.textContent = "";
    const listed = await listCaseTasks((path) => serviceCall("GET", path), c.remoteCaseId);
    const task = listed.items.find((x) => x?.id === c.taskId);
    if (!task) {
      error.textContent = t("collabKeepUnavailable");
      return;
    }
    try {
      const result = await api.call("RequeueLocalCollaborationStatusIntent", {
        workspaceRoot: c.workspaceRoot, expectedRevision: c.domainRevision, remoteCaseId: c.remoteCaseId,
        taskId: c.taskId, operationId: c.operationId, currentRemote: remoteSyncValue(task) });
      if (result?.state === "remote_changed") showInfo(t("collabKeepRemoteChanged"));
      else nudgeCollaboration();
    } catch (err) {
      error.textContent = t("failed", err.message);
      return;
    }
    if (root === this.root) this.load();
  }

  render(resolved, listed, conflicts) {
    clear(this.el);
    const binding = resolved?.found ? resolved.binding : null;
    this.binding = binding;
    this.comments.show(this.root, binding, this.tasks);
    this.members.show(commentsOpen(binding) ? binding : null, this.tasks);
    if (binding) {
      const actions = [];
      if (binding.paused && (binding.pauseReason || "user_paused") === "user_paused") {
        actions.push(h("button", { class: "collab-resume", onclick: () => this.resume(binding) }, t("collabResume")));
      } else if (!binding.paused) {
        actions.push(h("button", { class: "collab-pause", onclick: () => this.pause(binding) }, t("collabPause")));
      }
      if (commentsOpen(binding) && binding.role === "owner") {
        actions.push(h("button", { class: "collab-invite", onclick: (ev) => this.members.inviteForm(binding, ev.currentTarget) },
          t("collabInvite")));
      }
      const ended = binding.paused && binding.pauseReason === "access_ended";
      // A case whose access ended takes up a new invitation to the same case.
      if (ended) actions.push(h("button", { class: "collab-rejoin", onclick: (ev) => joinForm(this, ev.currentTarget, binding) }, t("collabRejoin")));
      actions.push(h("button", { class: "collab-unbind", onclick: () => this.unbind(binding) }, t("collabUnbind")));
      this.el.append(h("dl", { class: "collab-binding" },
        h("dt", {}, t("collabAlias")), h("dd", { class: "collab-alias", title: plain(binding.remoteAlias) }, plain(binding.remoteAlias)),
        h("dt", {}, t("collabAccess")), h("dd", { class: "collab-state" }, bindingState(binding),
          binding.role ? h("span", { class: "muted" }, " · " + labelOf("collabRole", binding.role, "")) : null),
        h("dt", {}, t("collabHealth")), h("dd", { class: "collab-summary" }, "…")),
      h("p", { class: "collab-peer-sync", hidden: true }),
      h("p", { class: "collab-ended", hidden: true }),
      actions.length ? h("div", { class: "card-actions" }, actions) : null);
    } else {
      this.el.append(h("p", { class: "muted" }, t("collabNotBound")),
        h("div", { class: "card-actions collab-join-actions" },
          h("button", { class: "collab-register", onclick: () => this.register() }, t("collabRegister")),
          h("button", { class: "collab-join", onclick: (ev) => joinForm(this, ev.currentTarget) }, t("collabJoin"))),
        h("p", { class: "form-error collab-join-error", role: "alert" }));
    }
    this.el.append(h("button", { class: "link collab-settings-open", onclick: () => this.settingsForm() }, t("collabSettings")));
    this.shownConflicts = this.conflictKey(conflicts);
    this.fillPickers();
    this.el.append(...this.conflictCards(conflicts));
    if (binding) this.el.append(h("div", { class: "collab-aside-slot" }));
    const others = listOf(listed, "bindings").filter((b) => !(binding && b.remoteCaseId === binding.remoteCaseId));
    if (others.length) {
      this.el.append(h("h4", {}, t("collabOthers")), h("ul", { class: "plain collab-list" }, others.map((b) =>
        h("li", { class: b.unavailable ? "collab-unavailable" : "" }, plain(b.projectLabel), " · ", plain(b.remoteAlias),
          h("span", { class: "muted" }, " · " + bindingState(b))))));
    }
  }

  joinError(text) {
    const el = this.el.querySelector(".collab-join-error");
    if (el) el.textContent = text;
  }

  // The case's own registration with the service, under the alias of its collaboration settings.
  async register() {
    const p = this.profile;
    const settings = p?.collaboration && typeof p.collaboration === "object" ? p.collaboration : {};
    if (!p || typeof p.caseId !== "string") return this.joinError(t("collabSettingsUnread"));
    if (!settings.enabled || !settings.alias) return this.joinError(t("collabRegisterNeedsSettings"));
    const root = this.root;
    const done = await attempt(() => api.call("PrepareCollaborationCaseRegistration",
      { remoteCaseId: p.caseId, remoteAlias: settings.alias, workspaceRoot: root }));
    if (!done) return;
    nudgeCollaboration();
    if (root === this.root) this.load();
  }

  // The pause is this machine's; the service is told so that the other members know.
  async pause(b) {
    const done = await attempt(() => api.call("PauseCollaborationCaseBinding", { remoteCaseId: b.remoteCaseId, workspaceRoot: b.workspaceRoot }));
    if (!done) return;
    if (done.collaborationWarning) showInfo(plain(done.collaborationWarning));
    nudgeCollaboration();
    this.load();
  }

  // This machine forgets the binding once the lawyer has read what it means: the shared case,
  // her membership and the case folder stay; what waits unsent in the outbox goes with it.
  async unbind(b) {
    const root = this.root;
    const listed = await api.call("ListCollaborationCaseControlOperations", { caseId: b.remoteCaseId }).catch(() => null);
    const ops = listOf(listed);
    if (ops.some((op) => op?.state === "in_flight")) return showInfo(t("collabUnbindBusy"));
    const ended = b.paused && b.pauseReason === "access_ended";
    const ask = [t(ended ? "collabUnbindEndedAsk" : "collabUnbindAsk", plain(b.remoteAlias)),
      ops.length ? t("collabUnbindDrops", ops.length) : ""].filter(Boolean).join("\n");
    if (!(await confirmDialog(t("collabUnbind"), ask, t("collabUnbindConfirm")))) return;
    const done = await attempt(() => api.call("UnbindCollaborationCase", { remoteCaseId: b.remoteCaseId, workspaceRoot: b.workspaceRoot }));
    if (!done) return;
    showInfo(t("collabUnbound", plain(b.remoteAlias)));
    nudgeCollaboration();
    if (root === this.root) this.load();
  }

  // Binding the same folder to the same remote case again ends a pause of the lawyer's.
  async resume(b) {
    const done = await attempt(() => api.call("BindCollaborationCase",
      { remoteCaseId: b.remoteCaseId, remoteAlias: b.remoteAlias, workspaceRoot: b.workspaceRoot }));
    // What was saved meanwhile waits in the program's outbox and leaves now.
    if (done) {
      if (done.collaborationWarning) showInfo(plain(done.collaborationWarning));
      nudgeCollaboration();
      this.load();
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
        this.joinError("");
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

}
