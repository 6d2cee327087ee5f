// The model and reasoning effort of the agent's sub-tasks, and the speech engine that voice
// input needs: whether it is installed, and its install with the program's own progress words.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { Area, row } from "./settings_area.js";
import { selectableModels } from "./settings.js";

const words = [
  ["unknown subagent model ", "subagentUnknownModel"],
  ["unknown model ", "subagentUnknownModel"],
];

const efforts = ["auto", "low", "medium", "high", "max"];

function field(label, control) {
  return h("label", { class: "field" }, h("span", { class: "field-label" }, label), control);
}

export class MoreSettingsArea extends Area {
  constructor() {
    super(t("sectionMore"), "more-settings", words);
    this.view = null;
    this.asr = null;  // installed or not; null before it is known
    this.install = null;  // the last install event
    api.on("asr-engine:install", (ev) => {
      if (!ev || typeof ev !== "object") return;
      this.install = { state: String(ev.state ?? ""), message: String(ev.message ?? ""), percent: Number(ev.percent) || 0 };
      if (this.install.state === "done") this.asr = true;
      if (this.el.isConnected && this.view) this.draw();
    });
  }

  async load() {
    if (!this.view) this.loading();
    const [settings, asr, source] = await Promise.all([this.read("Settings"), this.read("AsrEngineInstalled"),
      this.read("AsrEngineInstallable")]);
    if (settings.error) return this.failed(t("moreReadFailed"), settings.error);
    this.view = settings.value || {};
    this.asr = asr.error ? null : !!asr.value;
    // No source of the engine in this installation: nothing to install from.
    this.installable = !source.error && source.value === true;
    this.draw();
  }

  draw() {
    const v = this.view;
    const models = selectableModels(v);
    const current = String(v.subagentModel ?? "");
    if (current && !models.some(([ref]) => ref === current)) models.unshift([current, plain(current)]);
    const model = h("select", { name: "subagentModel", onchange: () => this.change("SetSubagentModel", model.value) },
      [["", t("sameAsDefault")], ...models].map(([ref, label]) => h("option", { value: ref, selected: ref === current }, label)));
    const level = String(v.subagentEffort || "auto");
    const effort = h("select", { name: "subagentEffort", onchange: () => this.change("SetSubagentEffort", effort.value) },
      (efforts.includes(level) ? efforts : [level, ...efforts]).map((e) =>
        h("option", { value: e, selected: e === level }, t(`effort_${e}`) === `effort_${e}` ? plain(e) : t(`effort_${e}`))));
    const i = this.install;
    const installing = i && i.state !== "done" && i.state !== "error";
    append(clear(this.body), [field(t("subagentModel"), model), field(t("subagentEffort"), effort),
      row(h("span", {}, `${t("asrEngine")}：`, this.asr === null ? t("areaLoading") : this.asr ? t("asrInstalled")
        : this.installable ? t("asrMissing") : t("asrNoSource")),
        this.asr === false && this.installable ? h("button", { disabled: !!installing, onclick: () => this.installEngine() },
          installing ? t("asrInstalling") : t("asrInstall")) : null),
      i && i.message ? h("div", { class: i.state === "error" ? "area-error" : "muted", role: "status" },
        plain(i.message), installing && i.percent ? ` ${Math.min(100, i.percent)}%` : "") : null]);
  }

  async installEngine() {
    this.install = { state: "starting", message: t("asrInstalling"), percent: 0 };
    this.draw();
    if ((await this.call("InstallAsrEngine")) === undefined) {
      this.install = null;
      this.draw();
    }
  }
}
