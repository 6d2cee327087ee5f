// The controls of the shown tab's conversation beyond the toolbar, in one dialog: a note for the
// running turn (SteerForTab) and its background jobs (JobsForTab); the conversation's goal
// (MetaForTab, SetGoalForTab, ClearGoalForTab), its way of working and the approval of tool
// calls (SetCollaborationModeForTab, SetToolApprovalModeForTab, including the automatic review
// the toolbar's switch lacks); how full its context is and the balance (ContextUsageForTab,
// BalanceForTab); and what the assistant remembers (memory_panel.js).
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { dialog } from "./dialog.js";
import { closeOnEscape, localMillis } from "./sessions.js";
import { MemoryPanel } from "./memory_panel.js";

const collaborationModes = ["normal", "plan", "goal"];
const approvalModes = ["ask", "auto", "yolo"];
const count = (n) => Number(n || 0).toLocaleString("zh-CN");

export class TabControls {
  // `tab()`: the shown tab's record; `changed()`: after a setting changed, for the toolbar.
  constructor(tab, changed) {
    this.tab = tab;
    this.changed = changed;
    this.d = null;
  }

  close() {
    this.d?.close();
    this.d = null;
  }

  open() {
    const tab = this.tab();
    if (!tab) return;
    this.close();
    this.d = dialog(t("tabControls"), () => (this.d = null));
    closeOnEscape(this.d);
    this.d.body.parentElement.classList.add("dialog-wide", "tab-controls");
    this.shown = tab;
    this.error = h("p", { class: "form-error tab-controls-error", role: "alert" });
    this.steerBox = h("textarea", { class: "steer-text", rows: 2, maxlength: "4000", "aria-label": t("steer"), placeholder: t("steerHint") });
    this.steerSent = h("p", { class: "muted steer-sent", role: "status" });
    this.jobs = h("div", { class: "tab-jobs" });
    this.goal = h("div", { class: "tab-goal" });
    this.modes = h("div", { class: "tab-modes" });
    this.usage = h("div", { class: "tab-usage-detail" });
    this.memory = new MemoryPanel(tab.id);
    this.d.body.append(
      h("h3", {}, t("tabRunning")),
      h("p", { class: "muted" }, tab.running ? t("steerIntro") : t("steerIdle")),
      this.steerBox, h("div", { class: "card-actions" }, h("button", { class: "primary", onclick: () => this.steer() }, t("steer"))),
      this.steerSent,
      h("h4", {}, t("jobsTitle")), this.jobs,
      h("h3", {}, t("goalTitle")), this.goal,
      h("h3", {}, t("workingTitle")), this.modes,
      h("h3", {}, t("usageTitle")), this.usage,
      h("h3", {}, t("memoryTitle")), this.memory.el,
      this.error);
    this.loadJobs();
    this.loadMeta();
    this.loadUsage();
    this.memory.load();
    this.steerBox.focus();
  }

  // Every setter: a failure is said in the dialog; a tab switched meanwhile is left alone.
  async run(fn) {
    const tab = this.shown;
    this.error.textContent = "";
    try {
      await fn(tab.id);
    } catch (err) {
      if (tab === this.shown) this.error.textContent = err.message;
      return false;
    }
    return tab === this.shown;
  }

  async steer() {
    const text = this.steerBox.value.trim();
    if (!text) return;
    if (!(await this.run((id) => api.call("SteerForTab", id, text)))) return;
    this.steerBox.value = "";
    this.steerSent.textContent = t("steerSent", text);
  }

