// The lawyer's deadlines of a case (entered by hand, with reminders before the due time), the
// reminders that have fired and wait for an acknowledgement, the announcement of a newly fired
// reminder, and one calendar over all cases. Times are shown in the computer's time zone to the
// minute; a deadline typed in the form is sent with that zone's offset and name.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { attempt, showInfo } from "./notices.js";
import { coalescedRead } from "./reread.js";
import { localTime } from "./timeline.js";

const kinds = ["filing", "hearing", "evidence", "limitation", "other"];
// Reminder choices, in minutes before the due time.
const reminderChoices = [[10080, "reminder_week"], [1440, "reminder_day"], [60, "reminder_hour"], [0, "reminder_due"]];
const pad = (n) => String(n).padStart(2, "0");

// A typed local date and time ("2027-02-01 09:30", the "T" form too) as RFC 3339 with the
// computer's offset; "" for anything else, an impossible date included.
export function localInputToRFC3339(value) {
  const m = /^\s*(\d{4})-(\d{1,2})-(\d{1,2})[T ]+(\d{1,2}):(\d{2})\s*$/.exec(String(value || ""));
  if (!m) return "";
  const [y, mo, d, hh, mi] = m.slice(1).map(Number);
  const at = new Date(y, mo - 1, d, hh, mi);
  if (at.getFullYear() !== y || at.getMonth() !== mo - 1 || at.getDate() !== d || at.getHours() !== hh || mi > 59) return "";
  const offset = -at.getTimezoneOffset();
  const sign = offset < 0 ? "-" : "+";
  const abs = Math.abs(offset);
  return `${y}-${pad(mo)}-${pad(d)}T${pad(hh)}:${pad(mi)}:00${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

function zoneName() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "Asia/Shanghai";
  } catch {
    return "Asia/Shanghai";
  }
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
    this.el = h("div", { class: "case-schedule" }, this.alerts, this.list, this.form(), this.presets);
    this.read();
    this.loadPresets();
    return this.el;
  }

  form() {
    const title = h("input", { name: "title", "aria-label": t("deadlineTitle"), placeholder: t("deadlineTitle") });
    const kind = h("select", { name: "kind", "aria-label": t("deadlineKind") },
      kinds.map((k) => h("option", { value: k }, t(`deadlineKind_${k}`))));
    // A plain field: the web view's date and time field takes no typed digits, a lawyer types faster.
    const due = h("input", { name: "dueAt", "aria-label": t("deadlineDue"), placeholder: t("deadlineDueHint") });
    const reminders = reminderChoices.map(([m, label]) => h("label", { class: "check" },
      h("input", { type: "checkbox", value: String(m), checked: m === 1440 || m === 60 }), t(label)));
    // Made only when there is something to say: an empty error line would still be one.
    let error = null;
    const form = h("form", { class: "deadline-add" }, title, kind, due, h("span", { class: "reminders" }, reminders),
      h("button", { type: "submit" }, t("addDeadline")));
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      error?.remove();
      error = null;
      const dueAt = localInputToRFC3339(due.value);
      if (!title.value.trim() || !dueAt) {
        error = h("p", { class: "form-error" }, t("deadlineFieldsRequired"));
        form.append(error);
        return;
      }
      const minutes = reminders.map((l) => l.querySelector("input")).filter((i) => i.checked).map((i) => Number(i.value));
      const view = await attempt(() => api.call("SaveLegalDeadline", { workspaceRoot: this.root, expectedRevision: this.revision,
        deadline: { id: "", title: title.value.trim(), kind: kind.value, dueAt, timeZone: zoneName(), status: "pending",
          verificationStatus: "unverified", reminderMinutes: minutes } }));
      if (view) {
        title.value = "";
        due.value = "";
        this.render(view);
      } else {
        this.read();  // a conflict with another window: show what is stored now
      }
    });
    return form;
  }

  async load() {
    const root = this.root;
    let view;
    try {
      view = await api.call("GetLegalSchedule", root);
    } catch (err) {
      if (root === this.root) clear(this.list).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return;
    }
    if (root === this.root) this.render(view);
  }

  render(view) {
    this.revision = Number(view?.revision) || 0;
    const deadlines = Array.isArray(view?.deadlines) ? view.deadlines : [];
    const alerts = Array.isArray(view?.alerts) ? view.alerts : [];
    clear(this.list);
    if (deadlines.length === 0) this.list.append(h("p", { class: "muted" }, t("noDeadlines")));
    for (const d of deadlines) {
      const done = d.status === "completed";
      this.list.append(h("div", { class: "deadline" + (done ? " done" : "") },
        h("span", { class: "muted" }, localTime(d.dueAt)), " ", h("span", { class: "deadline-title" }, plain(d.title)),
        h("span", { class: "badge" }, labelOf("deadlineKind", d.kind, t("deadlineKind_other"))),
        d.verificationStatus === "verified" ? null : h("span", { class: "badge warn" }, t("deadlineUnverified")),
        done ? h("span", { class: "muted" }, " · " + t("status_completed")) : null,
        h("button", { class: "icon", title: t("remove"), "aria-label": t("remove"), onclick: () => this.remove(d) }, "×")));
    }
    clear(this.alerts);
    for (const a of alerts) {
      this.alerts.append(h("div", { class: "deadline-alert " + (a.severity === "overdue" ? "overdue" : "upcoming"), role: "alert" },
        t(a.severity === "overdue" ? "deadlineOverdue" : "deadlineUpcoming", plain(a.title), localTime(a.dueAt)),
        h("button", { onclick: () => this.acknowledge(a) }, t("acknowledge"))));
    }
  }

  async remove(d) {
    const view = await attempt(() => api.call("DeleteLegalDeadline", this.root, d.id, this.revision));
    if (view) this.render(view); else this.read();
  }

  async acknowledge(a) {
    const view = await attempt(() => api.call("AcknowledgeLegalReminder", this.root, a.deadlineId, a.reminderMinutes, this.revision));
    if (view) this.render(view); else this.read();
  }

  async loadPresets() {
    const root = this.root;
    const rows = await attempt(() => api.call("ListLegalWorkflowPresets", root));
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
    showInfo(t("deadlineDueNotice", plain(p.projectLabel), plain(p.alert.title), localTime(p.alert.dueAt)));
  });
}

// Everything dated across the cases, in time order; unreadable cases only counted. Opening an
// item asks the program to find its case again (the folder may have moved or gone since the
// list was read) and opens that case's page.
export async function openGlobalCalendar(dialog, openCase) {
  const cal = await attempt(() => api.call("GetGlobalCalendar"));
  if (!cal) return;
  const d = dialog(t("globalCalendar"));
  const items = Array.isArray(cal.items) ? cal.items : [];
  const open = async (item, line) => {
    const found = await attempt(() => api.call("ResolveGlobalCalendarSource",
      { caseId: String(item.caseId ?? ""), kind: String(item.kind ?? ""), id: String(item.id ?? "") }));
    if (!found) return;
    if (found.resolved && typeof found.workspaceRoot === "string" && found.workspaceRoot) {
      d.close();
      openCase(found.workspaceRoot, plain(found.projectLabel) || plain(item.projectLabel));
      return;
    }
    line.querySelector(".form-error")?.remove();
    line.append(h("p", { class: "form-error" }, labelOf("calendarSource", found.reasonCode, t("calendarSourceGone"))));
  };
  append(d.body, [
    items.length === 0 ? h("p", { class: "muted" }, t("none")) : h("ul", { class: "plain calendar" }, items.map((item) => {
      const line = h("li", {}, h("span", { class: "muted" }, localTime(item.at)), " ", plain(item.title),
        h("span", { class: "muted" }, " · " + plain(item.projectLabel) + " · " +
          (item.kind === "case_task" ? t("calendarTask") : t("calendarDeadline")) + " · " + labelOf("status", item.status)),
        " ", h("button", { class: "link", onclick: () => open(item, line) }, t("calendarOpen")));
      return line;
    })),
    Number(cal.unavailableCaseCount) > 0 ? h("p", { class: "form-error" }, t("calendarUnavailable", Number(cal.unavailableCaseCount))) : null]);
}
