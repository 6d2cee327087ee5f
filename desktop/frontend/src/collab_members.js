// The case's members as the service lists them, and what the lawyer does about them from the case
// page: the owner invites a colleague of her organisation (邀请同事), removes a member (移出) or asks
// one to take the case over (请其接任负责人); a member leaves (退出本案协作); any member hands a
// shared task to another (交接事项); a transfer asked of her is answered, one she asked for is
// withdrawn; a hand-off of a task to her is answered. Each is
// queued in the program's outbox and leaves with the collaboration cycle; the service's refusal
// comes back in words among the case's refused operations (collab_aside.js).
import * as api from "./api.js";
import { nudgeCollaboration } from "./collab_nudge.js";
import { reads, serviceCall } from "./collab_routes.js";
import { ownUserId } from "./collab_words.js";
import { sharedTasks } from "./comments.js";
import { clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { showInfo } from "./notices.js";
import { confirmDialog } from "./sessions.js";
import { localTime } from "./timeline.js";

const listOf = (v, key) => {
  const list = key ? v?.[key] : v;
  return Array.isArray(list) ? list : [];
};
const userId = (v) => (Number.isSafeInteger(v) && v > 0 ? v : 0);

// An invitation or a transfer runs out at the end of the day `days` from today, the lawyer's local
// midnight: whole days, however late she sends it.
export function endOfDayAfter(days, now = new Date()) {
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate() + days + 1);
  return end.toISOString();
}

async function queue(request) {
  await api.call("QueueCollaborationControlOperation", request);
  nudgeCollaboration();
}

// The active members of the lawyer's organisations but herself, for 邀请同事.
export async function organisationColleagues(me) {
  const orgs = listOf(await api.call("ListOrganizations"), "items");
  const lists = await Promise.all(orgs.map((o) => api.call("ListOrganizationMembers", { organizationId: o.id }).catch(() => null)));
  const seen = new Set(), out = [];
  for (const m of lists.flatMap((l) => listOf(l, "items"))) {
    const id = userId(m?.user?.id);
    if (!id || id === me || seen.has(id) || m.status !== "active") continue;
    seen.add(id);
    out.push({ id, name: plain(m.user.name) || t("orgSomeone") });
  }
  return out;
}

export class CaseMembers {
  constructor() {
    this.el = h("div", { class: "collab-members" });
    this.binding = null;
    this.tasks = [];
    this.read = 0;
  }

  // The case page read its tasks: the hand-off form offers its shared ones.
  tasksChanged(tasks) {
    this.tasks = tasks;
    if (this.binding) this.show(this.binding, tasks);
  }

  element() {
    return this.el;
  }

  // The members of the shared case `binding` (or nothing for a case not shared).
  async show(binding, tasks = this.tasks) {
    this.binding = binding;
    this.tasks = tasks;
    const read = ++this.read;
    if (!binding) return void clear(this.el);
    const me = ownUserId(binding.accountScope);
    const [members, transfers, snapshot, ops] = await Promise.all([serviceCall("GET", reads.caseMembers(binding.remoteCaseId)),
      serviceCall("GET", reads.ownerTransfers()), api.call("GetCollaborationSyncSnapshot").catch(() => null),
      api.call("ListCollaborationCaseControlOperations", { caseId: binding.remoteCaseId }).catch(() => null)]);
    if (read !== this.read || !this.el.isConnected) return;
    const queued = listOf(ops);
    clear(this.el).append(h("h4", {}, t("collabMembers")));
    if (!members.ok) {
      this.el.append(h("p", { class: "form-error" }, t("collabMembersUnread", members.message || labelOf("collabFailure", members.code,
        t("collabServiceUnreachable")))));
    } else {
      const rows = listOf(members.answer, "items").filter((m) => userId(m?.userId) && m.membershipStatus === "active");
      this.el.append(h("ul", { class: "plain collab-member-list" }, rows.map((m) => this.memberRow(binding, m, me, queued))),
        ...this.handoffForm(binding, rows.filter((m) => userId(m.userId) !== me)));
    }
    const mine = transfers.ok ? listOf(transfers.answer, "items").filter((x) => x?.caseId === binding.remoteCaseId) : [];
    const asks = [...mine.map((x) => this.transferRow(binding, x, me, queued)),
      ...this.handoffRows(binding, snapshot, queued)].filter(Boolean);
    if (asks.length) this.el.append(h("ul", { class: "plain collab-requests" }, asks));
  }

