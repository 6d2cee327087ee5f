// The settings page: one section per group the program keeps (providers and keys, models and
// the agent, permissions, sandbox, network, the window's preferences, bots, hooks, the PKULaw
// daily points claim). Every
// change goes to the program at once; the page then reads the settings again, so it always
// shows what is stored. Stored secrets are never shown: the program sends a mask, and sending
// the mask back keeps what it stores.
import * as api from "./api.js";
import { clear, h, plain } from "./dom.js";
import { labelOf, programReason, t } from "./labels.js";
import { attempt, clearInfo, showError, showInfo } from "./notices.js";
import { BotConnectionsArea } from "./settings_bots.js";
import { MoreSettingsArea } from "./settings_more.js";
import { applyPreferences } from "./preferences.js";
import { ResearchSourceArea } from "./settings_research.js";
import { SkillsArea } from "./settings_skills.js";
import { ToolServersArea } from "./settings_tools.js";
import { UpdatesArea } from "./settings_updates.js";

const mask = "********";

function field(label, control) {
  return h("label", { class: "field" }, h("span", { class: "field-label" }, label), control);
}

function select(name, value, options, onchange) {
  const el = h("select", { name, onchange: () => onchange(el.value) },
    options.map(([v, label]) => h("option", { value: v, selected: v === value }, label)));
  return el;
}

// A choice among a few, reached by Tab and changed by the arrow keys.
function radios(name, value, options, onchange) {
  return h("span", { class: "radios", role: "radiogroup" }, options.map(([v, label]) =>
    h("label", { class: "radio" }, h("input", { type: "radio", name, value: v, checked: v === value,
      onchange: (e) => e.target.checked && onchange(v) }), label)));
}

function checkbox(name, checked, onchange) {
  const el = h("input", { type: "checkbox", name, checked: !!checked, onchange: () => onchange(el.checked) });
  return el;
}

function input(name, value, attrs = {}) {
  return h("input", { name, value: value ?? "", ...attrs });
}

// The number in a number field, or null after saying that the field needs one.
function numberIn(el, label, integer = false) {
  const text = String(el.value ?? "").trim();
  const ok = integer ? /^-?\d+$/ : /^-?\d+(\.\d+)?$/;
  if (el.validity?.badInput || !ok.test(text)) {
    showError(t(integer ? "needWholeNumber" : "needNumber", label));
    return null;
  }
  return Number(text);
}

function lines(text) {
  return String(text).split("\n").map((s) => s.trim()).filter(Boolean);
}

function section(title, ...children) {
  return h("section", { class: "settings-section" }, h("h3", {}, title), ...children);
}

// The models the default-model choice offers: those of added providers that have a key.
export function selectableModels(view) {
  const out = [];
  for (const p of view.providers || []) {
    if (!p.added || !p.configured) continue;
    // The ref is the value sent back; the label, the provider's shown name, is what she reads.
    (p.models || []).forEach((m, i) => out.push([`${p.name}/${m}`, plain(p.modelLabels?.[i] ?? `${p.displayName ?? p.name} / ${m}`)]));
  }
  return out;
}

// The notices "…将在本轮结束后采用新设置" that still hold, each with the conversations it names:
// one goes once none of them works any more, or when a later change is saved.
const laterNotices = new Map();
let laterWatch = null;

async function settleLaterNotices() {
  laterWatch = null;
  const tabs = await api.call("ListTabs").catch(() => null);
  if (Array.isArray(tabs)) {
    for (const [text, titles] of laterNotices) {
      const working = tabs.some((tab) => tab.running === true && titles.includes(plain(tab.topicTitle)));
      if (!working) {
        clearInfo(text);
        laterNotices.delete(text);
      }
    }
  }
  if (laterNotices.size) laterWatch = setTimeout(settleLaterNotices, 3000);
}

// A change that only narrows the permissions holds in the working conversations at once (the
// program names them "narrowed"); any other reaches them after their turn.
function noteSaved(later, narrowed) {
  for (const text of laterNotices.keys()) clearInfo(text);
  laterNotices.clear();
  if (narrowed.length) {
    showInfo(t("settingsSavedNarrowedNow", narrowed.join("、")));
    return;
  }
  if (!later.length) {
    showInfo(t("settingsSaved"));
    return;
  }
  const text = t("settingsSavedLater", later.join("、"));
  laterNotices.set(text, later);
  showInfo(text);
  if (!laterWatch) laterWatch = setTimeout(settleLaterNotices, 3000);
}

