// Suggestions drawn from the active conversation's saved history: memory notes and skills the
// lawyer may accept. An accepted one shows where it was written; texts are set as text.
import * as api from "./api.js";
import { dialog } from "./dialog.js";
import { clear, h } from "./dom.js";
import { t } from "./labels.js";
import { attempt } from "./notices.js";

export class SuggestionsPanel {
  async open() {
    const d = dialog(t("suggestions"), null);
    const body = h("div", { class: "suggestions" }, h("p", { class: "muted" }, t("treeLoading")));
    d.body.append(body);
    const view = await attempt(() => api.call("MemorySuggestions"));
    if (!view) return;
    if (!view.available) {
      clear(body).append(h("p", { class: "muted" }, t("suggestionsUnavailable")));
      return;
    }
    const memories = Array.isArray(view.memories) ? view.memories : [];
    const skills = Array.isArray(view.skills) ? view.skills : [];
    clear(body).append(h("div", {},
      h("h3", {}, t("memorySuggestions")), memories.length ? memories.map((m) => this.item(m, "AcceptMemorySuggestion", m.description))
        : h("p", { class: "muted" }, t("noSuggestions")),
      h("h3", {}, t("skillSuggestions")), skills.length ? skills.map((s) => this.item(s, "AcceptSkillSuggestion", `${s.name}：${s.description}`))
        : h("p", { class: "muted" }, t("noSuggestions"))));
  }

  item(suggestion, method, text) {
    const result = h("span", { class: "card-result" });
    const accept = h("button", { class: "primary", onclick: async () => {
      accept.disabled = true;
      const path = await attempt(() => api.call(method, suggestion));
      if (path === undefined) {
        accept.disabled = false;
        return;
      }
      result.textContent = t("suggestionAccepted", String(path || suggestion.name || ""));
    } }, t("accept"));
    const evidence = Array.isArray(suggestion.evidence) ? suggestion.evidence : [];
    return h("div", { class: "card" }, h("div", {}, String(text ?? "")),
      evidence.map((e) => h("div", { class: "muted" }, String(e))),
      h("div", { class: "card-actions" }, accept, result));
  }
}
