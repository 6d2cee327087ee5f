// The row above the composer: the tab's working mode (SetModeForTab), its plan and auto-approve
// switches (SetPlanMode, SetAutoApproveTools: the shown tab is the active one), model
// (ModelsForTab, SetModelForTab), reasoning effort (EffortForTab, SetEffortForTab) and token
// saving (SetTokenModeForTab); how full its context is and the provider's balance
// (ContextUsageForTab, BalanceForTab), read when the tab shows and after each turn; and the way
// to the tab's controls (tab_controls.js).
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { attempt, clearError, showError } from "./notices.js";
import { TabControls } from "./tab_controls.js";

// "12,345" as the lawyer's locale writes numbers.
const count = (n) => Number(n || 0).toLocaleString("zh-CN");

const modes = [
  ["normal", "modeNormal"],
  ["plan", "modePlan"],
  ["yolo", "modeYolo"],
  ["plan-yolo", "modePlanYolo"],
];

export class Toolbar {
  constructor() {
    this.tabId = "";
    this.mode = h("select", { "aria-label": t("mode"), onchange: () => this.setMode() },
      modes.map(([value, label]) => h("option", { value }, t(label))));
    this.model = h("select", { "aria-label": t("model"), onchange: () => this.setModel() });
    this.plan = h("input", { type: "checkbox", onchange: () => this.setPlan() });
    this.autoApprove = h("input", { type: "checkbox", onchange: () => this.setAutoApprove() });
    this.effort = h("select", { class: "effort", "aria-label": t("effort"), onchange: () => this.setEffort() });
    this.effortLabel = h("label", { hidden: true }, t("effort"), this.effort);
    this.economy = h("input", { type: "checkbox", class: "token-economy", onchange: () => this.setTokenMode() });
    this.usage = h("span", { class: "muted tab-usage" });
    this.controls = new TabControls(() => this.tab, () => this.refreshStatus());
    window.addEventListener("settings:saved", () => this.permissionsChanged());
    // A model connected or chosen (the first-use guide, 设置): the shown tab offers it at once.
    for (const name of ["models:changed", "settings:saved"]) {
      window.addEventListener(name, () => {
        if (!this.tab) return;
        this.loadModels(this.tab);
        this.loadEffort(this.tab);
      });
    }
    // 只读 of the permission settings holds whatever mode or switch the tab has: it is shown
    // instead of them, so the composer never promises what is refused.
    this.readOnly = h("span", { class: "badge permission-read-only", title: t("permissionReadOnlyHint"), hidden: true },
      t("permissionReadOnly"));
    this.autoApproveLabel = h("label", { class: "switch", title: t("autoApproveHint") }, this.autoApprove, t("autoApprove"));
    this.el = h("div", { class: "toolbar" }, h("label", {}, t("mode"), this.mode, this.readOnly),
      h("label", { class: "switch", title: t("planModeHint") }, this.plan, t("planMode")),
      this.autoApproveLabel,
      h("label", {}, t("model"), this.model), this.effortLabel,
      h("label", { class: "switch", title: t("tokenEconomyHint") }, this.economy, t("tokenEconomy")),
      this.usage,
      h("button", { class: "link tab-controls-open", onclick: () => this.controls.open() }, t("tabControls")));
  }

  showReadOnly(on) {
    this.readOnly.hidden = !on;
    this.mode.hidden = on;
    this.autoApproveLabel.hidden = on;
  }

  // The saved permissions changed: whether 只读 holds for the shown tab is read again.
  async permissionsChanged() {
    const tabId = this.tabId;
    if (!tabId) return;
    const tabs = await api.call("ListTabs").catch(() => null);
    const record = Array.isArray(tabs) ? tabs.find((tab) => tab.id === tabId) : null;
    if (record && tabId === this.tabId) this.showReadOnly(record.permissionReadOnly === true);
  }

  // A turn began or ended: what it used is read again at its end.
  running(on) {
    if (!on && this.tab) this.refreshStatus();
  }

  // The context's fill and the balance, in one short line; neither read may fail the toolbar.
  async refreshStatus() {
    const tab = this.tab;
    if (!tab) return;
    const [usage, balance] = await Promise.all([api.call("ContextUsageForTab", tab.id).catch(() => null),
      api.call("BalanceForTab", tab.id).catch(() => null)]);
    if (tab !== this.tab) return;
    const parts = [];
    const used = Number(usage?.used) || 0, size = Number(usage?.window) || 0;
    if (size > 0) parts.push(t("contextUsed", Math.min(100, Math.round((used / size) * 100))));
    if (balance?.available === true && typeof balance.display === "string" && balance.display) {
      parts.push(t("balanceShown", balance.display));
    }
    this.usage.textContent = parts.join(" · ");
    this.usage.title = size > 0 ? t("contextUsedTitle", count(used), count(size), count(usage?.sessionTokens)) : "";
  }