export class SettingsPage {
  constructor(onClose) {
    // Areas that keep their own state across redraws, and stop their work when the page closes.
    this.areas = { tools: new ToolServersArea(), skills: new SkillsArea(), bots: new BotConnectionsArea(),
                   research: new ResearchSourceArea(), updates: new UpdatesArea(), more: new MoreSettingsArea() };
    this.onClose = () => {
      for (const a of Object.values(this.areas)) a.close();
      onClose();
    };
    this.el = h("div", { class: "settings", role: "dialog", "aria-label": t("settings") });
    this.view = null;
    this.hooks = null;
    this.pkulaw = null;
    this.hookScope = "global";
    this.fetched = null;  // the models a provider offered, until they are saved
  }

  async open() {
    clear(this.el).append(h("p", { class: "muted center" }, t("settingsLoading")));
    await this.reload();
    // A config.toml that does not read holds none of the areas' settings either.
    if (!this.view?.configFault) for (const a of Object.values(this.areas)) a.load();
  }

  async reload() {
    const view = await attempt(() => api.call("Settings"));
    if (view) this.view = view;
    if (!view?.configFault) {
      const [hooks, pkulaw] = await Promise.all([
        attempt(() => api.call("HooksSettings", this.hookScope)),
        attempt(() => api.call("GetPkulawDailyClaimStatus")),
      ]);
      if (hooks) this.hooks = hooks;
      if (pkulaw) this.pkulaw = pkulaw;
    }
    this.render();
  }

  // Runs one setter; on success the stored settings are read again. A conversation at work
  // takes the change once its turn is over: the notice names it.
  async change(method, ...args) {
    const done = await attempt(async () => (await api.call(method, ...args)) || {});
    const titles = (list) => (Array.isArray(list) ? list.map(plain).filter(Boolean) : []);
    if (done) noteSaved(titles(done.laterTabs), titles(done.narrowedTabs));
    if (done) window.dispatchEvent(new CustomEvent("settings:saved"));
    await this.reload();
    return !!done;
  }

  render() {
    const v = this.view;
    if (!v?.configFault) applyPreferences(v);
    const head = h("div", { class: "settings-head" }, h("h2", {}, t("settings")), h("span", { class: "spacer" }),
      h("button", { class: "link settings-close", onclick: () => this.onClose() }, t("close")));
    if (!v) {
      clear(this.el).append(head, h("p", { class: "muted" }, t("settingsUnavailable")));
      return;
    }
    // A config.toml that does not read is shown as it is, never as the defaults.
    if (v.configFault) {
      clear(this.el).append(head, h("div", { class: "settings-body" },
        h("p", { class: "settings-fault", role: "alert" }, plain(v.configFault)),
        h("ul", { class: "settings-fault-list" }, ["sectionProviders", "sectionModels", "sectionPermissions", "sectionSandbox",
          "sectionNetwork", "sectionPreferences", "sectionBots"].map((k) => h("li", {}, t(k)))),
        h("p", { class: "muted" }, t("configFaultHint"))));
      head.querySelector(".settings-close").focus();
      return;
    }
    const focused = document.activeElement && this.el.contains(document.activeElement) ? document.activeElement.name : "";
    clear(this.el).append(head, h("div", { class: "settings-body" },
      this.providers(v), this.models(v), this.permissions(v), this.sandbox(v), this.network(v),
      this.preferences(v), this.areas.more.el, this.bots(v), this.areas.bots.el, this.areas.tools.el, this.areas.skills.el,
      this.hooksSection(), this.pkulawSection(), this.areas.research.el, this.areas.updates.el));
    // The keyboard stays where it was: on the control just changed, else on the close button.
    const again = focused && (this.el.querySelector(`[name="${focused}"]:checked`) || this.el.querySelector(`[name="${focused}"]`));
    (again || head.querySelector(".settings-close")).focus();
  }

