// The lawyer's words for the collaboration cycle's state and for the service's notices: the
// 同步状态 line (syncSummary), a notice's text (noticeText) and the program's table of notice
// kinds behind it.
import * as api from "./api.js";
import { plain } from "./dom.js";
import { labelOf, programReason, t } from "./labels.js";

const listOf = (v, key) => {
  const list = key ? v?.[key] : v;
  return Array.isArray(list) ? list : [];
};
const count = (v) => (Number.isSafeInteger(v) && v > 0 ? v : 0);

// The comments still to send, and those refused for good, as the last cycle found them: the
// program's snapshot counts only the outbox's operations.
let commentsWaiting = 0;
let commentsRefused = 0;
export function setCommentCounts(waiting, refused) {
  commentsWaiting = waiting;
  commentsRefused = refused;
}

// The cycle's own words that the counts of the line already say better.
const genericWords = () => new Set([t("collabSync_conflict"), t("collabHealthPermanent"), t("collabHealthRetry"),
  t("collabHealthPending"), t("collabSync_auth_required")]);

// The account's sync state in the lawyer's words: "已同步" only when the last cycle succeeded and
// nothing waits in any queue (control operations, task changes, comments), nothing was refused or
// set aside, no conflict is open, no notice was set aside unseen and no case holds operations
// back by a pause. `binding`, on a case page, is that case's: its pause or its ended access is
// said first.
export function syncSummary(s, binding = null) {
  const said = typeof s?.lastError === "string" && /[\u4e00-\u9fff]/.test(s.lastError) ? programReason(s.lastError) : "";
  const fault = said && !genericWords().has(said) ? said : "";
  const parts = [];
  const reason = binding?.paused ? binding.pauseReason || "user_paused" : "";
  if (reason === "user_paused") parts.push(t("collabSummaryCasePaused"));
  if (reason === "access_ended") parts.push(t(binding.membershipStatus === "left" ? "collabSummaryCaseLeft" : "collabSummaryCaseEnded"));
  switch (s?.status) {
    case "auth_required":
      parts.push(t("collabSync_auth_required"));
      break;
    case "syncing":
    case "idle":
      parts.push(t(`collabSync_${s.status}`));
      break;
    case "retry_wait":
      parts.push(fault || t("collabSync_retry_wait"));
      break;
    case "permanent_error":
    case "conflict":
    case "pending":
    case "synced":
      if (fault) parts.push(fault);
      break;
    default:
      parts.push(t("collabSyncUnknown"));
  }
  const waiting = count(s?.waitingOperationCount ?? s?.pendingOperationCount) + commentsWaiting;
  const counted = [
    [waiting, "collabSummaryWaiting"],
    [count(s?.refusedOperationCount) + commentsRefused, "collabSummaryRefused"],
    [count(s?.setAsideOperationCount), "collabSummarySetAside"],
    [count(s?.conflictCount) + count(s?.pausedConflictCount), "collabSummaryConflicts"],
    [count(s?.pausedOperationCount), "collabSummaryPaused"],
    [count(s?.setAsideNotificationCount), "collabSummaryNoticesSetAside"],
  ].filter(([n]) => n > 0).map(([n, key]) => t(key, n));
  parts.push(...counted);
  if (!parts.length && s?.status === "synced") parts.push(t("collabSync_synced"));
  if (!parts.length) parts.push(t(s?.status === "pending" ? "collabSync_pending" : "collabSync_permanent_error"));
  return parts.join(" · ");
}

// The program's table of notification kinds and their texts, read once.
let kindsRead = null;
export function notificationKinds() {
  if (!kindsRead) {
    kindsRead = api.call("ListCollaborationNotificationKinds").then((v) => {
      const map = new Map(listOf(v, "kinds").map((k) => [k?.kind, k]));
      return { map, other: typeof v?.otherLabel === "string" ? v.otherLabel : "" };
    }, () => {
      kindsRead = null;
      return { map: new Map(), other: "" };
    });
  }
  return kindsRead;
}

// Notices of a case's members name the case (its alias here) and who acted; the lawyer's own
// removal says that it is hers.
const memberKinds = new Set(["case_member_added", "case_member_removed", "case_member_left", "case_member_role_changed",
  "case_sync_paused", "case_sync_resumed"]);

// A notice the program set aside (a stored "unknown" one is of a kind it did not know): what was
// wrong with it, for the lawyer to pass on to whoever runs the service.
function setAsideText(n, kinds) {
  const p = n?.payload && typeof n.payload === "object" ? n.payload : {};
  const kind = typeof p.kind === "string" ? p.kind : "";
  const label = kinds?.map.get(kind)?.label;
  const which = label ? `“${label}”` : t("collabSetAsideOne");
  const field = typeof p.field === "string" && p.field ? labelOf("collabField", p.field, t("collabFieldNamed", p.field)) : "";
  if (!label && (p.reason ?? "unknown_kind") === "unknown_kind") return t("collabSetAside_unknown_kind", kind || t("collabSetAsideNoKind"));
  const reason = ["missing_field", "extra_field", "duplicate_id"].includes(p.reason) ? p.reason : "invalid_field";
  return t(`collabSetAside_${reason}`, which, field);
}

// The signed-in user's id, from the account scope ("…|user:42").
export function ownUserId(scope) {
  const m = /\|user:(\d+)$/.exec(String(scope ?? ""));
  return m ? Number(m[1]) : 0;
}

// A notification in the lawyer's words: its kind's text, with the task's title where it has one.
// `cases` maps a remote case to this account's binding of it, when the caller has them.
export function noticeText(n, kinds, cases = null) {
  if (n?.kind === "set_aside" || n?.kind === "unknown") return setAsideText(n, kinds);
  if (memberKinds.has(n?.kind)) {
    const b = cases?.get(n.caseId);
    const alias = plain(b?.remoteAlias ?? "");
    const actor = plain(n.actorName ?? "");
    if (n.kind === "case_member_removed" && b?.pauseReason === "access_ended" && b.membershipStatus === "removed") {
      return t(actor ? "collabNoticeYouRemovedBy" : "collabNoticeYouRemoved", alias || t("collabInvitationNoAlias"), actor);
    }
    const label = kinds?.map.get(n.kind)?.label ?? t("collabNoticeOther");
    return [label, alias, actor ? t("collabNoticeBy", actor) : ""].filter(Boolean).join(" · ");
  }
  // A kind the program does not know it stores as "unknown": it reads so here too.
  const kind = kinds?.map.get(n?.kind) ?? kinds?.map.get("unknown");
  const label = typeof kind?.label === "string" ? kind.label : kinds?.other || t("collabNoticeOther");
  const title = kind?.titled && typeof n?.payload?.title === "string" ? plain(n.payload.title) : "";
  return title ? `${label}：${title}` : label;
}