  async loadJobs() {
    const tab = this.shown;
    const jobs = await api.call("JobsForTab", tab.id).catch(() => null);
    if (tab !== this.shown) return;
    const rows = Array.isArray(jobs) ? jobs.filter((j) => j && typeof j === "object") : [];
    if (!rows.length) return void clear(this.jobs).append(h("p", { class: "muted" }, t("jobsNone")));
    clear(this.jobs).append(h("ul", { class: "plain tab-job-list" }, rows.map((j) => h("li", {},
      h("span", { class: "job-label", title: plain(j.label) }, plain(j.label) || t("jobUnnamed")),
      h("span", { class: "muted" }, " · " + labelOf("jobStatus", j.status, t("jobStatus_other"))),
      typeof j.startedAt === "number" && j.startedAt > 0 ? h("span", { class: "muted" }, " · " + t("jobStarted", localMillis(j.startedAt))) : null))),
    h("button", { class: "link", onclick: () => this.loadJobs() }, t("jobsRefresh")));
  }

  async loadMeta() {
    const tab = this.shown;
    const meta = await api.call("MetaForTab", tab.id).catch(() => null);
    if (tab !== this.shown) return;
    this.renderGoal(meta || {});
    this.renderModes(meta || {});
  }

  renderGoal(meta) {
    const current = typeof meta.goal === "string" ? meta.goal : "";
    const box = h("textarea", { class: "goal-text", rows: 2, maxlength: "2000", "aria-label": t("goalTitle"), placeholder: t("goalHint") });
    box.value = current;
    const status = labelOf("goalStatus", meta.goalStatus, t("goalStatus_other"));
    append(clear(this.goal), [
      h("p", { class: "muted" }, current ? t("goalCurrent", status) : t("goalNone")),
      box,
      h("div", { class: "card-actions" },
        h("button", { class: "primary", onclick: async () => {
          if (!box.value.trim()) return;
          if (await this.run((id) => api.call("SetGoalForTab", id, box.value.trim()))) this.afterChange();
        } }, t("goalSet")),
        current ? h("button", { onclick: async () => {
          if (await this.run((id) => api.call("ClearGoalForTab", id))) this.afterChange();
        } }, t("goalClear")) : null)]);
  }

  renderModes(meta) {
    const select = (cls, values, current, label, method) => {
      const el = h("select", { class: cls, "aria-label": t(label) },
        values.map((v) => h("option", { value: v, selected: v === current }, t(`${label}_${v}`))));
      el.addEventListener("change", async () => {
        if (await this.run((id) => api.call(method, id, el.value))) this.afterChange();
        else el.value = current;
      });
      return h("label", { class: "tab-mode-row" }, h("span", {}, t(label)), el, h("span", { class: "muted" }, t(`${label}Hint`)));
    };
    append(clear(this.modes), [
      select("collaboration-mode", collaborationModes, collaborationModes.includes(meta.collaborationMode) ? meta.collaborationMode : "normal",
        "collaborationMode", "SetCollaborationModeForTab"),
      select("approval-mode", approvalModes, approvalModes.includes(meta.toolApprovalMode) ? meta.toolApprovalMode : "ask",
        "approvalMode", "SetToolApprovalModeForTab")]);
  }

  async loadUsage() {
    const tab = this.shown;
    const [usage, balance] = await Promise.all([api.call("ContextUsageForTab", tab.id).catch(() => null),
      api.call("BalanceForTab", tab.id).catch(() => null)]);
    if (tab !== this.shown) return;
    const used = Number(usage?.used) || 0, size = Number(usage?.window) || 0;
    append(clear(this.usage), [
      h("p", {}, size > 0 ? t("usageContext", count(used), count(size), Math.min(100, Math.round((used / size) * 100)))
        : t("usageContextUnknown")),
      h("p", { class: "muted" }, t("usageSession", count(usage?.sessionTokens))),
      h("p", {}, balance?.available === true && typeof balance.display === "string" && balance.display
        ? t("balanceShown", balance.display) : t(balance?.err ? "balanceFailed" : "balanceNone"))]);
  }

  // The stored mode, goal and approval are read back, so the dialog and the toolbar say what holds.
  afterChange() {
    this.loadMeta();
    this.changed();
  }
}