  providers(v) {
    // The entries of one service and one key (the official DeepSeek's flash, pro and both) are
    // one row: its models together, one key field, one removal for them all.
    const row = (p, official, members = [p]) => {
      const key = input("key", "", { type: "password", autocomplete: "off", placeholder: t("keyPlaceholder") });
      const state = p.keySet ? t("keySet") : p.requiresKey ? t("keyMissing") : t("keyNotNeeded");
      const actions = [];
      if (official && !p.added) {
        actions.push(h("button", { onclick: () => this.change("AddOfficialProviderAccess", p.name, key.value) }, t("addProvider")));
      } else if (p.apiKeyEnv) {
        actions.push(h("button", { onclick: () => key.value && this.change("SetProviderKey", p.apiKeyEnv, key.value) }, t("saveKey")));
        if (p.keySet) actions.push(h("button", { onclick: () => this.change("ClearProviderKey", p.apiKeyEnv) }, t("clearKey")));
      }
      if (!official && p.added && p.configured && !p.builtIn) {
        actions.push(h("button", { onclick: () => this.fetchModels(p) }, t("fetchModels")));
      }
      if (!official) {
        const remove = async () => {
          for (const m of members) if (!(await this.change(p.builtIn ? "RemoveProviderAccess" : "DeleteProvider", m.name))) return;
        };
        actions.push(h("button", { class: "danger", onclick: remove }, p.builtIn ? t("removeAccess") : t("deleteProvider")));
      }
      const models = [...new Set(members.flatMap((m) => m.models || []))];
      return h("div", { class: "provider-row", "data-provider": p.name },
        h("div", { class: "provider-name" }, plain(p.displayName ?? p.name), p.builtIn ? h("span", { class: "badge" }, t("official")) : null),
        h("div", { class: "muted provider-models" }, models.map(plain).join("、") || t("none")),
        h("div", { class: "provider-key" }, h("span", { class: "key-state" }, state), p.apiKeyEnv ? key : null, ...actions),
        this.fetched && this.fetched.name === p.name ? this.fetchedModels(p) : null);
    };
    const configured = new Set((v.providers || []).map((p) => p.name));
    const groups = new Map();
    for (const p of v.providers || []) {
      const key = p.builtIn && p.apiKeyEnv ? `official\u0000${p.displayName ?? p.name}\u0000${p.apiKeyEnv}` : `own\u0000${p.name}`;
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(p);
    }
    return section(t("sectionProviders"),
      [...groups.values()].map((members) => row(members[0], false, members)),
      (v.officialProviders || []).filter((p) => !configured.has(p.name)).map((p) => row(p, true)));
  }

  // The provider's own list of models, offered beside those already chosen.
  async fetchModels(p) {
    const models = await attempt(() => api.call("FetchProviderModels", p));
    if (!models) return;
    if (!models.length) {
      showInfo(t("noModelsFetched"));
      return;
    }
    this.fetched = { name: p.name, models };
    this.render();
  }

  fetchedModels(p) {
    const chosen = new Set(p.models || []);
    const offered = [...new Set([...(p.models || []), ...this.fetched.models])];
    const boxes = offered.map((m) => {
      const box = h("input", { type: "checkbox", name: "fetchedModel", value: m, checked: chosen.has(m) });
      return h("label", { class: "radio" }, box, plain(m));
    });
    const save = () => {
      const models = boxes.map((b) => b.querySelector("input")).filter((b) => b.checked).map((b) => b.value);
      this.fetched = null;
      this.change("SaveProvider", { ...p, models });
    };
    return h("div", { class: "provider-fetched" }, ...boxes, h("button", { class: "primary", onclick: save }, t("saveModels")));
  }