  memberRow(binding, m, me, queued) {
    const id = userId(m.userId);
    const name = plain(m.name) || t("orgSomeone");
    const owner = binding.role === "owner";
    const waiting = (kind) => queued.some((op) => op?.kind === kind && (kind === "member_leave" || op.userId === id || op.toUserId === id) &&
      !["permanent_error", "conflict"].includes(op.state));
    const actions = [];
    if (id === me && binding.role !== "owner" && !waiting("member_leave")) {
      actions.push(h("button", { class: "collab-leave", onclick: () => this.leave(binding, m) }, t("collabLeave")));
    }
    if (owner && id !== me && !waiting("member_remove")) {
      actions.push(h("button", { class: "collab-remove", onclick: () => this.remove(binding, m, name) }, t("collabRemove")));
    }
    if (owner && id !== me && !waiting("owner_transfer_create")) {
      actions.push(h("button", { class: "collab-transfer", onclick: () => this.transfer(binding, m, name) }, t("collabTransfer")));
    }
    return h("li", { class: "collab-member" },
      h("span", { class: "collab-member-name", title: name }, id === me ? t("collabMemberMe", name) : name),
      h("span", { class: "muted" }, " · " + labelOf("collabRole", m.role, "")),
      actions.length ? h("span", { class: "card-actions" }, actions) : null);
  }

  async remove(binding, m, name) {
    if (!(await confirmDialog(t("collabRemove"), t("collabRemoveAsk", name), t("collabRemoveConfirm")))) return;
    await this.act(() => queue({ kind: "member_remove", caseId: binding.remoteCaseId, userId: userId(m.userId),
      expectedRevision: m.revision }), t("collabRemoveQueued", name));
  }

  async leave(binding, m) {
    if (!(await confirmDialog(t("collabLeave"), t("collabLeaveAsk", plain(binding.remoteAlias)), t("collabLeaveConfirm")))) return;
    await this.act(() => queue({ kind: "member_leave", caseId: binding.remoteCaseId, expectedRevision: m.revision }),
      t("collabLeaveQueued"));
  }

  async transfer(binding, m, name) {
    if (!(await confirmDialog(t("collabTransfer"), t("collabTransferAsk", name), t("collabTransferConfirm")))) return;
    await this.act(() => queue({ kind: "owner_transfer_create", caseId: binding.remoteCaseId, toUserId: userId(m.userId),
      expiresAt: endOfDayAfter(7) }), t("collabTransferQueued", name));
  }

  // A transfer of the case's ownership: asked of her (accept, decline) or by her (withdraw).
  transferRow(binding, x, me, queued) {
    const answered = queued.some((op) => op?.transferId === x.transferId && !["permanent_error", "conflict"].includes(op.state));
    if (answered || typeof x.transferId !== "string") return null;
    const base = { caseId: binding.remoteCaseId, transferId: x.transferId, expectedRevision: x.revision };
    const until = x.expiresAt ? localTime(x.expiresAt) : "";
    if (userId(x.toUser?.id) === me) {
      const respond = (decision) => () => this.act(() => queue({ kind: "owner_transfer_respond", decision, ...base }),
        t(decision === "accepted" ? "collabTransferAccepted" : "collabTransferDeclined"));
      return h("li", { class: "collab-request" }, t("collabTransferAsked", plain(x.fromUser?.name) || t("orgSomeone"), until),
        h("span", { class: "card-actions" },
          h("button", { class: "primary collab-transfer-accept", onclick: respond("accepted") }, t("collabAccept")),
          h("button", { class: "collab-transfer-decline", onclick: respond("rejected") }, t("collabDecline"))));
    }
    if (userId(x.fromUser?.id) === me) {
      return h("li", { class: "collab-request" }, t("collabTransferPending", plain(x.toUser?.name) || t("orgSomeone"), until),
        h("span", { class: "card-actions" }, h("button", { class: "collab-transfer-revoke",
          onclick: () => this.act(() => queue({ kind: "owner_transfer_revoke", ...base }), t("collabTransferRevoked")) },
        t("collabWithdraw"))));
    }
    return null;
  }

