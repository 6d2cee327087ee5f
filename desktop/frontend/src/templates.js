// The writing templates of the case page: the case's own templates (listed when the section
// opens, the first one preselected), the import of a DOCX, Markdown or text file through the
// system's file chooser (the new template goes to the top and is selected), and the choice of
// the selected one for the writing panel, which prepares it (redacted with the case's redaction
// on) into the request it builds.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { attempt } from "./notices.js";

export class CaseTemplates {
  // `onList` gets the case's templates whenever the list changes; `onUse` the id the lawyer
  // chose to write with.
  constructor(onList = () => {}, onUse = () => {}) {
    this.onList = onList;
    this.onUse = onUse;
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
    this.importButton = h("button", { onclick: () => this.importTemplate() }, t("templateImport"));
    this.useButton = h("button", { class: "primary", disabled: true, onclick: () => this.selected && this.onUse(this.selected) },
      t("templateUse"));
    this.load();
    return h("div", { class: "case-templates" }, this.notice, this.list,
      h("div", { class: "card-actions" }, this.useButton, this.importButton));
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
    this.onList(this.templates);
    this.select(this.templates[0]?.id || "");
  }

  select(id) {
    this.selected = id;
    this.useButton.disabled = !id;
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
    this.onList(this.templates);
    this.select(answer.template.id);
  }
}