  models(v) {
    const models = selectableModels(v);
    const choices = (current) => (models.some(([ref]) => ref === current) || !current ? models : [[current, plain(current)], ...models]);
    const a = v.agent || {};
    const temperature = input("temperature", a.temperature, { type: "number", step: "0.1", min: "0", max: "2" });
    // 0 stands for the program's own limit: shown as an empty field that says so.
    const steps = (name, value) => input(name, value || "", { type: "number", min: "0", placeholder: t("programDefault") });
    const maxSteps = steps("maxSteps", a.maxSteps);
    const plannerSteps = steps("plannerMaxSteps", a.plannerMaxSteps);
    const stepsIn = (el, label) => (el.value.trim() === "" && !el.validity?.badInput ? 0 : numberIn(el, label, true));
    const prompt = h("textarea", { name: "systemPrompt", rows: 3 }, a.systemPrompt || "");
    const save = () => {
      const values = [numberIn(temperature, t("temperature")), stepsIn(maxSteps, t("maxSteps")),
        stepsIn(plannerSteps, t("plannerMaxSteps"))];
      if (values.some((n) => n === null)) return;
      this.change("SetAgentParams", ...values, prompt.value);
    };
    return section(t("sectionModels"),
      field(t("defaultModel"), select("defaultModel", v.defaultModel, choices(v.defaultModel), (ref) => this.change("SetDefaultModel", ref))),
      field(t("plannerModel"), select("plannerModel", v.plannerModel, [["", t("sameAsDefault")], ...choices(v.plannerModel)],
        (ref) => this.change("SetPlannerModel", ref))),
      field(t("autoPlan"), select("autoPlan", v.autoPlan, [["off", t("off")], ["on", t("on")]], (m) => this.change("SetAutoPlan", m))),
      field(t("reasoningLanguage"), select("reasoningLanguage", a.reasoningLanguage,
        [["auto", t("auto")], ["zh", t("langZh")], ["en", t("langEn")]], (l) => this.change("SetReasoningLanguage", l))),
      field(t("temperature"), temperature), field(t("maxSteps"), maxSteps), field(t("plannerMaxSteps"), plannerSteps),
      field(t("systemPrompt"), prompt),
      h("div", { class: "settings-actions" }, h("button", { class: "primary", onclick: save }, t("save"))),
      field(t("coldResumePrune"), checkbox("coldResumePrune", a.coldResumePrune, (on) => this.change("SetColdResumePrune", on))));
  }

  permissions(v) {
    const p = v.permissions || {};
    const list = select("ruleList", "deny", [["allow", t("ruleAllow")], ["ask", t("ruleAsk")], ["deny", t("ruleDeny")]], () => {});
    const rule = input("rule", "", { placeholder: t("rulePlaceholder") });
    const unreadable = new Set(p.unreadable || []);
    const rules = ["allow", "ask", "deny"].flatMap((name) => (p[name] || []).map((r) =>
      h("li", {}, h("span", { class: "rule-list" }, t(`rule${name[0].toUpperCase()}${name.slice(1)}`)), h("code", {}, plain(r)),
        unreadable.has(r) ? h("span", { class: "rule-unreadable" }, t("ruleUnreadable")) : null,
        h("button", { class: "link", onclick: () => this.change("RemovePermissionRule", name, r) }, t("remove")))));
    return section(t("sectionPermissions"),
      h("div", { class: "field" }, h("span", { class: "field-label" }, t("permissionMode")),
        radios("permissionMode", p.mode, [["ask", t("permAsk")], ["allow", t("permAllow")], ["deny", t("permDeny")]],
          (m) => this.change("SetPermissionMode", m))),
      p.mode === "deny" && (p.allow || []).length ? h("p", { class: "muted perm-note" }, t("permDenyRulesNote")) : null,
      p.mode === "ask" ? h("p", { class: "muted perm-note" }, t("permAskOutsideNote")) : null,
      h("ul", { class: "rules" }, rules),
      h("div", { class: "settings-actions" }, list, rule,
        h("button", { onclick: () => rule.value.trim() && this.change("AddPermissionRule", list.value, rule.value) }, t("addRule"))));
  }

  sandbox(v) {
    const s = v.sandbox || {};
    const bash = select("sandboxBash", s.bash, [["enforce", t("sandboxOn")], ["off", t("sandboxOff")]], () => {});
    const network = checkbox("sandboxNetwork", s.network, () => {});
    const root = input("workspaceRoot", s.workspaceRoot);
    const write = h("textarea", { name: "allowWrite", rows: 2, placeholder: t("onePerLine") }, (s.allowWrite || []).join("\n"));
    const shell = input("shell", s.shell);
    const save = () => this.change("SetSandbox", bash.value, network.checked, root.value, lines(write.value), shell.value);
    return section(t("sectionSandbox"), field(t("sandboxBash"), bash),
      h("p", { class: "muted perm-note" }, t("sandboxRedactedNote")), field(t("sandboxNetwork"), network),
      field(t("sandboxRoot"), root), field(t("allowWrite"), write), field(t("shell"), shell),
      h("div", { class: "settings-actions" }, h("button", { class: "primary", onclick: save }, t("save"))));
  }

