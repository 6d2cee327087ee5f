// The row above the composer: the tab's working mode (SetModeForTab), its plan and auto-approve
// switches (SetPlanMode, SetAutoApproveTools: the shown tab is the active one) and model
// (ModelsForTab, SetModelForTab).
import * as api from "./api.js";
import { clear, h } from "./dom.js";
import { t } from "./labels.js";
import { attempt, showError } from "./notices.js";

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
    this.el = h("div", { class: "toolbar" }, h("label", {}, t("mode"), this.mode),
      h("label", { class: "switch", title: t("planModeHint") }, this.plan, t("planMode")),
      h("label", { class: "switch", title: t("autoApproveHint") }, this.autoApprove, t("autoApprove")),
      h("label", {}, t("model"), this.model));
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
    if (!tab) return;
    this.mode.value = modes.some(([m]) => m === tab.mode) ? tab.mode : "normal";
    this.syncSwitches();
    clear(this.model);
    this.model.disabled = true;
    let models;
    try {
      models = await api.call("ModelsForTab", tab.id);
    } catch (err) {
      showError(err);
      return;
    }
    if (this.tabId !== tab.id || !Array.isArray(models)) return;
    for (const m of models) {
      this.model.append(h("option", { value: m.ref, selected: Boolean(m.current) }, m.ref));
    }
    this.model.disabled = models.length === 0;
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
