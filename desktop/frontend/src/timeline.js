// The case's activity timeline as the lawyer reads it: local time to the minute, statuses,
// sources and reasons through the label table. The program sends machine data (RFC 3339 times
// in UTC, status codes, "collaboration.<action>" titles); nothing of it is shown as it came.
import { append, clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";

const rfc3339 = /^\s*(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})\s*$/;
const pad = (n) => String(n).padStart(2, "0");

// An RFC 3339 time as Unix milliseconds; NaN for a time that does not parse. Parsed here: the
// web view's Date does not read nanoseconds everywhere.
export function instantMillis(text) {
  const m = rfc3339.exec(String(text ?? ""));
  if (!m) return NaN;
  const [, y, mo, d, hh, mi, ss, , zone] = m;
  let ms = Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(hh), Number(mi), Number(ss));
  if (zone !== "Z" && zone !== "z") {
    const sign = zone[0] === "-" ? -1 : 1;
    ms -= sign * (Number(zone.slice(1, 3)) * 60 + Number(zone.slice(4, 6))) * 60000;
  }
  return ms;
}

// "2026-12-28 18:28" in the computer's time zone; t("timeUnknown") for a time that does not
// parse.
export function localTime(text) {
  const at = new Date(instantMillis(text));
  if (Number.isNaN(at.getTime())) return t("timeUnknown");
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}:${pad(at.getMinutes())}`;
}

const statusLabel = (status) => labelOf("status", status);

// The second line: a status change through the labels, else the program's detail.
function detailOf(r) {
  const before = r.beforeStatus || "";
  const after = r.afterStatus || "";
  if (before && after && before !== after) return t("statusChange", statusLabel(before), statusLabel(after));
  if (after) return t("statusNow", statusLabel(after));
  if (before) return t("statusBefore", statusLabel(before));
  return plain(r.detail);
}

function titleOf(r) {
  if (r.kind === "collaboration_governance") return labelOf("governance", r.action, t("governanceOther"));
  return plain(r.title);
}

// Fills `el` with the timeline `tl` (a CaseActivityTimeline).
export function renderTimeline(el, tl) {
  const records = Array.isArray(tl?.records) ? tl.records : [];
  const missing = Array.isArray(tl?.unavailableSources) ? tl.unavailableSources : [];
  append(clear(el), [
    missing.map((m) => h("p", { class: "form-error" },
      t("sourceUnavailable", labelOf("source", m?.source, t("sourceOther")), labelOf("reason", m?.reasonCode, t("reason_unreadable"))))),
    tl?.truncated ? h("p", { class: "muted" }, t("timelineTruncated", records.length)) : null,
    records.length === 0 ? h("p", { class: "muted" }, t("none")) : h("ul", { class: "plain timeline" },
      records.map((r) => {
        const detail = detailOf(r);
        return h("li", {}, h("span", { class: "muted" }, localTime(r.time)), " ", titleOf(r),
          detail ? h("div", { class: "muted" }, detail) : null);
      }))]);
}