  async loadEffort(tab) {
    let effort;
    try {
      effort = await api.call("EffortForTab", tab.id);
    } catch {
      effort = null;
    }
    if (tab !== this.tab) return;
    // 自动 is offered once, first, also for a provider whose levels name it themselves.
    const levels = Array.isArray(effort?.levels) ? effort.levels.filter((l) => typeof l === "string" && l && l !== "auto") : [];
    this.effortLabel.hidden = effort?.supported !== true || !levels.length;
    append(clear(this.effort), [h("option", { value: "auto" }, t("effort_auto")),
      levels.map((l) => h("option", { value: l }, labelOf("effort", l, l)))]);
    this.effort.value = levels.includes(effort?.current) ? effort.current : "auto";
    this.effortShown = this.effort.value;
  }

  async setEffort() {
    const tab = this.tab, level = this.effort.value;
    if (!tab) return;
    const ok = await attempt(async () => {
      await api.call("SetEffortForTab", tab.id, level);
      return true;
    });
    if (tab !== this.tab) return;
    if (ok) this.effortShown = level;
    else this.effort.value = this.effortShown;
  }

  async setTokenMode() {
    const tab = this.tab, on = this.economy.checked;
    if (!tab) return;
    const ok = await attempt(async () => {
      await api.call("SetTokenModeForTab", tab.id, on ? "economy" : "full");
      return true;
    });
    if (tab !== this.tab) return;
    if (ok) tab.tokenMode = on ? "economy" : "full";
    else this.economy.checked = !on;
  }

  // The switches say what the mode says: "plan…" plans, "…yolo" approves tools itself.
  syncSwitches() {
    this.plan.checked = this.mode.value.startsWith("plan");
    this.autoApprove.checked = this.mode.value.endsWith("yolo");
  }

  modeOf(plan, yolo) {
    return plan ? (yolo ? "plan-yolo" : "plan") : (yolo ? "yolo" : "normal");
  }

  async setPlan() {
    const on = this.plan.checked;
    const ok = await attempt(async () => {
      await api.call("SetPlanMode", on);
      return true;
    });
    if (ok) this.mode.value = this.modeOf(on, this.autoApprove.checked);
    this.syncSwitches();
  }

  async setAutoApprove() {
    const on = this.autoApprove.checked;
    const ok = await attempt(async () => {
      await api.call("SetAutoApproveTools", on);
      return true;
    });
    if (ok) this.mode.value = this.modeOf(this.plan.checked, on);
    this.syncSwitches();
  }

  async show(tab) {
    this.tabId = tab ? tab.id : "";
    this.tab = tab || null;
    this.controls.close();
    if (!tab) return;
    this.mode.value = modes.some(([m]) => m === tab.mode) ? tab.mode : "normal";
    this.syncSwitches();
    this.showReadOnly(tab.permissionReadOnly === true);
    this.economy.checked = tab.tokenMode === "economy";
    this.usage.textContent = "";
    this.refreshStatus();
    this.loadEffort(tab);
    clear(this.model);
    this.model.disabled = true;
    await this.loadModels(tab);
  }

  async loadModels(tab) {
    let models;
    try {
      models = await api.call("ModelsForTab", tab.id);
    } catch (err) {
      showError(err);
      return;
    }
    if (this.tabId !== tab.id || !Array.isArray(models)) return;
    clear(this.model);
    for (const m of models) {
      this.model.append(h("option", { value: m.ref, selected: Boolean(m.current) }, plain(m.label ?? m.ref)));
    }
    this.model.disabled = models.length === 0;
    // A model to send to: the hint that none was connected no longer holds.
    if (models.length) for (const said of ["noModelConnected", "noModelConnectedSettings"]) clearError(t(said));
  }

  setMode() {
    const tabId = this.tabId;
    this.syncSwitches();
    if (tabId) attempt(() => api.call("SetModeForTab", tabId, this.mode.value));
  }

  setModel() {
    const tabId = this.tabId;
    if (tabId && this.model.value) attempt(() => api.call("SetModelForTab", tabId, this.model.value));
  }
}
