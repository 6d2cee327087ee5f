// Taking a remote case up on the case page: the invitations addressed to the lawyer and the cases
// she is a member of that no local case holds, as the service lists them. An invitation is
// accepted and bound (接受邀请并绑定) or declined (拒绝邀请); a case whose access ended takes up
// only a new invitation to the same case, which reopens it once the service confirms it.
import * as api from "./api.js";
import { nudgeCollaboration } from "./collab_nudge.js";
import { reads, serviceCall } from "./collab_routes.js";
import { acceptedInvitations } from "./collab_sync.js";
import { clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { confirmDialog } from "./sessions.js";

const listOf = (v, key) => {
  const list = key ? v?.[key] : v;
  return Array.isArray(list) ? list : [];
};

// `section` is the case page's collaboration section (its root, profile and load); `ended`, the
// binding whose access ended, when the form is to take up its case again.
export async function joinForm(section, opener, ended = null) {
  const root = section.root;
  const box = h("div", { class: "collab-join-form" }, h("p", { class: "muted" }, t("treeLoading")));
  opener.replaceWith(box);
  const [invited, member, listed] = await Promise.all([serviceCall("GET", reads.invitations()),
    ended ? Promise.resolve({ ok: false }) : serviceCall("GET", reads.cases()),
    api.call("ListCollaborationCaseBindings").catch(() => null)]);
  if (root !== section.root || !box.isConnected) return;
  const bound = new Set(listOf(listed, "bindings").map((b) => b?.remoteCaseId));
  const rows = [];
  for (const inv of invited.ok ? listOf(invited.answer, "items") : []) {
    if (typeof inv?.caseId !== "string") continue;
    if (ended ? inv.caseId !== ended.remoteCaseId : bound.has(inv.caseId)) continue;
    rows.push({ caseId: inv.caseId, alias: inv.caseAlias, role: inv.role, invitation: inv });
  }
  for (const c of member.ok ? listOf(member.answer, "items") : []) {
    if (typeof c?.caseId !== "string" || bound.has(c.caseId) || rows.some((r) => r.caseId === c.caseId)) continue;
    if (c.membershipStatus === "active") rows.push({ caseId: c.caseId, alias: c.alias, role: c.role });
  }
  clear(box);
  if (!invited.ok && !member.ok) {
    box.append(h("p", { class: "form-error" }, invited.status === 401 ? t("collabSync_auth_required") : t("collabServiceUnreachable")));
    return;
  }
  if (!rows.length) box.append(h("p", { class: "muted" }, t(ended ? "collabRejoinNone" : "collabJoinNone")));
  box.append(h("ul", { class: "plain collab-join-list" }, rows.map((row) => joinRow(section, row, ended))));
  box.querySelector("button[type=submit]")?.focus();
}

function answerInvitation(inv, decision) {
  return api.call("QueueCollaborationControlOperation", { kind: "invitation_respond", caseId: inv.caseId,
    invitationId: inv.invitationId, decision, expectedRevision: inv.revision, expectedCaseRevision: inv.caseRevision,
    expectedAccessRevision: inv.accessRevision });
}

function joinRow(section, row, ended) {
  const alias = h("input", { class: "collab-join-alias", maxlength: 80, value: plain(row.alias),
    "aria-label": t("collabAlias"), placeholder: t("collabAlias"), hidden: Boolean(ended) });
  const error = h("p", { class: "form-error", role: "alert" });
  const button = h("button", { type: "submit", class: "primary" }, row.invitation ? t("collabAcceptAndBind") : t("collabBind"));
  const inv = row.invitation;
  const decline = inv ? h("button", { type: "button", class: "collab-decline" }, t("collabDeclineInvitation")) : null;
  const form = h("form", { class: "collab-join-row" },
    h("span", { class: "collab-join-name", title: plain(row.alias) }, plain(row.alias) || t("collabInvitationNoAlias")),
    h("span", { class: "muted" }, " · " + [labelOf("collabRole", row.role, ""),
      inv ? t("collabInvitedBy", plain(inv.invitedBy?.name) || t("commentSomeone")) : ""].filter(Boolean).join(" · ")),
    alias, button, decline, error);
  decline?.addEventListener("click", async () => {
    if (!(await confirmDialog(t("collabDeclineInvitation"), t("collabDeclineAsk", plain(row.alias) || t("collabInvitationNoAlias")),
      t("collabDeclineInvitation")))) return;
    try {
      await answerInvitation(inv, "rejected");
    } catch (err) {
      error.textContent = t("failed", err.message);
      return;
    }
    nudgeCollaboration();
    form.replaceWith(h("p", { class: "muted" }, t("collabDeclined")));
  });
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const name = alias.value.trim();
    if (!name && !ended) return void (error.textContent = t("collabFieldsRequired"));
    const root = section.root;
    button.disabled = true;
    error.textContent = "";
    // The answer is queued before the case is bound, and withdrawn when the bind is refused:
    // a case is never bound to an invitation whose acceptance cannot leave. A case whose access
    // ended keeps its binding: the service's confirmation of the answer reopens it.
    let answer = null;
    try {
      if (inv) answer = await answerInvitation(inv, "accepted");
      if (!ended) {
        try {
          await api.call("BindCollaborationCase", { remoteCaseId: row.caseId, remoteAlias: name, workspaceRoot: root });
        } catch (err) {
          if (answer?.operationId) await api.call("DiscardCollaborationControlOperation", { operationId: answer.operationId }).catch(() => {});
          throw err;
        }
      }
      if (inv) acceptedInvitations.add(inv.caseId);
      if (!ended) await enableSharing(section, root, name);
    } catch (err) {
      error.textContent = t("failed", err.message);
      button.disabled = false;
      return;
    }
    nudgeCollaboration();
    if (root === section.root) section.load();
  });
  return h("li", {}, form);
}

// Joining a remote case is the lawyer's choice that this case collaborates: its collaboration
// settings are switched on (under the alias she bound it with) unless they are already; what
// else is shared (descriptions, outcome locations) stays as she set it.
async function enableSharing(section, root, alias) {
  const p = section.profile;
  if (!p || p.collaboration?.enabled) return;
  const now = p.collaboration && typeof p.collaboration === "object" ? p.collaboration : {};
  const saved = await api.call("SaveCaseCollaborationSettings", { workspaceRoot: root,
    expectedUpdatedAt: typeof p.updatedAt === "string" ? p.updatedAt : "",
    settings: { enabled: true, alias, shareTaskDescription: Boolean(now.shareTaskDescription),
      shareOutcomePath: Boolean(now.shareOutcomePath) } });
  if (root === section.root && saved && typeof saved === "object") section.profile = saved;
}
