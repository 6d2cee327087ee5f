// The case page's operations set aside because the case's access changed (or saved before every
// change carried the access it was decided under): each says what it was, and the lawyer sends it
// again under the case's present access ("重新发送") or gives it up ("放弃"); and those the service
// refused for good, with its reason, given up only. Task status changes live with the case's
// tasks, the other operations in the account's outbox.
import * as api from "./api.js";
import { nudgeCollaboration } from "./collab_nudge.js";
import { h, plain } from "./dom.js";
import { labelOf, programReason, t } from "./labels.js";
import { showInfo } from "./notices.js";

const listOf = (v, key) => {
  const list = key ? v?.[key] : v;
  return Array.isArray(list) ? list : [];
};
const setAside = (op) => op?.state === "permanent_error" && op.lastErrorCode === "access_revalidation_required";
// A status change the service refused for good (a 403, another 4xx): said in words, given up only.
const refused = (op) => op?.state === "permanent_error" && op.lastErrorCode !== "access_revalidation_required";

// The set-aside items of one case: its tasks' head status changes, then its outbox operations.
export async function setAsideItems(binding, tasks) {
  const items = [];
  for (const task of listOf(tasks)) {
    const head = listOf(task?.syncOperations)[0];
    if (refused(head)) {
      items.push({ what: t("collabRefusedStatus", plain(task.title), labelOf("status", head.targetStatus, head.targetStatus),
        programReason(head.lastError) || t("collabFailure_other")),
      discard: () => api.call("DiscardCollaborationSyncOperation", { workspaceRoot: binding.workspaceRoot, taskId: task.id, operationId: head.operationId }) });
      continue;
    }
    if (!setAside(head)) continue;
    items.push({ what: t("collabAsideStatus", plain(task.title), labelOf("status", head.targetStatus, head.targetStatus)),
      resend: () => api.call("ResendCollaborationSyncOperation", { workspaceRoot: binding.workspaceRoot, taskId: task.id, operationId: head.operationId }),
      discard: () => api.call("DiscardCollaborationSyncOperation", { workspaceRoot: binding.workspaceRoot, taskId: task.id, operationId: head.operationId }) });
  }
  const listed = await api.call("ListCollaborationCaseControlOperations", { caseId: binding.remoteCaseId }).catch(() => null);
  const titles = new Map(listOf(tasks).map((task) => [task?.id, task?.title]));
  for (const op of listOf(listed)) {
    const title = op.kind === "task_save" ? plain(op.title || titles.get(op.taskId) || "") : "";
    const what = title ? t("collabAsideTask", title) : labelOf("collabOp", op.kind, t("collabOpOther"));
    const discard = () => api.call("DiscardCollaborationControlOperation", { operationId: op.operationId });
    if (setAside(op)) {
      items.push({ what, resend: () => api.call("ResendCollaborationControlOperation", { operationId: op.operationId }), discard });
    } else if (op?.state === "permanent_error" || op?.state === "conflict") {
      // Refused for good, or in conflict with what the service holds: said with the service's
      // reason, and given up only; it holds back nothing else of the case.
      items.push({ what: t("collabRefusedOp", what, programReason(op.lastError) || t("collabFailure_other")), discard });
    }
  }
  return items;
}

// The lists under their headings (set aside, then refused by the service); `done` redraws the
// case page after a choice.
export function setAsideList(items, done) {
  const aside = items.filter((item) => item.resend), refusedItems = items.filter((item) => !item.resend);
  const lists = [];
  if (aside.length) lists.push(listUnder("collab-aside", "collabAsideTitle", "collabAsideHint", aside, done));
  if (refusedItems.length) lists.push(listUnder("collab-refused", "collabRefusedTitle", "collabRefusedHint", refusedItems, done));
  return lists.length ? h("div", {}, lists) : null;
}

function listUnder(kind, title, hint, items, done) {
  return h("div", { class: kind }, h("h4", {}, t(title)),
    h("p", { class: "muted" }, t(hint)),
    h("ul", { class: "plain" }, items.map((item) => {
      const error = h("p", { class: "form-error", role: "alert" });
      const act = (fn) => async (ev) => {
        const row = ev.target.closest("li");
        row.querySelectorAll("button").forEach((b) => (b.disabled = true));
        error.textContent = "";
        try {
          const answer = await fn();
          if (typeof answer?.collaborationWarning === "string" && answer.collaborationWarning) showInfo(plain(answer.collaborationWarning));
        } catch (err) {
          error.textContent = t("failed", err.message);
          row.querySelectorAll("button").forEach((b) => (b.disabled = false));
          return;
        }
        nudgeCollaboration();
        done();
      };
      return h("li", { class: `${kind}-item` }, h("span", { class: "collab-aside-what" }, item.what),
        h("div", { class: "card-actions" },
          item.resend ? h("button", { class: "collab-aside-resend", onclick: act(item.resend) }, t("collabAsideResend")) : null,
          h("button", { class: "collab-aside-discard", onclick: act(item.discard) }, t("collabDiscard"))),
        error);
    })));
}
