// The organisations screen, opened from the header: the lawyer's organisations, one organisation's
// members and dashboard, the invitations addressed to the lawyer, the organisation notifications
// and the queue of organisation changes. The program reads the organisation service and checks
// every answer; a change (invite, answer an invitation, change a role, remove, leave) is queued
// in the program's journal and then sent one operation at a time, the queue read after each send.
import * as api from "./api.js";
import { dialog } from "./dialog.js";
import { clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { localTime } from "./timeline.js";

const notificationPage = 50;
// Sends in one go after a change; the program answers false once nothing is due.
const maxSends = 20;
const writableRoles = ["org_admin", "org_manager", "lawyer"];
const governingRoles = new Set(["org_owner", "org_admin"]);
// Operations that still wait for something the lawyer may give up; set-aside ones are not listed.
const discardable = new Set(["pending", "retry_wait", "auth_required", "permanent_failure", "revision_conflict"]);
const setAside = new Set(["discarded", "superseded"]);
const inviteeForm = /^(KQ[0-9]{8}|[^\s@]{1,120}@[^\s@]{1,190})$/;
const inviteDays = 7;

const listOf = (v) => (Array.isArray(v) ? v : []);
const count = (v) => (Number.isSafeInteger(v) && v > 0 ? v : 0);
const userName = (u) => plain(u?.name) || t("orgSomeone");
const cut = (text, cls = "org-name") => h("span", { class: cls, title: text }, text);

// The service's event times are UTC, also in their "YYYY-MM-DD HH:MM:SS" form without a zone.
function eventTime(text) {
  const value = String(text ?? "");
  return localTime(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(value) ? value + "Z" : value);
}

// The whole-second UTC form the program asks of an invitation's expiry.
export function inviteExpiry(now = Date.now(), days = inviteDays) {
  return new Date(now + days * 86400000).toISOString().replace(/\.\d{3}Z$/, "Z");
}

export class OrganizationsPage {
  constructor() {
    this.body = null;
    this.run = 0;
    this.orgs = [];
    this.selected = "";
    this.sending = false;
  }

  open() {
    this.close();
    const d = dialog(t("orgPage"), () => (this.body = null));
    this.dialog = d;
    this.body = h("div", { class: "org-page" }, h("p", { class: "muted" }, t("treeLoading")));
    d.body.append(this.body);
    this.selected = "";
    this.parts = {
      orgs: h("div", { class: "org-list" }), detail: h("div", { class: "org-detail" }),
      invitations: h("div", { class: "org-invitations" }), notifications: h("div", { class: "org-notifications" }),
      queue: h("div", { class: "org-queue" }),
      // What became of the lawyer's last change, above everything: the views below are read again.
      outcome: h("p", { class: "org-outcome", role: "status" }),
    };
    return this.load().then(() => this.send());
  }

  // At a sign-out nothing of the account stays on the screen.
  close() {
    this.dialog?.close();
    this.dialog = null;
    this.body = null;
  }

  live() {
    return Boolean(this.body?.isConnected);
  }

  async load() {
    const run = ++this.run;
    const [orgs, invitations, notifications, queue] = await Promise.allSettled([
      api.call("ListOrganizations"), api.call("ListMyOrganizationInvitations"),
      api.call("ListOrganizationNotifications", { cursor: "", limit: notificationPage }),
      api.call("GetOrganizationGovernanceSnapshot")]);
    if (run !== this.run || !this.live()) return;
    const p = this.parts;
    this.orgs = orgs.status === "fulfilled" ? listOf(orgs.value?.items) : [];
    clear(this.body).append(p.outcome,
      h("h3", {}, t("orgMine")), p.orgs, p.detail,
      h("h3", {}, t("orgInvitations")), p.invitations,
      h("h3", {}, t("orgNotifications")), p.notifications,
      h("h3", {}, t("orgQueue")), p.queue);
    this.renderOrgs(orgs);
    this.renderInvitations(invitations);
    this.renderNotifications(notifications, false);
    this.renderQueue(queue);
    if (this.selected && this.orgs.some((o) => o.id === this.selected)) this.select(this.selected);
    else {
      this.selected = "";
      clear(p.detail);
    }
  }

  aliasOf(id) {
    const org = this.orgs.find((o) => o?.id === id);
    return org ? plain(org.safeAlias) : t("orgUnknown");
  }

  renderOrgs(result) {
    const el = clear(this.parts.orgs);
    if (result.status === "rejected") return el.append(failure(result.reason));
    if (!this.orgs.length) return el.append(h("p", { class: "muted" }, t("orgNone")));
    el.append(h("ul", { class: "plain" }, this.orgs.map((org) => {
      const alias = plain(org.safeAlias);
      return h("li", { class: org.id === this.selected ? "org-row selected" : "org-row" },
        h("button", { class: "link org-open", title: alias, onclick: () => this.select(org.id) }, alias),
        h("span", { class: "muted" }, labelOf("orgRole", org.role, t("orgRoleOther"))));
    })));
  }

  async select(id) {
    this.selected = id;
    const org = this.orgs.find((o) => o.id === id);
    for (const li of this.parts.orgs.querySelectorAll(".org-row")) li.classList.remove("selected");
    this.parts.orgs.querySelectorAll(".org-row")[this.orgs.indexOf(org)]?.classList.add("selected");
    const detail = this.parts.detail;
    clear(detail).append(h("p", { class: "muted" }, t("treeLoading")));
    const run = this.run;
    const [members, dashboard] = await Promise.allSettled([
      api.call("ListOrganizationMembers", { organizationId: id }), api.call("GetOrganizationDashboard", { organizationId: id })]);
    if (run !== this.run || id !== this.selected || !this.live()) return;
    clear(detail).append(h("h4", {}, cut(plain(org?.safeAlias), "org-title")),
      this.dashboard(dashboard), h("h4", {}, t("orgMembers")), this.members(org, members), this.actions(org));
  }

  dashboard(result) {
    if (result.status === "rejected") return failure(result.reason);
    const d = result.value || {};
    const s = d.summary || {};
    const box = h("div", { class: "org-dashboard" },
      h("p", { class: "muted" }, labelOf("orgScope", d.visibilityScope, "")),
      h("p", {}, t("orgSummary", count(s.authorizedCaseCount), count(s.taskCount), count(s.attentionCount), count(s.reviewCount))));
    const workload = listOf(d.workload);
    if (workload.length) {
      box.append(h("ul", { class: "plain org-workload" }, workload.map((row) => {
        const parts = Object.entries(row?.byStatus && typeof row.byStatus === "object" ? row.byStatus : {})
          .filter(([, n]) => count(n)).map(([status, n]) => `${labelOf("status", status, t("orgStatusOther"))} ${count(n)}`);
        return h("li", {}, cut(userName(row?.member)), h("span", { class: "muted" },
          " · " + [t("orgTasks", count(row?.taskCount)), ...parts].join(" · ")));
      })));
    }
    const cases = listOf(d.cases);
    if (cases.length) {
      box.append(h("ul", { class: "plain org-cases" }, cases.map((c) => {
        const meta = [t("orgLead", userName(c?.lead)), t("orgCaseTasks", count(c?.taskCount), count(c?.completedTaskCount)),
          count(c?.attentionCount) ? t("orgAttention", count(c.attentionCount)) : "",
          count(c?.reviewCount) ? t("orgReview", count(c.reviewCount)) : "",
          c?.nextPlannedAt ? t("orgNextPlanned", localTime(c.nextPlannedAt)) : "",
          t("orgLastActivity", eventTime(c?.lastActivityAt))].filter(Boolean);
        return h("li", {}, cut(plain(c?.safeAlias)), h("div", { class: "muted" }, meta.join(" · ")));
      })));
      // The planned times are the lawyers' own entries, never a statutory deadline.
      if (d.plannedAtPolicy === "lawyer_entered_not_statutory_deadline") box.append(h("p", { class: "muted" }, t("orgPlannedPolicy")));
    } else if (d.visibilityScope !== "organization_governance_only") {
      box.append(h("p", { class: "muted" }, t("orgNoCases")));
    }
    return box;
  }

  members(org, result) {
    if (result.status === "rejected") return failure(result.reason);
    const items = listOf(result.value?.items);
    if (!items.length) return h("p", { class: "muted" }, t("orgNoMembers"));
    const governs = governingRoles.has(org?.role);
    return h("ul", { class: "plain org-members" }, items.map((m) => {
      const row = h("li", { class: "org-member" }, cut(userName(m?.user)),
        h("span", { class: "muted" }, ` · ${plain(m?.user?.publicId)} · ${labelOf("orgRole", m?.role, t("orgRoleOther"))}`));
      if (governs && m?.role !== "org_owner" && typeof m?.user?.publicId === "string") {
        const role = h("select", { "aria-label": t("orgRoleChoose") },
          writableRoles.map((r) => h("option", { value: r, selected: r === m.role }, labelOf("orgRole", r))));
        row.append(h("span", { class: "org-member-actions" }, role,
          h("button", { onclick: () => role.value !== m.role && this.queue({ kind: "member_role_change", organizationId: org.id,
            targetPublicId: m.user.publicId, role: role.value }) }, t("orgRoleChange")),
          confirmButton(t("orgRemove"), t("orgRemoveConfirm"), () => this.queue({ kind: "member_remove", organizationId: org.id,
            targetPublicId: m.user.publicId }))));
      }
      return row;
    }));
  }

  // Inviting (for those who govern) and leaving.
  actions(org) {
    const box = h("div", { class: "org-actions" });
    if (governingRoles.has(org?.role)) {
      const invitee = h("input", { name: "invitee", "aria-label": t("orgInvitee"), placeholder: t("orgInvitee") });
      const role = h("select", { name: "role", "aria-label": t("orgRoleChoose") },
        writableRoles.map((r) => h("option", { value: r, selected: r === "lawyer" }, labelOf("orgRole", r))));
      const error = h("p", { class: "form-error", role: "alert" });
      const form = h("form", { class: "org-invite" }, invitee, role, h("button", { type: "submit" }, t("orgInvite")), error);
      form.addEventListener("submit", async (ev) => {
        ev.preventDefault();
        // The service keeps e-mail addresses in lower case; a public id as written.
        const raw = invitee.value.trim();
        const value = /^kq[0-9]{8}$/i.test(raw) ? raw.toUpperCase() : raw.toLowerCase();
        if (!inviteeForm.test(value)) {
          error.textContent = t("orgInviteeInvalid");
          return invitee.focus();
        }
        error.textContent = "";
        if (await this.queue({ kind: "invitation_create", organizationId: org.id, invitee: value, role: role.value,
          expiresAt: inviteExpiry() }, error)) invitee.value = "";
      });
      box.append(h("p", { class: "muted" }, t("orgInviteNote", inviteDays)), form);
    }
    if (org?.role !== "org_owner") {
      box.append(confirmButton(t("orgLeave"), t("orgLeaveConfirm"), () => this.queue({ kind: "member_leave", organizationId: org.id })));
    }
    return box;
  }

  renderInvitations(result) {
    const el = clear(this.parts.invitations);
    if (result.status === "rejected") return el.append(failure(result.reason));
    const items = listOf(result.value?.items);
    if (!items.length) return el.append(h("p", { class: "muted" }, t("orgNoInvitations")));
    el.append(h("ul", { class: "plain" }, items.map((inv) => {
      const meta = [t("orgInvitedBy", userName(inv?.invitedBy)), labelOf("orgRole", inv?.role, t("orgRoleOther")),
        labelOf("orgInvitation", inv?.status, t("orgStatusOther")), t("orgExpires", localTime(inv?.expiresAt))];
      const answer = (decision) => this.queue({ kind: "invitation_respond", organizationId: inv.organizationId,
        invitationId: inv.id, decision });
      return h("li", { class: "org-invitation" }, cut(plain(inv?.organizationSafeAlias)),
        h("div", { class: "muted" }, meta.join(" · ")),
        inv?.status === "pending" ? h("div", { class: "card-actions" },
          h("button", { class: "primary", onclick: () => answer("accept") }, t("orgAccept")),
          h("button", { onclick: () => answer("reject") }, t("orgReject"))) : null);
    })));
  }

  renderNotifications(result, append) {
    const el = this.parts.notifications;
    if (!append) clear(el);
    el.querySelector(".org-more")?.remove();
    if (result.status === "rejected") return el.append(failure(result.reason));
    const items = listOf(result.value?.items);
    if (!append && !items.length) return el.append(h("p", { class: "muted" }, t("orgNoNotifications")));
    let list = el.querySelector("ul");
    if (!list) el.append(list = h("ul", { class: "plain" }));
    for (const n of items) {
      const who = n?.actor || n?.detectedBy;
      const meta = [this.aliasOf(n?.organizationId), n?.member ? userName(n.member) : "", who ? t("orgBy", userName(who)) : "",
        eventTime(n?.createdAt)].filter(Boolean);
      list.append(h("li", { class: n?.readAt ? "org-notice" : "org-notice unread" },
        h("span", {}, labelOf("orgNotice", n?.kind, t("orgNoticeOther"))), h("div", { class: "muted" }, meta.join(" · "))));
    }
    const next = result.value?.nextCursor;
    if (typeof next === "string" && next && items.length) {
      el.append(h("button", { class: "link org-more", onclick: async () => {
        const page = await Promise.allSettled([api.call("ListOrganizationNotifications", { cursor: next, limit: notificationPage })]);
        if (this.live()) this.renderNotifications(page[0], true);
      } }, t("orgMore")));
    }
  }

  renderQueue(result) {
    if (result.status === "fulfilled") this.journal = result.value;
    const el = clear(this.parts.queue);
    if (result.status === "rejected") return el.append(failure(result.reason));
    const ops = listOf(result.value?.operations).filter((op) => !setAside.has(op?.state));
    if (!ops.length) return el.append(h("p", { class: "muted" }, t("orgQueueEmpty")));
    el.append(h("ul", { class: "plain" }, ops.map((op) => {
      const target = plain(op.invitee || op.targetPublicId || "");
      const what = [labelOf("orgOp", op.kind, t("orgOpOther")), this.aliasOf(op.organizationId), target,
        op.kind === "member_role_change" || op.kind === "invitation_create" ? labelOf("orgRole", op.role, "") : "",
        op.kind === "invitation_respond" ? labelOf("orgDecision", op.decision, "") : ""].filter(Boolean);
      const meta = [labelOf("orgOpState", op.state, t("orgStatusOther")),
        errorOf(op),
        op.state === "retry_wait" && op.nextAttemptAt ? t("orgNextAttempt", localTime(op.nextAttemptAt)) : "",
        t("orgQueued", localTime(op.createdAt))].filter(Boolean);
      const buttons = [];
      if (op.state === "revision_conflict") {
        buttons.push(h("button", { onclick: () => this.manage("RequeueOrganizationGovernanceOperationAfterRevalidation", op) },
          t("orgRequeue")));
      }
      if (discardable.has(op.state)) {
        buttons.push(confirmButton(t("collabDiscard"), t("collabDiscardConfirm"),
          () => this.manage("DiscardOrganizationGovernanceOperation", op)));
      }
      return h("li", { class: `org-op state-${String(op.state).replace(/[^a-z_]/g, "")}` },
        h("span", { class: "org-op-text" }, what.join(" · ")), h("div", { class: "muted" }, meta.join(" · ")),
        buttons.length ? h("div", { class: "card-actions" }, buttons) : null);
    })));
  }

  // Queues a change, sends it, and reads the views again. A refusal is told where the lawyer acted
  // (`error`) or above the queue.
  async queue(request, error) {
    this.parts.outcome.textContent = "";
    try {
      const view = await api.call("QueueOrganizationGovernanceOperation", request);
      if (this.live()) this.renderQueue({ status: "fulfilled", value: view });
    } catch (err) {
      this.refused(err, error);
      return false;
    }
    await this.send();
    if (!this.live()) return true;
    this.tell(request);
    await this.load();
    return true;
  }

  // The newest operation of the same intent, as the last read of the queue has it.
  tell(request) {
    const same = (op) => ["kind", "organizationId", "invitationId", "targetPublicId", "invitee", "role", "expiresAt", "decision"]
      .every((key) => (op?.[key] ?? "") === (request[key] ?? ""));
    const op = listOf(this.journal?.operations).filter(same).pop();
    if (!op) return;
    const parts = [labelOf("orgOp", op.kind, t("orgOpOther")), labelOf("orgOpState", op.state, t("orgStatusOther"))];
    if (errorOf(op)) parts.push(errorOf(op));
    const outcome = this.parts.outcome;
    outcome.textContent = t("orgOutcome", parts[0], parts.slice(1).join(" · "));
    outcome.className = op.state === "succeeded" || op.state === "pending" || op.state === "in_flight"
      ? "org-outcome" : "org-outcome form-error";
    outcome.scrollIntoView({ block: "nearest" });
  }

  async manage(method, op) {
    try {
      const view = await api.call(method, { operationId: op.operationId });
      if (this.live()) this.renderQueue({ status: "fulfilled", value: view });
    } catch (err) {
      this.refused(err);
      return;
    }
    if (method.startsWith("Requeue")) {
      await this.send();
      if (this.live()) await this.load();
    }
  }

  refused(err, where) {
    const text = t("failed", err.message);
    if (where) where.textContent = text;
    else if (this.live()) this.parts.queue.prepend(h("p", { class: "form-error", role: "alert" }, text));
  }

  // Sends the due operations one at a time, reading the queue after each, until the program has
  // nothing due. A failed send is shown above the queue and ends the round.
  async send() {
    if (this.sending || !this.live()) return;
    this.sending = true;
    try {
      for (let n = 0; n < maxSends && this.live(); n++) {
        let more;
        try {
          more = await api.call("ProcessNextOrganizationGovernanceOperation");
        } catch (err) {
          this.refused(err);
          break;
        }
        const view = await Promise.allSettled([api.call("GetOrganizationGovernanceSnapshot")]);
        if (this.live()) this.renderQueue(view[0]);
        if (more !== true) break;
      }
    } finally {
      this.sending = false;
    }
  }
}

// The reason of a failed send; a revision conflict is told by its state alone.
function errorOf(op) {
  if (!op?.lastErrorCode || op.lastErrorCode === "revision_conflict") return "";
  return labelOf("orgError", op.lastErrorCode, t("orgError_other"));
}

function failure(err) {
  return h("p", { class: "form-error" }, t("failed", err instanceof Error ? err.message : String(err)));
}

// Two clicks: the first turns the button into its confirmation.
function confirmButton(label, confirmLabel, run) {
  const button = h("button", { class: "org-confirm" }, label);
  button.addEventListener("click", () => {
    if (!button.classList.contains("confirm")) {
      button.classList.add("confirm");
      button.textContent = confirmLabel;
      return;
    }
    button.disabled = true;
    run();
  });
  return button;
}
