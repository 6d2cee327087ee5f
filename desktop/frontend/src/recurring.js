// Recurring tasks: a fixed prompt the program sends again and again, after a period or on a
// calendar, into a conversation of its own. The page lists the signed-in lawyer's tasks, adds
// and edits them, switches them on and off, deletes them and runs one at once. Every change is
// made on the list as the program holds it right then (a run may have moved a task's last run
// since the page read it), then the whole list is saved and read again.
import * as api from "./api.js";
import { clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { attempt, showError, showInfo } from "./notices.js";

const weekdayCodes = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"];
// Monday first, as a Chinese calendar shows the week.
const weekOrder = [1, 2, 3, 4, 5, 6, 0];
const kinds = ["period", "daily", "weekly", "biweekly", "monthly", "yearly"];
// The period written in front of each calendar: what the program falls back on without one.
const calendarPeriod = { daily: "24h", weekly: "168h", biweekly: "336h", monthly: "720h", yearly: "8760h" };
const maxPeriod = 100000;
const pad = (n) => String(n).padStart(2, "0");

// The interval text as the form shows it; `raw` for a text the form has no controls for, which
// is then kept as it is unless the lawyer picks another frequency.
export function readInterval(text) {
  const s = String(text ?? "");
  const bar = s.indexOf("|");
  if (bar < 0) {
    const m = /^(\d+)([mh])$/.exec(s.trim());
    if (m && Number(m[1]) >= 1 && Number(m[1]) <= maxPeriod) return { kind: "period", every: Number(m[1]), unit: m[2] };
    return { kind: "raw", text: s };
  }
  const cal = s.slice(bar + 1).trim();
  const at = cal.indexOf("@");
  const head = at < 0 ? cal : cal.slice(0, at);
  const clock = /^\s*(\d{1,2})\s*:\s*(\d{1,2})\s*$/.exec(at < 0 ? "09:00" : cal.slice(at + 1));
  if (!clock || Number(clock[1]) > 23 || Number(clock[2]) > 59) return { kind: "raw", text: s };
  const colon = head.indexOf(":");
  const kind = colon < 0 ? head : head.slice(0, colon);
  const arg = colon < 0 ? "" : head.slice(colon + 1);
  const base = { kind, hour: Number(clock[1]), minute: Number(clock[2]) };
  if (kind === "daily") return base;
  if (kind === "weekly" || kind === "biweekly") {
    const days = [...new Set(arg.split(",").map((d) => weekdayCodes.indexOf(d.trim().toLowerCase())).filter((d) => d >= 0))];
    return days.length ? { ...base, days } : { kind: "raw", text: s };
  }
  if (kind === "monthly" && /^\s*\d{1,2}\s*$/.test(arg) && Number(arg) >= 1 && Number(arg) <= 31) {
    return { ...base, day: Number(arg) };
  }
  const md = /^\s*(\d{1,2})\s*-\s*(\d{1,2})\s*$/.exec(arg);
  if (kind === "yearly" && md && validMonthDay(Number(md[1]), Number(md[2]))) {
    return { ...base, month: Number(md[1]), day: Number(md[2]) };
  }
  return { kind: "raw", text: s };
}

function validMonthDay(month, day) {
  if (month < 1 || month > 12 || day < 1) return false;
  return day <= new Date(2024, month, 0).getDate();  // a leap year: 29 February is a day
}

// The interval text the program reads back to the same schedule.
export function writeInterval(f) {
  if (f.kind === "raw") return f.text;
  if (f.kind === "period") return `${f.every}${f.unit}`;
  const clock = `@${pad(f.hour)}:${pad(f.minute)}`;
  const arg = f.kind === "weekly" || f.kind === "biweekly" ? ":" + weekOrder.filter((d) => f.days.includes(d)).map((d) => weekdayCodes[d]).join(",")
    : f.kind === "monthly" ? `:${f.day}` : f.kind === "yearly" ? `:${f.month}-${f.day}` : "";
  return `${calendarPeriod[f.kind]}|${f.kind}${arg}${clock}`;
}

export function describeInterval(text) {
  const f = readInterval(text);
  const clock = f.hour === undefined ? "" : `${pad(f.hour)}:${pad(f.minute)}`;
  const days = () => weekOrder.filter((d) => f.days.includes(d)).map((d) => t(`weekday_${d}`)).join("、");
  switch (f.kind) {
    case "period": return t(f.unit === "h" ? "recurringEveryHours" : "recurringEveryMinutes", f.every);
    case "daily": return t("recurringDaily", clock);
    case "weekly": return t("recurringWeekly", days(), clock);
    case "biweekly": return t("recurringBiweekly", days(), clock);
    case "monthly": return t(f.day > 28 ? "recurringMonthlyLate" : "recurringMonthly", f.day, clock);
    case "yearly": return t("recurringYearly", f.month, f.day, clock);
    default: return t("recurringCustom", plain(f.text));
  }
}

function localMillis(ms) {
  const at = new Date(Number(ms));
  if (!Number(ms) || Number.isNaN(at.getTime())) return t("recurringNeverRun");
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}:${pad(at.getMinutes())}`;
}

function field(label, control) {
  return h("label", { class: "field" }, h("span", { class: "field-label" }, label), control);
}

export class RecurringPage {
  // onClose: the page is done; onRan: a run may have made a conversation the sidebar should show.
  constructor(onClose, onRan = () => {}) {
    this.onClose = onClose;
    this.onRan = onRan;
    this.el = h("div", { class: "settings recurring", role: "dialog", "aria-label": t("recurringTasks") });
    this.el.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      if (this.editing !== null) this.stopEditing();
      else this.onClose();
    });
    this.tasks = null;      // as last read; null: not read (or the program has no task engine)
    this.failed = false;
    this.editing = null;    // the id being edited, "" for a new task, null for none
    this.running = new Set();
    this.projects = [];
  }

  async open() {
    this.editing = null;
    this.tasks = null;
    this.failed = false;
    this.render(true);
    // The cases' names first, so that a case task shows its case's name from the start.
    await this.readProjects();
    await this.reload();
    // The keyboard starts where the page starts: on "新建定时任务" (or the retry).
    this.el.querySelector(".recurring-add, .settings-body button")?.focus();
  }

  // Without the tree, case tasks show their folder instead of the case's name.
  async readProjects() {
    const tree = await api.call("ListProjectTree").catch(() => null);
    this.projects = Array.isArray(tree) ? tree.filter((n) => n && n.kind === "project" && typeof n.root === "string" && n.root)
      .map((n) => ({ root: n.root, label: plain(n.label) || n.root })) : [];
  }

  // The tasks as the program holds them now; undefined when the read failed (shown already).
  async fetch() {
    try {
      const list = await api.call("HeartbeatListTasks");
      return Array.isArray(list) ? list.filter((x) => x && typeof x === "object" && typeof x.id === "string") : null;
    } catch (err) {
      showError(err);
      return undefined;
    }
  }

  async reload() {
    const list = await this.fetch();
    this.failed = list === undefined;
    if (!this.failed) this.tasks = list;
    this.render();
  }

  // The tasks file read again by the program (edited outside it, or by another window).
  async reloadFromDisk() {
    const list = await attempt(() => api.call("HeartbeatReloadTasks"));
    if (!Array.isArray(list)) return;
    this.tasks = list.filter((x) => x && typeof x === "object" && typeof x.id === "string");
    this.failed = false;
    this.render();
    showInfo(t("recurringReloaded", this.tasks.length));
  }

  // Applies `change` to the list as the program holds it now and saves the result.
  async mutate(change) {
    const fresh = await this.fetch();
    if (!Array.isArray(fresh)) {
      if (fresh === null) showError(new Error(t("recurringUnavailable")));
      return false;
    }
    const next = change(fresh.map((x) => ({ ...x })));
    const saved = await attempt(async () => {
      await api.call("HeartbeatSaveTasks", next);
      return true;
    });
    await this.reload();
    return !!saved;
  }

  stopEditing() {
    this.editing = null;
    this.render();
    this.el.querySelector(".recurring-add")?.focus();
  }

  render(loading = false) {
    const head = h("div", { class: "settings-head" }, h("h2", {}, t("recurringTasks")), h("span", { class: "spacer" }),
      h("button", { class: "link settings-close", onclick: () => this.onClose() }, t("close")));
    const body = h("div", { class: "settings-body" });
    clear(this.el).append(head, body);
    if (loading) return body.append(h("p", { class: "muted center" }, t("recurringLoading")));
    if (this.failed && !this.tasks) {
      return body.append(h("p", { class: "form-error" }, t("recurringLoadFailed")),
        h("button", { onclick: () => this.reload() }, t("recurringRetry")));
    }
    if (!this.tasks) return body.append(h("p", { class: "muted" }, t("recurringUnavailable")));
    body.append(h("p", { class: "muted" }, t("recurringIntro")));
    if (this.editing === "") body.append(this.form(null));
    else body.append(h("div", { class: "settings-actions" },
      h("button", { class: "primary recurring-add", onclick: () => { this.editing = ""; this.render(); this.el.querySelector(".recurring-form input")?.focus(); } },
        t("recurringAdd")),
      h("button", { class: "recurring-reload", title: t("recurringReloadHint"), onclick: () => this.reloadFromDisk() }, t("recurringReload"))));
    if (this.tasks.length === 0) body.append(h("p", { class: "muted recurring-empty" }, t("recurringEmpty")));
    body.append(h("ul", { class: "plain recurring-list" }, this.tasks.map((task) =>
      this.editing === task.id ? h("li", {}, this.form(task)) : this.row(task))));
  }

  row(task) {
    const title = plain(task.title) || t("recurringUntitled");
    const where = task.scope === "project" && task.workspaceRoot
      ? t("recurringInCase", this.projects.find((p) => p.root === task.workspaceRoot)?.label || plain(task.workspaceRoot))
      : t("recurringGlobal");
    const enabled = h("input", { type: "checkbox", checked: !!task.enabled, onchange: () =>
      this.mutate((list) => list.map((x) => (x.id === task.id ? { ...x, enabled: enabled.checked } : x))) });
    const running = this.running.has(task.id);
    let remove = null;
    remove = h("button", { class: "link danger", onclick: () => {
      if (!remove.classList.contains("confirm")) {
        remove.classList.add("confirm");
        remove.textContent = t("recurringConfirmDelete");
        return;
      }
      this.mutate((list) => list.filter((x) => x.id !== task.id));
    }, onblur: () => { remove.classList.remove("confirm"); remove.textContent = t("recurringDelete"); } }, t("recurringDelete"));
    return h("li", { class: "recurring-task", "data-task": task.id },
      h("div", { class: "recurring-title", title }, title),
      h("div", { class: "muted recurring-when" }, describeInterval(task.interval), " · ", where, " · ",
        t("recurringLastRun", localMillis(task.lastRunAt))),
      h("div", { class: "recurring-prompt", title: plain(task.prompt) }, plain(task.prompt)),
      h("div", { class: "settings-actions" },
        h("label", { class: "recurring-toggle" }, enabled, t("recurringEnabled")),
        h("button", { class: "recurring-run", disabled: running, onclick: () => this.runNow(task) },
          running ? t("recurringRunning") : t("recurringRunNow")),
        h("button", { class: "link", onclick: () => { this.editing = task.id; this.render(); this.el.querySelector(".recurring-form input")?.focus(); } },
          t("recurringEdit")),
        remove));
  }

  async runNow(task) {
    if (this.running.has(task.id)) return;
    this.running.add(task.id);
    this.render();
    const title = plain(task.title) || t("recurringUntitled");
    try {
      await api.call("HeartbeatTriggerNow", task.id);
      const fresh = await this.fetch();
      if (Array.isArray(fresh)) this.tasks = fresh;
      const after = Array.isArray(fresh) ? fresh.find((x) => x.id === task.id) : null;
      if (after && Number(after.lastRunAt || 0) > Number(task.lastRunAt || 0)) showInfo(t("recurringRan", title));
      else if (fresh !== undefined) showInfo(t("recurringNotRun", title));
      this.onRan();
    } catch (err) {
      showError(err);
    } finally {
      this.running.delete(task.id);
      this.render();
    }
  }

  form(task) {
    const current = task ? readInterval(task.interval) : { kind: "period", every: 30, unit: "m" };
    const hour = current.hour ?? 9;
    const minute = current.minute ?? 0;
    const title = h("input", { name: "title", value: task ? plain(task.title) : "", maxlength: 200, required: true });
    const prompt = h("textarea", { name: "prompt", rows: 4, maxlength: 20000 });
    prompt.value = task ? String(task.prompt ?? "") : "";
    const kind = h("select", { name: "kind", onchange: () => show() },
      current.kind === "raw" ? h("option", { value: "raw", selected: true }, t("recurringKeep", plain(current.text))) : null,
      kinds.map((k) => h("option", { value: k, selected: k === current.kind }, t(`recurringKind_${k}`))));
    const every = h("input", { name: "every", type: "number", min: 1, max: maxPeriod, value: current.every ?? 30 });
    const unit = h("select", { name: "unit" }, [["m", t("recurringMinutes")], ["h", t("recurringHours")]].map(([v, label]) =>
      h("option", { value: v, selected: v === (current.unit ?? "m") }, label)));
    const clock = h("input", { name: "clock", value: `${pad(hour)}:${pad(minute)}`, placeholder: "09:00", maxlength: 5 });
    const days = weekOrder.map((d) => h("label", { class: "radio" },
      h("input", { type: "checkbox", name: "day", value: String(d), checked: (current.days || [1]).includes(d) }), t(`weekday_${d}`)));
    const monthDay = h("input", { name: "monthDay", type: "number", min: 1, max: 31, value: current.kind === "monthly" ? current.day : 1 });
    const month = h("input", { name: "month", type: "number", min: 1, max: 12, value: current.month ?? 1 });
    const yearDay = h("input", { name: "yearDay", type: "number", min: 1, max: 31, value: current.kind === "yearly" ? current.day : 1 });
    const rootNow = task && task.scope === "project" ? String(task.workspaceRoot || "") : "";
    const places = [["", t("recurringGlobal")], ...this.projects.map((p) => [p.root, t("recurringInCase", p.label)])];
    if (rootNow && !places.some(([r]) => r === rootNow)) places.push([rootNow, t("recurringInCase", plain(rootNow))]);
    const place = h("select", { name: "place" }, places.map(([v, label]) => h("option", { value: v, selected: v === rootNow }, label)));
    const error = h("p", { class: "form-error", role: "alert", hidden: true });

    const rows = {
      period: field(t("recurringEvery"), h("span", { class: "recurring-inline" }, every, unit)),
      clock: field(t("recurringClock"), clock),
      days: field(t("recurringDays"), h("span", { class: "radios" }, days)),
      monthDay: field(t("recurringMonthDay"), monthDay),
      yearDay: field(t("recurringYearDay"), h("span", { class: "recurring-inline" }, month, t("recurringMonthUnit"), yearDay, t("recurringDayUnit"))),
    };
    const show = () => {
      const k = kind.value;
      rows.period.hidden = k !== "period";
      rows.clock.hidden = k === "period" || k === "raw";
      rows.days.hidden = k !== "weekly" && k !== "biweekly";
      rows.monthDay.hidden = k !== "monthly";
      rows.yearDay.hidden = k !== "yearly";
    };
    show();

    const fail = (text) => {
      error.textContent = text;
      error.hidden = false;
      return null;
    };
    const read = () => {
      const k = kind.value;
      if (!title.value.trim()) return fail(t("recurringNeedTitle"));
      if (!prompt.value.trim()) return fail(t("recurringNeedPrompt"));
      if (k === "raw") return { kind: "raw", text: current.text };
      if (k === "period") {
        const n = Number(every.value);
        if (!Number.isInteger(n) || n < 1 || n > maxPeriod) return fail(t("recurringBadPeriod", maxPeriod));
        return { kind: "period", every: n, unit: unit.value === "h" ? "h" : "m" };
      }
      const c = /^\s*(\d{1,2})\s*[:：]\s*(\d{2})\s*$/.exec(clock.value);
      if (!c || Number(c[1]) > 23 || Number(c[2]) > 59) return fail(t("recurringBadClock"));
      const base = { kind: k, hour: Number(c[1]), minute: Number(c[2]) };
      if (k === "weekly" || k === "biweekly") {
        const chosen = days.map((l) => l.firstChild).filter((b) => b.checked).map((b) => Number(b.value));
        if (!chosen.length) return fail(t("recurringNeedDays"));
        return { ...base, days: chosen };
      }
      if (k === "monthly") {
        const d = Number(monthDay.value);
        if (!Number.isInteger(d) || d < 1 || d > 31) return fail(t("recurringBadMonthDay"));
        return { ...base, day: d };
      }
      if (k === "yearly") {
        const m = Number(month.value);
        const d = Number(yearDay.value);
        if (!Number.isInteger(m) || !Number.isInteger(d) || !validMonthDay(m, d)) return fail(t("recurringBadYearDay"));
        return { ...base, month: m, day: d };
      }
      return base;
    };

    const save = h("button", { type: "submit", class: "primary" }, t("save"));
    const submit = async (e) => {
      e.preventDefault();
      error.hidden = true;
      const schedule = read();
      if (!schedule) return;
      const root = place.value;
      const edited = {
        title: title.value.trim(), prompt: prompt.value, interval: writeInterval(schedule),
        scope: root ? "project" : "global", workspaceRoot: root || undefined,
      };
      save.disabled = true;
      let id = task ? task.id : "";
      if (!id) {
        id = await attempt(() => api.call("HeartbeatGenerateID"));
        if (typeof id !== "string" || !id) {
          save.disabled = false;
          return;
        }
      }
      const done = await this.mutate((list) => {
        if (!task) return [...list, { id, ...edited, enabled: true, createdAt: Date.now() }];
        return list.map((x) => {
          if (x.id !== id) return x;
          const moved = (x.scope || "global") !== edited.scope || (x.workspaceRoot || "") !== (root || "");
          // Another place means another conversation: the next run makes it there.
          const next = { ...x, ...edited };
          if (!root) delete next.workspaceRoot;
          if (moved) delete next.topicId;
          return next;
        });
      });
      if (done) {
        showInfo(t("recurringSaved"));
        this.stopEditing();
      } else {
        save.disabled = false;
      }
    };

    return h("form", { class: "recurring-form", novalidate: true, onsubmit: submit },
      h("h3", {}, task ? t("recurringEditTitle") : t("recurringAdd")),
      field(t("recurringName"), title),
      field(t("recurringPrompt"), prompt),
      field(t("recurringFrequency"), kind),
      rows.period, rows.clock, rows.days, rows.monthDay, rows.yearDay,
      field(t("recurringPlace"), place),
      error,
      h("div", { class: "settings-actions" }, save,
        h("button", { type: "button", onclick: () => this.stopEditing() }, t("cancel"))));
  }
}
