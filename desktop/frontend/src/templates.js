// The writing templates of the case page: the case's own templates (listed when the section
// opens, the first one preselected), the import of a DOCX, Markdown or text file through the
// system's file chooser (the new template goes to the top and is selected), and the preparation
// of the selected one for a draft. With redaction on the program returns the template redacted,
// with neutral fields and a neutral name; when the switch changed between reading it and
// preparing, the page stops with its own notice instead of showing a text prepared otherwise.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { attempt } from "./notices.js";

export class CaseTemplates {
  constructor() {
    this.root = "";
    this.templates = [];
    this.selected = "";
  }

  element(root) {
    this.root = root;
    this.templates = [];
    this.selected = "";
    this.notice = h("p", { class: "muted template-notice", role: "status" });
    this.list = h("div", { class: "template-list", role: "radiogroup", "aria-label": t("templates") },
      h("p", { class: "muted" }, t("treeLoading")));
    this.draft = h("div", { class: "template-draft", hidden: true });
    this.importButton = h("button", { onclick: () => this.importTemplate() }, t("templateImport"));
    this.prepareButton = h("button", { class: "primary", disabled: true, onclick: () => this.prepare() }, t("templatePrepare"));
    this.load();
    return h("div", { class: "case-templates" }, this.notice, this.list,
      h("div", { class: "card-actions" }, this.prepareButton, this.importButton), this.draft);
  }

  async load() {
    const root = this.root;
    let answer;
    try {
      answer = await api.call("ListUserDocumentTemplates", root);
    } catch (err) {
      if (root === this.root) clear(this.list).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return;
    }
    if (root !== this.root) return;
    this.templates = Array.isArray(answer?.templates) ? answer.templates.filter((x) => typeof x?.id === "string") : [];
    const notes = [];
    if (Number(answer?.skippedCount) > 0) notes.push(t("templatesSkipped", Number(answer.skippedCount)));
    if (answer?.truncated === true) notes.push(t("templatesTruncated"));
    this.notice.textContent = notes.join(" ");
    this.select(this.templates[0]?.id || "");
  }

  select(id) {
    this.selected = id;
    this.draft.hidden = true;
    this.prepareButton.disabled = !id;
    if (!this.templates.length) {
      clear(this.list).append(h("p", { class: "muted" }, t("templatesNone")));
      return;
    }
    append(clear(this.list), this.templates.map((tpl) => {
      const radio = h("input", { type: "radio", name: "case-template", value: tpl.id, checked: tpl.id === id,
        onchange: () => this.select(tpl.id) });
      const fields = Array.isArray(tpl.fields) ? tpl.fields.map((f) => plain(f?.label)).filter(Boolean) : [];
      return h("label", { class: "template-item" }, radio, h("span", {}, plain(tpl.name)),
        h("span", { class: "muted" }, " · " + String(tpl.sourceType || "").toUpperCase()),
        fields.length ? h("span", { class: "muted" }, " · " + t("templateFields", fields.join("、"))) : null);
    }));
  }

  async importTemplate() {
    const root = this.root;
    this.importButton.disabled = true;
    const answer = await attempt(() => api.call("PickAndImportDocumentTemplate", root));
    this.importButton.disabled = false;
    if (root !== this.root || !answer || answer.canceled === true || typeof answer.template?.id !== "string") return;
    this.templates = [answer.template, ...this.templates.filter((x) => x.id !== answer.template.id)];
    this.select(answer.template.id);
  }

  async prepare() {
    const root = this.root, id = this.selected;
    if (!id) return;
    this.prepareButton.disabled = true;
    this.draft.hidden = true;
    try {
      const settings = await attempt(() => api.call("GetCaseRedactionSettings", root));
      if (!settings) return;
      const prepared = await attempt(() => api.call("PrepareUserDocumentTemplateForWriting", root, id));
      if (!prepared || root !== this.root || id !== this.selected) return;
      if (prepared.redactionEnabled !== (settings.enabled === true)) {
        this.notice.textContent = t("templateRedactionChanged");
        return;
      }
      const fields = Array.isArray(prepared.fields) ? prepared.fields.map((f) => plain(f?.label)).filter(Boolean) : [];
      clear(this.draft).append(
        h("p", {}, h("strong", {}, plain(prepared.name)),
          prepared.redactionEnabled ? h("span", { class: "badge" }, t("templateRedacted", Number(prepared.redactedCount) || 0)) : null),
        fields.length ? h("p", { class: "muted" }, t("templateFields", fields.join("、"))) : null,
        h("pre", { class: "template-content" }, String(prepared.content ?? "")));
      this.draft.hidden = false;
    } finally {
      this.prepareButton.disabled = !this.selected;
    }
  }
}