  network(v) {
    const n = v.network || {};
    const p = n.proxy || {};
    const mode = select("proxyMode", n.proxyMode, [["auto", t("proxyAuto")], ["env", t("proxyEnv")], ["off", t("proxyOff")], ["custom", t("proxyCustom")]], () => {});
    const url = input("proxyUrl", n.proxyUrl);
    const noProxy = input("noProxy", n.noProxy);
    const type = select("proxyType", p.type || "socks5", [["socks5", "SOCKS5"], ["http", "HTTP"], ["https", "HTTPS"]], () => {});
    const server = input("proxyServer", p.server);
    const port = input("proxyPort", p.port || "", { type: "number", min: "0", max: "65535" });
    const user = input("proxyUsername", p.username, { autocomplete: "off" });
    const password = input("proxyPassword", p.passwordSet ? mask : "", { type: "password", autocomplete: "off" });
    const save = () => {
      const portNumber = port.value.trim() === "" ? 0 : numberIn(port, t("proxyPort"), true);
      if (portNumber === null) return;
      this.change("SetNetwork", {
        proxyMode: mode.value, proxyUrl: url.value, noProxy: noProxy.value,
        proxy: { type: type.value, server: server.value, port: portNumber, username: user.value, password: password.value },
      });
    };
    return section(t("sectionNetwork"), field(t("proxyMode"), mode), field(t("proxyUrl"), url), field(t("noProxy"), noProxy),
      field(t("proxyType"), type), field(t("proxyServer"), server), field(t("proxyPort"), port),
      field(t("proxyUsername"), user), field(t("proxyPassword"), password),
      h("div", { class: "settings-actions" }, h("button", { class: "primary", onclick: save }, t("save"))));
  }

  preferences(v) {
    const set = (method) => (value) => this.change(method, value);
    // The interface is Chinese only: no language choice is offered.
    return section(t("sectionPreferences"),
      field(t("theme"), select("theme", v.desktopTheme, [["light", t("themeLight")], ["dark", t("themeDark")], ["auto", t("auto")]],
        (theme) => this.change("SetDesktopAppearance", theme, v.desktopThemeStyle || ""))),
      field(t("layout"), select("layout", v.desktopLayoutStyle,
        [["classic", t("layoutClassic")], ["workbench", t("layoutWorkbench")], ["creation", t("layoutCreation")]], set("SetDesktopLayoutStyle"))),
      field(t("closeBehavior"), select("closeBehavior", v.closeBehavior, [["background", t("closeBackground")], ["quit", t("closeQuit")]],
        set("SetCloseBehavior"))),
      field(t("displayMode"), select("displayMode", v.displayMode, [["standard", t("displayStandard")], ["compact", t("displayCompact")]],
        set("SetDisplayMode"))),
      field(t("statusBarStyle"), select("statusBarStyle", v.statusBarStyle, [["text", t("statusText")], ["icon", t("statusIcon")]],
        set("SetStatusBarStyle"))),
      field(t("checkUpdates"), checkbox("checkUpdates", v.checkUpdates, set("SetDesktopCheckUpdates"))),
      field(t("telemetry"), checkbox("telemetry", v.telemetry, set("SetDesktopTelemetry"))),
      field(t("metrics"), checkbox("metrics", v.metrics, set("SetDesktopMetrics"))),
      field(t("expandThinking"), checkbox("expandThinking", v.expandThinking, set("SetExpandThinking"))));
  }

