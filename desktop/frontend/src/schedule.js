// The lawyer's deadlines of a case (entered by hand, with reminders before the due time; edited,
// completed, verified with their source, deleted after a question), the reminders that have
// fired and wait for an acknowledgement, the announcement of a newly fired reminder, and one
// calendar over all cases. Times are shown in the computer's time zone to the
// minute; a deadline typed in the form is sent with that zone's offset and name.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { attempt, showInfo } from "./notices.js";
import { coalescedRead } from "./reread.js";
import { confirmDialog } from "./sessions.js";
import { instantMillis, localTime } from "./timeline.js";
import { dayEnd, localInputToRFC3339, readDeadlineInput } from "./deadline_input.js";

const kinds = ["filing", "hearing", "evidence", "limitation", "other"];
// Reminder choices, in minutes before the due time.
const reminderChoices = [[10080, "reminder_week"], [1440, "reminder_day"], [60, "reminder_hour"], [0, "reminder_due"]];

// A deadline that is a day (a 举证期限, a court's date without an hour) ends with that day:
// it is kept as 23:59 local time and shown as the day (deadline_input.js reads what she types).
export { localInputToRFC3339 };

// Whether a deadline falls at the end of its local day, i.e. was given as a day.
function isDayDeadline(dueAt) {
  const at = new Date(instantMillis(dueAt));
  return !Number.isNaN(at.getTime()) && at.getHours() === dayEnd[0] && at.getMinutes() === dayEnd[1];
}

// A deadline's time as the lawyer reads it: a day deadline as its day, said so.
export function deadlineTime(dueAt) {
  const shown = localTime(dueAt);
  return isDayDeadline(dueAt) ? t("deadlineDayShown", shown.slice(0, 10)) : shown;
}

// What the form holds for a deadline being edited: a day deadline as its date alone.
function deadlineInput(dueAt) {
  const shown = localTime(dueAt);
  return isDayDeadline(dueAt) ? shown.slice(0, 10) : shown;
}

function zoneName() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "Asia/Shanghai";
  } catch {
    return "Asia/Shanghai";
  }
}

// Notes keep their line breaks; each line is cleaned as a name is.
const lines = (text) => String(text ?? "").split(/\r?\n/).map(plain).join("\n").trim();

// Pending and past its due time.
export function overdue(item, dueAt, now = Date.now()) {
  return item?.status === "pending" && instantMillis(dueAt) < now;
}

// A reminder's choice label; one the form does not offer as "提前 N 天/小时/分钟".
function reminderLabel(minutes) {
  const named = reminderChoices.find(([m]) => m === minutes);
  if (named) return t(named[1]);
  if (minutes % 1440 === 0) return t("reminder_days", minutes / 1440);
  if (minutes % 60 === 0) return t("reminder_hours", minutes / 60);
  return t("reminder_minutes", minutes);
}

// What the form refuses before the program sees it, in words about the field at fault.
function formProblem(title, dueText, dueAt) {
  if (!title && !dueText) return t("deadlineFieldsRequired");
  if (!title) return t("deadlineTitleRequired");
  if (!dueText) return t("deadlineDueRequired");
  if (!dueAt) return t("deadlineDueInvalid");
  return "";
}

export class CaseSchedule {
  constructor(composer) {
    this.composer = composer;  // arms a tab with a prepared workflow prompt
    this.root = "";
    this.revision = 0;
    this.el = null;
    this.read = coalescedRead(() => this.load());
    api.on("legal-schedule:changed", (p) => {
      if (this.el?.isConnected && p && p.workspaceRoot === this.root) this.read();
    });
  }

  element(root) {
    this.root = root;
    this.revision = 0;
    this.list = h("div", { class: "schedule-list" }, h("p", { class: "muted" }, t("treeLoading")));
    this.alerts = h("div", { class: "schedule-alerts" });
    this.presets = h("div", { class: "schedule-presets" });
    this.el = h("div", { class: "case-schedule" }, this.alerts, this.list, this.form(null), this.presets);
    this.presetsRevision = undefined;
    this.read();
    return this.el;
  }

