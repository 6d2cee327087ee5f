// The marketing panel ("品牌与案源经营"): the lawyer's positioning, goals, weekly plan, case-source
// ledger and assets from the account's marketing folder, the plan ticked, leads logged and moved
// on, and the actions that open their conversation in the global workspace with the folder
// handed to the skill. Every text from the folder is set as text.
import * as api from "./api.js";
import { dialog } from "./dialog.js";
import { append, clear, h } from "./dom.js";
import { t } from "./labels.js";
import { attempt, showError } from "./notices.js";

const sources = ["转介绍", "文章", "讲座", "搜索", "其他"];
const steps = ["咨询", "面谈", "委托"];
// Each action: the session kind, whether it reopens the kind's conversation, and its skill.
const actions = [
  { kind: "positioning", reuse: true, skill: "cn-positioning-interview" },
  { kind: "strategy", reuse: true, skill: "cn-growth-strategy" },
  { kind: "flywheel", reuse: true, skill: "cn-growth-flywheel" },
  { kind: "plan", reuse: true, skill: "cn-marketing-director" },
  { kind: "review", reuse: true, skill: "cn-marketing-director" },
  { kind: "analysis", reuse: true, skill: "cn-marketing-director" },
  { kind: "director", reuse: true, skill: "cn-marketing-director" },
  { kind: "content", reuse: false, skill: "cn-content-engine" },
  { kind: "lecture", reuse: false, skill: "cn-lecture-pack" },
  { kind: "scripts", reuse: false, skill: "cn-referral-scripts" },
  { kind: "geo", reuse: false, skill: "cn-geo-content" },
];
// The only folder form the skills accept.
const locatorForm = /^~\/\.vusk\/marketing\/accounts\/[0-9a-f]{64}$/;

