// The legal database the agent consults first: the three sources with whether a connector is
// set up for each, the stored choice, the source in effect and those that follow. A change goes
// through the program's transaction; its refusals are shown as the program words them.
import { clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { Area, row } from "./settings_area.js";

export class ResearchSourceArea extends Area {
  constructor() {
    super(t("sectionResearchSource"), "research-source");
    this.view = null;
  }

  async load() {
    if (!this.view) this.loading();
    const got = await this.read("GetLegalResearchRouting");
    if (got.error) return this.failed(t("researchSourceReadFailed"), got.error);
    this.view = got.value && typeof got.value === "object" ? got.value : {};
    this.draw();
  }

  async choose(id) {
    const view = await this.call("SetPrimaryLegalResearchSource", id);
    if (view && typeof view === "object") this.view = view;
    this.draw();
    this.body.querySelector(`input[name=primarySource][value="${CSS.escape(id)}"]`)?.focus();
  }

  draw() {
    const v = this.view;
    const sources = Array.isArray(v.sources) ? v.sources : [];
    const label = (id) => plain(sources.find((s) => s.id === id)?.label || id);
    const choices = sources.map((s) => {
      const servers = Array.isArray(s.servers) ? s.servers.map(plain).join("、") : "";
      return h("label", { class: "radio research-choice", "data-source": plain(s.id) },
        h("input", { type: "radio", name: "primarySource", value: String(s.id ?? ""), checked: s.id === v.primary,
          onchange: (e) => e.target.checked && this.choose(s.id) }),
        plain(s.label || s.id),
        h("span", { class: "muted area-line", title: servers }, s.configured ? ` · ${t("researchSourceServers", servers)}` : ` · ${t("researchSourceMissing")}`));
    });
    const fallbacks = Array.isArray(v.fallbacks) ? v.fallbacks : [];
    clear(this.body).append(
      sources.length ? h("div", { class: "research-sources", role: "radiogroup", "aria-label": t("sectionResearchSource") }, choices)
        : h("p", { class: "muted" }, t("researchSourceNone")),
      h("p", { class: "research-effective" }, v.effective ? t("researchSourceEffective", label(v.effective)) : t("researchSourceNoneEnabled"),
        fallbacks.length ? ` · ${t("researchSourceFallbacks", fallbacks.map(label).join("、"))}` : ""),
      row(h("button", { onclick: () => this.load() }, t("areaRefresh"))));
  }
}