  // The form of a new deadline (`d` null) or of an existing one: every field the lawyer keeps,
  // sent through the one save path with its id.
  form(d, done) {
    const editing = Boolean(d);
    const title = h("input", { name: "title", maxlength: "500", value: editing ? plain(d.title) : "",
      "aria-label": t("deadlineTitle"), placeholder: t("deadlineTitle") });
    const kind = h("select", { name: "kind", "aria-label": t("deadlineKind") },
      kinds.map((k) => h("option", { value: k, selected: editing && d.kind === k }, t(`deadlineKind_${k}`))));
    // A plain field: the web view's date and time field takes no typed digits, a lawyer types faster.
    const shownDue = editing ? deadlineInput(d.dueAt) : "";
    const due = h("input", { name: "dueAt", value: shownDue, "aria-label": t("deadlineDue"), placeholder: t("deadlineDueHint") });
    const chosen = new Set(editing ? (Array.isArray(d.reminderMinutes) ? d.reminderMinutes.map(Number) : []) : [1440, 60]);
    const minutes = [...new Set([...reminderChoices.map(([m]) => m), ...chosen])].filter(Number.isFinite).sort((a, b) => b - a);
    const reminders = minutes.map((m) => h("label", { class: "check" },
      h("input", { type: "checkbox", value: String(m), checked: chosen.has(m) }), reminderLabel(m)));
    const fields = [title, kind, due, h("span", { class: "reminders" }, reminders)];
    let status = null, verified = null, source = null, notes = null;
    if (editing) {
      status = h("select", { name: "status", "aria-label": t("deadlineStatus") },
        ["pending", "completed"].map((v) => h("option", { value: v, selected: d.status === v }, t(`status_${v}`))));
      verified = h("input", { type: "checkbox", name: "verified", checked: d.verificationStatus === "verified" });
      source = h("input", { name: "source", maxlength: "5000", value: plain(d.source), "aria-label": t("deadlineSource"),
        placeholder: t("deadlineSourceHint") });
      notes = h("textarea", { name: "notes", rows: 2, maxlength: "10000", "aria-label": t("deadlineNotes"),
        placeholder: t("deadlineNotes") });
      notes.value = String(d.notes ?? "");
      fields.push(status, h("label", { class: "check" }, verified, t("deadlineVerified")), source, notes);
    }
    // Made only when there is something to say: an empty error line would still be one.
    let error = null;
    const say = (text, kind = "form-error") => {
      error?.remove();
      error = text ? h("p", { class: kind, role: "alert" }, text) : null;
      if (error) form.append(error);
    };
    const actions = editing
      ? h("span", { class: "deadline-form-actions" }, h("button", { type: "submit", class: "primary" }, t("save")),
        h("button", { type: "button", onclick: () => done?.() }, t("cancel")))
      : h("button", { type: "submit" }, t("addDeadline"));
    const form = h("form", { class: editing ? "deadline-add deadline-edit" : "deadline-add" }, fields, actions);
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      say("");
      const name = title.value.trim();
      // An unchanged due time keeps its stored instant and zone; a typed one is the computer's.
      const unchanged = editing && due.value.trim() === shownDue;
      const read = unchanged ? { dueAt: d.dueAt } : readDeadlineInput(due.value);
      const problem = (name && read.problem) || formProblem(name, due.value.trim(), read.dueAt);
      if (problem) return say(problem);
      // A date counted from today (a weekday, a year left out) is written out to be confirmed.
      if (read.confirm) {
        due.value = read.normalized;
        return say(read.confirm, "form-note");
      }
      const dueAt = read.dueAt;
      const isVerified = Boolean(verified?.checked);
      if (isVerified && !source.value.trim()) return say(t("deadlineSourceRequired"));
      const picked = reminders.map((l) => l.querySelector("input")).filter((i) => i.checked).map((i) => Number(i.value));
      const deadline = { id: editing ? d.id : "", title: name, kind: kind.value, dueAt,
        timeZone: unchanged ? d.timeZone : zoneName(), status: editing ? status.value : "pending",
        verificationStatus: isVerified ? "verified" : "unverified", reminderMinutes: picked };
      if (editing) {
        deadline.source = source.value.trim();
        deadline.notes = notes.value.trim();
      }
      const view = await this.save(deadline);
      if (!view) return;
      if (editing) return done?.();
      title.value = "";
      due.value = "";
    });
    return form;
  }

  // One save of the update path; the fresh view shown, or what is stored now after a refusal.
  async save(deadline) {
    const view = await attempt(() => api.call("SaveLegalDeadline", { workspaceRoot: this.root, expectedRevision: this.revision,
      deadline }));
    if (view) this.render(view); else this.read();  // a conflict with another window: show what is stored now
    return view;
  }

  // The deadline as the save path takes it, with one field changed.
  async saveWith(d, change) {
    await this.save({ id: d.id, title: d.title, kind: d.kind, dueAt: d.dueAt, timeZone: d.timeZone, status: d.status,
      verificationStatus: d.verificationStatus, source: d.source ?? "", notes: d.notes ?? "",
      reminderMinutes: Array.isArray(d.reminderMinutes) ? d.reminderMinutes : [], ...change });
  }

  async load() {
    const root = this.root;
    let view;
    try {
      view = await api.call("GetLegalSchedule", root);
    } catch (err) {
      if (root !== this.root) return;
      clear(this.list).append(h("p", { class: "form-error" }, t("failed", err.message)));
      this.loadPresets();
      return;
    }
    if (root === this.root) this.render(view);
  }

  row(d) {
    const done = d.status === "completed";
    const late = overdue(d, d.dueAt);
    const line = h("div", { class: "deadline" + (done ? " done" : "") + (late ? " overdue" : ""), "data-deadline": d.id });
    const edit = () => {
      const form = this.form(d, () => this.read());
      line.replaceWith(form);
      form.querySelector("input[name=title]").focus();
      return form;
    };
    const details = [
      plain(d.source) ? h("div", { class: "deadline-detail" }, t("deadlineSourceShown", plain(d.source))) : null,
      plain(d.notes) ? h("div", { class: "deadline-detail" }, t("deadlineNotesShown", lines(d.notes))) : null];
    append(line, [
      h("div", { class: "deadline-head" },
        h("span", { class: "muted" }, deadlineTime(d.dueAt)), " ", h("span", { class: "deadline-title", title: plain(d.title) }, plain(d.title)),
        h("span", { class: "badge" }, labelOf("deadlineKind", d.kind, t("deadlineKind_other"))),
        late ? h("span", { class: "badge overdue" }, t("deadlineLate")) : null,
        d.verificationStatus === "verified" ? h("span", { class: "badge ok" }, t("deadlineVerified"))
          : h("span", { class: "badge warn" }, t("deadlineUnverified")),
        done ? h("span", { class: "muted" }, " · " + t("status_completed")) : null),
      details,
      h("div", { class: "deadline-actions" },
        h("button", { class: "link", onclick: edit }, t("deadlineEdit")),
        h("button", { class: "link", onclick: () => this.saveWith(d, { status: done ? "pending" : "completed" }) },
          t(done ? "deadlineReopen" : "deadlineComplete")),
        d.verificationStatus === "verified" ? null : h("button", { class: "link", onclick: () => {
          const form = edit();
          form.querySelector("input[name=verified]").checked = true;
          form.querySelector("input[name=source]").focus();
        } }, t("deadlineVerify")),
        h("button", { class: "icon", title: t("remove"), "aria-label": t("remove"), onclick: () => this.remove(d) }, "×"))]);
    return line;
  }

  render(view) {
    this.revision = Number(view?.revision) || 0;
    // A workflow that needs deadlines is ready once one is saved: read again on every change.
    if (this.presetsRevision !== this.revision) {
      this.presetsRevision = this.revision;
      this.loadPresets();
    }
    const deadlines = Array.isArray(view?.deadlines) ? view.deadlines : [];
    const alerts = Array.isArray(view?.alerts) ? view.alerts : [];
    clear(this.list);
    if (deadlines.length === 0) this.list.append(h("p", { class: "muted" }, t("noDeadlines")));
    for (const d of deadlines) this.list.append(this.row(d));
    clear(this.alerts);
    for (const a of alerts) {
      this.alerts.append(h("div", { class: "deadline-alert " + (a.severity === "overdue" ? "overdue" : "upcoming"), role: "alert" },
        t(a.severity === "overdue" ? "deadlineOverdue" : "deadlineUpcoming", plain(a.title), deadlineTime(a.dueAt)),
        h("button", { onclick: () => this.acknowledge(a) }, t("acknowledge"))));
    }
  }

  // Asked first: the chain keeps its history, but the deadline and its reminders are gone.
  async remove(d) {
    if (!(await confirmDialog(t("deadlineDeleteTitle"), t("deadlineDeleteAsk", plain(d.title), deadlineTime(d.dueAt)),
      t("deadlineDeleteConfirm")))) return;
    const view = await attempt(() => api.call("DeleteLegalDeadline", this.root, d.id, this.revision));
    if (view) this.render(view); else this.read();
  }

  async acknowledge(a) {
    const view = await attempt(() => api.call("AcknowledgeLegalReminder", this.root, a.deadlineId, a.reminderMinutes, this.revision));
    if (view) this.render(view); else this.read();
  }

  // A failed read is said in the presets' place, as the schedule's own is, never above the page:
  // a case whose folder is gone says so once, in place of its sections.
  async loadPresets() {
    const root = this.root;
    let rows;
    try {
      rows = await api.call("ListLegalWorkflowPresets", root);
    } catch (err) {
      if (root === this.root) clear(this.presets).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return;
    }
    if (root !== this.root || !Array.isArray(rows)) return;
    append(clear(this.presets), [h("span", { class: "muted" }, t("workflows")), rows.map((p) => h("button", {
      disabled: !p.ready, title: p.ready ? "" : labelOf("workflowBlocked", p.blockedReason, ""),
      onclick: () => this.prepare(p.id) }, labelOf("workflow", p.id, t("workflowOther"))))]);
  }

  // Prepares the workflow and hands the armed prompt to the case conversation's composer.
  async prepare(preset) {
    const prep = await attempt(() => api.call("PrepareLegalWorkflowPreset", this.root, preset, this.revision));
    if (!prep) return this.read();
    await this.composer?.(this.root, prep);
    this.read();
  }
}