function newOperationId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return "marketing-launch-" + [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

const count = (map, key) => (map && typeof map === "object" && Number.isInteger(map[key]) ? map[key] : 0);
const list = (v) => (Array.isArray(v) ? v : []);

export class MarketingPanel {
  constructor(tabs) {
    this.tabs = tabs;
    this.dialog = null;
    this.view = null;
    this.pending = new Map();  // kind → the operation id of a launch not yet answered with success
  }

  open() {
    this.dialog?.close();
    const d = dialog(t("marketing"), () => (this.dialog = null));
    this.dialog = d;
    this.body = h("div", { class: "marketing" }, h("p", { class: "muted" }, t("treeLoading")));
    d.body.append(this.body);
    return this.load();
  }

  async load() {
    const view = await attempt(() => api.call("MarketingOverview"));
    if (!view || !this.dialog) return;
    this.view = view;
    this.render(view);
  }

  render(v) {
    const goals = v.goalTargets && typeof v.goalTargets === "object" ? v.goalTargets : {};
    append(clear(this.body), [
      v.legacyDataPending ? h("p", { class: "notice-line" }, t("marketingLegacy")) : null,
      h("section", { class: "mk-positioning" },
        h("h3", {}, t("marketingPositioning")),
        v.hasPositioning
          ? h("div", {}, h("div", { class: "mk-oneliner" }, String(v.oneLiner || "")), h("div", { class: "muted" }, String(v.subtitle || "")))
          : h("p", { class: "muted" }, v.hasDraft ? t("marketingDraft") : t("marketingNoPositioning"))),
      h("section", { class: "mk-goals" },
        h("h3", {}, v.goalPeriod ? t("marketingGoalsOf", String(v.goalPeriod)) : t("marketingGoals")),
        h("div", { class: "mk-counts" }, steps.map((s) => h("span", { class: "mk-count" },
          goals[s] ? t("marketingCountOf", s, count(v.leadsByStage, s), goals[s]) : t("marketingCount", s, count(v.leadsByStage, s))))),
        h("div", { class: "muted" }, t("marketingLeadTotals", Number(v.leadsTotal) || 0, Number(v.leadsThisMonth) || 0))),
      this.plan(v), this.leads(v),
      this.texts(t("marketingStrategy"), v.hasStrategy, v.strategyMD),
      this.texts(t("marketingFlywheel"), v.hasFlywheel, v.flywheelMD),
      h("section", { class: "mk-assets" }, h("h3", {}, t("marketingAssets")),
        list(v.assetNames).length ? h("ul", { class: "plain" }, list(v.assetNames).map((n) => h("li", {}, String(n))))
          : h("p", { class: "muted" }, t("marketingNoAssets"))),
      h("section", { class: "mk-actions" }, h("h3", {}, t("marketingActions")),
        h("div", { class: "card-actions" }, actions.map((a) => h("button", { onclick: () => this.launch(a) }, t(`marketingKind_${a.kind}`)))))]);
  }

  plan(v) {
    const items = list(v.planItems);
    return h("section", { class: "mk-plan" }, h("h3", {}, String(v.planTitle || "") || t("marketingPlan")),
      items.length ? h("ul", { class: "plain" }, items.map((item) => {
        const box = h("input", { type: "checkbox", "aria-label": String(item.text ?? "") });
        box.checked = item.done === true;
        box.addEventListener("change", () => this.edit(() => api.call("MarketingTogglePlanItem", item.index, box.checked)));
        return h("li", {}, h("label", {}, box, " ", String(item.text ?? "")));
      })) : h("p", { class: "muted" }, t("marketingNoPlan")));
  }

  leads(v) {
    const source = h("select", { "aria-label": t("marketingSource") }, sources.map((s) => h("option", { value: s }, s)));
    const matter = h("input", { type: "text", maxlength: "200", placeholder: t("marketingMatter"), "aria-label": t("marketingMatter") });
    const form = h("form", { class: "mk-log" }, source, matter, h("button", { type: "submit", class: "primary" }, t("marketingLog")));
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.edit(() => api.call("MarketingLogLead", source.value, matter.value));
    });
    const rows = list(v.recentLeads);
    return h("section", { class: "mk-leads" }, h("h3", {}, t("marketingLedger")), form,
      rows.length ? h("table", { class: "mk-ledger" },
        h("tr", {}, [t("marketingDate"), t("marketingSource"), t("marketingMatter"), t("marketingStage"), ""].map((c) => h("th", {}, c))),
        rows.map((lead) => {
          const next = steps[steps.indexOf(lead.stage) + 1];
          return h("tr", {}, [lead.date, lead.source, lead.matter, lead.stage].map((c) => h("td", {}, String(c ?? ""))),
            h("td", {}, next && steps.includes(lead.stage)
              ? h("button", { onclick: () => this.edit(() => api.call("MarketingAdvanceLead", lead.row, next)) }, t("marketingAdvance", next))
              : null));
        })) : h("p", { class: "muted" }, t("marketingNoLeads")));
  }

  texts(title, present, text) {
    if (!present) return null;
    return h("details", { class: "mk-doc" }, h("summary", {}, title), h("pre", { class: "mk-text" }, String(text ?? "")));
  }

  // One edit, then the overview read again (a refused edit shows why and keeps what is stored).
  async edit(call) {
    await attempt(call);
    await this.load();
  }

  async launch(action) {
    const locator = String(this.view?.dataDirectory ?? "");
    if (!locatorForm.test(locator)) return showError(new Error(t("marketingLocatorRefused")));
    // The id is kept until a launch succeeds, so starting the action again after a failure
    // opens the conversation the first attempt may have made, not a second one.
    if (!this.pending.has(action.kind)) this.pending.set(action.kind, newOperationId());
    const tab = await attempt(() => api.call("MarketingLaunchSessionWithOperation", action.kind, action.reuse,
      this.pending.get(action.kind)));
    if (!tab) return;
    this.pending.delete(action.kind);
    if (tab.scope !== "global" || typeof tab.id !== "string") return showError(new Error(t("marketingNotGlobal")));
    this.dialog?.close();
    this.dialog = null;
    await this.tabs.opened(tab);
    await attempt(() => api.call("SubmitToTab", tab.id, `/${action.skill} 经营数据目录=${locator}`));
  }
}