  // A shared task handed to another member, with a note for her: she answers it on her machine.
  handoffForm(binding, others) {
    const tasks = sharedTasks(binding, this.tasks);
    if (!tasks.length || !others.length) return [];
    const task = h("select", { class: "collab-handoff-task", "aria-label": t("collabHandoffTask") },
      tasks.map((x) => h("option", { value: x.remoteTaskId }, plain(x.title))));
    const to = h("select", { class: "collab-handoff-to", "aria-label": t("collabHandoffTo") },
      others.map((m) => h("option", { value: String(m.userId) }, plain(m.name) || t("orgSomeone"))));
    const note = h("input", { class: "collab-handoff-note", maxlength: 2000, "aria-label": t("collabHandoffNote"),
      placeholder: t("collabHandoffNote") });
    const form = h("form", { class: "collab-handoff-form" }, h("span", {}, t("collabHandoff")), task,
      h("span", {}, t("collabHandoffToWord")), to, note, h("button", { type: "submit" }, t("collabHandoffSend")));
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      const chosen = tasks.find((x) => x.remoteTaskId === task.value);
      const name = to.selectedOptions[0]?.textContent ?? "";
      this.act(() => queue({ kind: "handoff_start", caseId: binding.remoteCaseId, taskId: chosen.remoteTaskId,
        toUserId: Number(to.value), note: note.value.trim(), expectedRevision: chosen.remoteRevision }),
      t("collabHandoffQueued", plain(chosen.title), name));
    });
    return [form];
  }

  // The hand-offs of this case's tasks asked of her and not yet answered.
  handoffRows(binding, snapshot, queued) {
    const notices = listOf(snapshot, "notifications").filter((n) => n?.caseId === binding.remoteCaseId);
    const settled = new Set(notices.filter((n) => n.kind === "handoff_accepted" || n.kind === "handoff_rejected")
      .map((n) => n.payload?.handoffId));
    for (const op of queued) if (op?.kind === "handoff_response") settled.add(op.handoffId);
    return notices.filter((n) => n.kind === "handoff_requested" && !n.readAt && !settled.has(n.payload?.handoffId))
      .map((n) => {
        const respond = (decision) => () => this.act(() => queue({ kind: "handoff_response", caseId: binding.remoteCaseId,
          handoffId: n.payload.handoffId, decision, expectedRevision: n.payload.revision, notificationId: n.id }),
        t(decision === "accepted" ? "collabHandoffAccepted" : "collabHandoffDeclined"));
        return h("li", { class: "collab-request" }, t("collabHandoffAsked", plain(n.actorName) || t("orgSomeone"), plain(n.payload.title)),
          h("span", { class: "card-actions" },
            h("button", { class: "primary collab-handoff-accept", onclick: respond("accepted") }, t("collabAccept")),
            h("button", { class: "collab-handoff-decline", onclick: respond("rejected") }, t("collabDecline"))));
      });
  }

  // Queues what she chose, says so, and reads the members again; a refusal of the program is said.
  async act(fn, done) {
    try {
      await fn();
    } catch (err) {
      showInfo(t("failed", err.message));
      return;
    }
    showInfo(done);
    if (this.binding) this.show(this.binding);
  }

  // The case's owner invites a colleague of her organisation; the invitation leaves with the
  // outbox. `opener` is the 邀请同事 button the form opens under.
  async inviteForm(binding, opener) {
    const open = opener.closest(".case-collab")?.querySelector(".collab-invite-form");
    // A form that could not be filled goes, so that the button tries again.
    if (open?.classList.contains("collab-invite-failed")) open.remove();
    else if (open) return;
    const form = h("form", { class: "collab-invite-form" }, h("p", { class: "muted" }, t("treeLoading")));
    opener.parentElement.after(form);
    let members;
    try {
      members = await organisationColleagues(ownUserId(binding.accountScope));
    } catch (err) {
      form.classList.add("collab-invite-failed");
      clear(form).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return;
    }
    if (!form.isConnected) return;
    clear(form);
    if (!members.length) return void form.append(h("p", { class: "muted" }, t("collabInviteNoColleague")));
    const who = h("select", { name: "user", "aria-label": t("collabInviteWho") },
      members.map((m) => h("option", { value: String(m.id) }, m.name)));
    const role = h("select", { name: "role", "aria-label": t("collabInviteRole") },
      ["member", "reviewer"].map((r) => h("option", { value: r }, labelOf("collabRole", r, r))));
    const days = h("select", { name: "days", "aria-label": t("collabInviteExpiry") },
      [7, 14, 30].map((d) => h("option", { value: String(d) }, t("collabInviteDays", d))));
    const error = h("p", { class: "form-error", role: "alert" });
    const send = h("button", { type: "submit", class: "primary" }, t("collabInviteSend"));
    form.append(who, role, days, send, h("button", { type: "button", onclick: () => form.remove() }, t("cancel")), error);
    send.focus();
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      error.textContent = "";
      try {
        await queue({ kind: "invitation_create", caseId: binding.remoteCaseId, userId: Number(who.value), role: role.value,
          expectedRevision: binding.caseRevision ?? 0, expiresAt: endOfDayAfter(Number(days.value)) });
      } catch (err) {
        error.textContent = t("failed", err.message);
        return;
      }
      form.replaceWith(h("p", { class: "muted collab-invite-queued" }, t("collabInviteQueued")));
    });
  }
}