// A newly fired reminder, whichever case is open.
export function mountDueNotices() {
  api.on("legal-schedule:due", (p) => {
    if (!p || typeof p !== "object" || !p.alert) return;
    showInfo(t("deadlineDueNotice", plain(p.projectLabel), plain(p.alert.title), deadlineTime(p.alert.dueAt)));
  });
}

// Everything dated across the cases, in time order; unreadable cases only counted. Opening an
// item asks the program to find its case again (the folder may have moved or gone since the
// list was read) and opens that case's page. The calendar takes the place of the case page and
// of an older calendar: nothing stays stacked beneath it.
let calendarDialog = null;
export function closeGlobalCalendar() {
  calendarDialog?.close();
  calendarDialog = null;
}

export async function openGlobalCalendar(dialog, casePage) {
  const cal = await attempt(() => api.call("GetGlobalCalendar"));
  if (!cal) return;
  casePage.close();
  closeGlobalCalendar();
  const d = dialog(t("globalCalendar"), () => (calendarDialog = null));
  calendarDialog = d;
  const items = Array.isArray(cal.items) ? cal.items : [];
  const open = async (item, line) => {
    const found = await attempt(() => api.call("ResolveGlobalCalendarSource",
      { caseId: String(item.caseId ?? ""), kind: String(item.kind ?? ""), id: String(item.id ?? "") }));
    if (!found) return;
    if (found.resolved && typeof found.workspaceRoot === "string" && found.workspaceRoot) {
      closeGlobalCalendar();
      casePage.open(found.workspaceRoot, plain(found.projectLabel) || plain(item.projectLabel));
      return;
    }
    line.querySelector(".form-error")?.remove();
    line.append(h("p", { class: "form-error" }, labelOf("calendarSource", found.reasonCode, t("calendarSourceGone"))));
  };
  const now = Date.now();
  append(d.body, [
    items.length === 0 ? h("p", { class: "muted" }, t("none")) : h("ul", { class: "plain calendar" }, items.map((item) => {
      const deadline = item.kind !== "case_task";
      const late = overdue(item, item.at, now);
      const line = h("li", { class: late ? "overdue" : "" }, h("span", { class: "muted" }, deadline ? deadlineTime(item.at) : localTime(item.at)), " ", plain(item.title),
        h("span", { class: "muted" }, " · " + plain(item.projectLabel) + " · " +
          (deadline ? t("calendarDeadline") : t("calendarTask")) + " · " + labelOf("status", item.status)),
        late ? h("span", { class: "badge overdue" }, t("deadlineLate")) : null,
        deadline && item.verificationStatus === "unverified" ? h("span", { class: "badge warn" }, t("deadlineUnverified")) : null,
        " ", h("button", { class: "link", onclick: () => open(item, line) }, t("calendarOpen")));
      return line;
    })),
    Number(cal.unavailableCaseCount) > 0 ? h("p", { class: "form-error" }, t("calendarUnavailable", Number(cal.unavailableCaseCount))) : null]);
}