  bots(v) {
    const b = JSON.parse(JSON.stringify(v.bot || {}));
    const secret = (env, isSet) => {
      if (!env) return null;
      const box = input("secret", "", { type: "password", autocomplete: "off", placeholder: isSet ? t("secretSet") : t("secretMissing") });
      return h("span", { class: "bot-secret" }, box,
        h("button", { onclick: () => box.value && this.change("SetBotSecret", env, box.value) }, t("saveSecret")));
    };
    const platform = (key, title, extra) => h("fieldset", { class: "bot-platform" }, h("legend", {}, title),
      field(t("enabled"), checkbox(`${key}Enabled`, b[key]?.enabled, (on) => { b[key].enabled = on; })), ...extra);
    const save = () => this.change("SetBotSettings", b);
    return section(t("sectionBots"),
      field(t("botsEnabled"), checkbox("botEnabled", b.enabled, (on) => { b.enabled = on; })),
      field(t("botApproval"), select("botApproval", b.toolApprovalMode || "ask",
        [["ask", t("approvalAsk")], ["auto", t("approvalAuto")], ["yolo", t("approvalYolo")]], (m) => { b.toolApprovalMode = m; })),
      platform("feishu", t("feishu"), [
        field(t("feishuDomain"), select("feishuDomain", b.feishu?.domain, [["feishu", t("feishu")], ["lark", "Lark"]], (d) => { b.feishu.domain = d; })),
        field(t("appId"), input("feishuAppId", b.feishu?.appId, { onchange: (e) => { b.feishu.appId = e.target.value; } })),
        secret(b.feishu?.appSecretEnv, b.feishu?.secretSet)]),
      platform("qq", "QQ", [
        field(t("appId"), input("qqAppId", b.qq?.appId, { onchange: (e) => { b.qq.appId = e.target.value; } })),
        secret(b.qq?.appSecretEnv, b.qq?.secretSet)]),
      platform("weixin", t("weixin"), [secret(b.weixin?.tokenEnv, b.weixin?.tokenSet)]),
      h("div", { class: "settings-actions" }, h("button", { class: "primary", onclick: save }, t("save"))));
  }

  // The switch and the console block while the console is open (up to ten minutes); the card
  // shows what the program recorded.
  pkulawSection() {
    const st = this.pkulaw || { state: "not_configured" };
    const run = async (method, ...args) => {
      const answer = await attempt(() => api.call(method, ...args));
      if (answer) this.pkulaw = answer;
      await this.reload();
    };
    const line = (label, value) => value ? h("div", { class: "muted" }, `${label}：`, plain(value)) : null;
    return section(t("sectionPkulaw"),
      h("div", { class: "pkulaw-state", "data-state": plain(st.state) },
        labelOf("pkulawState", st.state, ""), st.sourceName ? ` · ${plain(st.sourceName)}` : ""),
      line(t("pkulawLastClaimDate"), st.lastClaimDate),
      line(t("pkulawLastResult"), st.lastResult),
      line(t("pkulawLastError"), programReason(st.lastError)),
      field(t("pkulawEnabled"), checkbox("pkulawEnabled", st.enabled, (on) => run("SetPkulawDailyClaimEnabled", on))),
      h("div", { class: "settings-actions" },
        h("button", { disabled: !st.configured, onclick: () => run("OpenPkulawDailyClaimConsole") }, t("pkulawOpenConsole"))));
  }

  hooksSection() {
    const view = this.hooks || { hooks: [], events: [], trusted: true, scope: "global" };
    const rows = (view.hooks || []).map((hk) => ({ ...hk }));
    const events = view.events || [];
    const list = h("div", { class: "hook-list" });
    const draw = () => clear(list).append(...rows.map((row, i) => h("div", { class: "hook-row" },
      select("hookEvent", row.event, events.map((e) => [e, e]), (e) => { row.event = e; }),
      input("hookMatch", row.match, { placeholder: t("hookMatch"), onchange: (e) => { row.match = e.target.value; } }),
      input("hookCommand", row.command, { placeholder: t("hookCommand"), onchange: (e) => { row.command = e.target.value; } }),
      h("button", { class: "link", onclick: () => { rows.splice(i, 1); draw(); } }, t("remove")))));
    draw();
    const scope = select("hookScope", this.hookScope, [["global", t("hooksGlobal")], ["project", t("hooksProject")]], (s) => {
      this.hookScope = s;
      this.reload();
    });
    const untrusted = view.scope === "project" && view.projectRoot && !view.trusted;
    return section(t("sectionHooks"), field(t("hookScope"), scope),
      view.scope === "project" && !view.projectRoot ? h("p", { class: "muted" }, t("hooksNoProject")) : null,
      untrusted ? h("p", { class: "muted" }, t("hooksUntrusted"),
        h("button", { class: "link", onclick: () => this.change("TrustProjectHooks") }, t("trustProject"))) : null,
      list,
      h("div", { class: "settings-actions" },
        h("button", { onclick: () => { rows.push({ event: events[0] || "PreToolUse", command: "" }); draw(); } }, t("addHook")),
        h("button", { class: "primary", onclick: () => this.change("SaveHooksSettings", this.hookScope, rows) }, t("save"))));
  }
}
