// What the assistant remembers in a tab's conversation (MemoryForTab): the memories it saved
// (each forgotten on request, asked first: ForgetForTab), the instruction files it reads at every
// turn, each editable (SaveDocForTab), and a quick note added to the case's file (RememberForTab).
// The files' places on disk are the program's business and are never shown.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { confirmDialog } from "./sessions.js";

const scopes = ["project", "local", "user"];
const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (typeof v === "string" ? v : "");

export class MemoryPanel {
  constructor(tabId) {
    this.tabId = tabId;
    this.el = h("div", { class: "memory-panel" });
  }

  async load() {
    const tabId = this.tabId;
    clear(this.el).append(h("p", { class: "muted" }, t("memoryLoading")));
    let view;
    try {
      view = await api.call("MemoryForTab", tabId);
    } catch (err) {
      clear(this.el).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return;
    }
    if (view?.available !== true) {
      clear(this.el).append(h("p", { class: "muted" }, t("memoryUnavailable")));
      return;
    }
    this.render(view);
  }

  render(view) {
    const error = h("p", { class: "form-error memory-error", role: "alert" });
    const facts = list(view.facts).filter((f) => typeof f?.name === "string" && f.name);
    const note = h("input", { class: "memory-note", maxlength: "2000", "aria-label": t("memoryNote"), placeholder: t("memoryNoteHint") });
    const remember = h("form", { class: "memory-remember" }, note, h("button", { type: "submit" }, t("memoryRemember")));
    remember.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (!note.value.trim()) return;
      if (await this.run(error, () => api.call("RememberForTab", this.tabId, "project", note.value.trim()))) this.load();
    });
    append(clear(this.el), [
      h("h4", {}, t("memoryFacts")),
      facts.length ? h("ul", { class: "plain memory-facts" }, facts.map((f) => this.fact(f, error)))
        : h("p", { class: "muted" }, t("memoryFactsNone")),
      remember,
      h("h4", {}, t("memoryDocs")),
      h("p", { class: "muted" }, t("memoryDocsHint")),
      scopes.filter((s) => list(view.scopes).some((x) => x?.scope === s)).map((scope) => this.doc(view, scope, error)),
      error]);
  }

  fact(f, error) {
    const name = plain(f.title) || plain(f.name);
    return h("li", { class: "memory-fact" },
      h("div", { class: "memory-fact-head" }, h("strong", { title: name }, name),
        h("button", { class: "link danger", onclick: async () => {
          if (!(await confirmDialog(t("memoryForget"), t("memoryForgetAsk", name), t("memoryForget")))) return;
          if (await this.run(error, () => api.call("ForgetForTab", this.tabId, f.name))) this.load();
        } }, t("memoryForget"))),
      plain(f.description) ? h("div", { class: "muted" }, plain(f.description)) : null,
      text(f.body).trim() ? h("div", { class: "memory-body" }, text(f.body).trim()) : null);
  }

  // The scope's file as the assistant reads it, edited whole.
  doc(view, scope, error) {
    const path = list(view.scopes).find((x) => x?.scope === scope)?.path;
    const body = list(view.docs).find((d) => d?.scope === scope && d.path === path)?.body ?? "";
    const box = h("textarea", { class: `memory-doc memory-doc-${scope}`, rows: 4, "aria-label": t(`memoryScope_${scope}`) });
    box.value = text(body);
    const saved = h("span", { class: "muted memory-saved", role: "status" });
    const save = h("button", { onclick: async () => {
      saved.textContent = "";
      if (await this.run(error, () => api.call("SaveDocForTab", this.tabId, scope, box.value))) saved.textContent = t("memorySaved");
    } }, t("save"));
    return h("div", { class: "memory-scope" }, h("label", {}, t(`memoryScope_${scope}`), box),
      h("div", { class: "card-actions" }, save, saved));
  }

  async run(error, fn) {
    error.textContent = "";
    try {
      await fn();
      return true;
    } catch (err) {
      error.textContent = err.message;
      return false;
    }
  }
}
