// The case page's writing panel: the lawyer picks a document kind (and, if she likes, one of the
// case's own templates), writes what she wants, and the panel prepares the request for the
// case's conversation. With the case's redaction on, only the audited redacted copies of the
// materials go into it, and a chosen template comes back redacted. The program binds the exact
// request to the conversation's tab (ArmDocumentWritingSubmission) before the page puts it into
// that tab's composer; the lawyer sends it as it stands.
//
// Order of the calls: the redaction setting; for a template its preparation (stopping when its
// redaction flag is not the setting just read); with redaction on the redacted materials; the
// request built; the case conversation opened; the request armed; the composer filled.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { leftInClearAnswer, showLeftInClear } from "./left_in_clear.js";
import { writingKindName, writingKinds, writingPrompt } from "./writing_prompt.js";

const text = (v) => (typeof v === "string" ? v : "");

export class CaseWriting {
  // `openTab` shows the conversation tab the program opened and leaves the case page.
  constructor(openTab) {
    this.openTab = openTab;
    this.root = "";
    this.templates = [];
  }

  // A new panel each time the case page opens: answers for an older one are dropped.
  element(root) {
    this.root = root;
    this.section = {};
    this.kind = h("select", { class: "writing-kind", "aria-label": t("writingKind") },
      writingKinds.map((k) => h("option", { value: k, selected: k === "defence" }, writingKindName(k))));
    this.template = h("select", { class: "writing-template", "aria-label": t("writingTemplate") },
      h("option", { value: "" }, t("writingTemplateNone")));
    this.instructions = h("textarea", { class: "writing-instructions", rows: 5, maxlength: "4000",
      "aria-label": t("writingInstructions"), placeholder: t("writingInstructionsHint") });
    this.redaction = h("p", { class: "muted writing-redaction" });
    this.button = h("button", { type: "submit", class: "primary" }, t("writingPrepare"));
    this.status = h("p", { class: "form-error writing-error", role: "alert" });
    // What of the redacted bundle the model will read in clear, and the one action against it.
    this.leftInClear = h("div", { class: "writing-left-in-clear", hidden: true });
    const form = h("form", { class: "writing-form" },
      h("div", { class: "writing-row" }, h("label", {}, t("writingKind"), " ", this.kind),
        h("label", {}, t("writingTemplate"), " ", this.template)),
      h("label", { class: "writing-instructions-label" }, t("writingInstructions"), this.instructions),
      this.redaction, h("div", { class: "card-actions" }, this.button));
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.prepare();
    });
    this.readRedaction();
    return h("section", { class: "case-writing" }, h("p", { class: "muted" }, t("writingIntro")), form, this.leftInClear,
      this.status);
  }

  // The case's own templates, as the templates section lists them (imports included).
  setTemplates(list) {
    this.templates = Array.isArray(list) ? list.filter((x) => typeof x?.id === "string") : [];
    if (!this.template) return;
    const chosen = this.template.value;
    append(clear(this.template), [h("option", { value: "" }, t("writingTemplateNone")),
      this.templates.map((tpl) => h("option", { value: tpl.id, selected: tpl.id === chosen }, plain(tpl.name) || t("writingTemplateUnnamed")))]);
  }

  // The template section's "use for writing": the panel takes it.
  useTemplate(id) {
    if (this.templates.some((x) => x.id === id)) this.template.value = id;
    this.instructions.focus();
  }

  async readRedaction() {
    const root = this.root, section = this.section;
    try {
      const s = await api.call("GetCaseRedactionSettings", root);
      if (section === this.section) this.redaction.textContent = s?.enabled === true ? t("writingRedactionOn") : t("writingRedactionOff");
    } catch {
      // Read again, and said, when the lawyer prepares.
    }
  }

  showLeftInClear(root, notice) {
    showLeftInClear(this.leftInClear, root, notice, {
      again: () => (root === this.root ? this.prepare() : null),
      accept: async () => {
        this.acceptedNotice = notice;
        await this.prepare();
      },
      fail: (err) => {
        if (root === this.root) this.status.textContent = err.message;
      },
    });
  }

  async prepare() {
    const root = this.root, section = this.section;
    const kind = this.kind.value, templateId = this.template.value, instructions = this.instructions.value;
    this.button.disabled = true;
    this.status.textContent = "";
    try {
      const settings = await api.call("GetCaseRedactionSettings", root);
      if (section !== this.section) return;
      const redacted = settings?.enabled === true;
      let template = null;
      if (templateId) {
        const p = await api.call("PrepareUserDocumentTemplateForWriting", root, templateId);
        if (section !== this.section) return;
        if (!p || typeof p !== "object") throw new Error(t("replyUnknown"));
        // The switch changed between the two reads: a text prepared otherwise is never used.
        if (p.redactionEnabled !== redacted) throw new Error(t("templateRedactionChanged"));
        template = { name: text(p.name), content: text(p.content) };
      }
      let materials = null;
      if (redacted) {
        const m = await api.call("PrepareDocumentWritingRedactedMaterials", root);
        if (section !== this.section) return;
        if (!m || typeof m !== "object" || !/^[a-f0-9]{64}$/.test(text(m.sha256)) || !text(m.content)) {
          throw new Error(t("replyUnknown"));
        }
        materials = m;
      }
      // Told before it goes: the request is prepared only once she chose, here in the panel.
      const notice = redacted ? text(materials.leftInClearNotice) : "";
      this.showLeftInClear(root, notice);
      if (notice && this.acceptedNotice !== notice) return;
      const prompt = writingPrompt({ kind, template, instructions, materials });
      const tab = await api.call("OpenCaseMainConversation", root);
      if (!tab || typeof tab.id !== "string") throw new Error(t("replyUnknown"));
      await api.call("ArmDocumentWritingSubmission", tab.id, root, redacted, materials ? text(materials.sha256) : "", prompt,
        leftInClearAnswer(notice));
      if (section !== this.section) return;
      await this.openTab(tab);
      window.dispatchEvent(new CustomEvent("composer:fill", { detail: {
        text: prompt, tabId: tab.id, armed: { root, section: "writing", purpose: "document-writing" } } }));
    } catch (err) {
      if (section === this.section) this.status.textContent = err.message;
    } finally {
      if (section === this.section) this.button.disabled = false;
    }
  }
}
