// The progress report of the case page: the lawyer writes the report for the client in Markdown,
// names the law firm, the handling lawyer and the title, and exports it as Word or PDF. The
// program checks the fields, asks where to save in the system's save dialog, writes the file and
// records the export in the case's timeline; a record it could not write is a warning beside the
// saved file, never a failure.
import * as api from "./api.js";
import { clear, h, plain } from "./dom.js";
import { t } from "./labels.js";

const text = (v) => (typeof v === "string" ? v : "");

export class CaseReport {
  // `onExported` reads the case's timeline again, which lists the export.
  constructor(onExported) {
    this.onExported = onExported;
    this.root = "";
  }

  element(root) {
    this.root = root;
    this.section = {};
    const field = (label, input) => h("label", { class: "report-field" }, h("span", {}, label), input);
    this.title = h("input", { name: "reportTitle", maxlength: "100", value: t("reportDefaultTitle") });
    this.lawFirm = h("input", { name: "lawFirm", maxlength: "160", placeholder: t("reportLawFirmHint") });
    this.lawyer = h("input", { name: "lawyer", maxlength: "80", placeholder: t("reportLawyerHint") });
    this.formats = ["docx", "pdf"].map((f) => h("label", { class: "radio" },
      h("input", { type: "radio", name: "reportFormat", value: f, checked: f === "docx" }), t(`reportFormat_${f}`)));
    this.body = h("textarea", { class: "report-body", rows: 6, maxlength: "200000", "aria-label": t("reportBody"),
      placeholder: t("reportBodyHint") });
    this.exportButton = h("button", { type: "submit", class: "primary" }, t("reportExport"));
    this.status = h("div", { class: "report-status", role: "status" });
    const form = h("form", { class: "report-form" },
      h("div", { class: "report-fields" }, field(t("reportTitle"), this.title), field(t("reportLawFirm"), this.lawFirm),
        field(t("reportLawyer"), this.lawyer)),
      this.body,
      h("div", { class: "card-actions" }, h("span", { class: "radios", role: "radiogroup", "aria-label": t("reportFormat") },
        this.formats), this.exportButton));
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.export();
    });
    return h("section", { class: "case-report" }, form, this.status);
  }

  format() {
    return this.formats.map((l) => l.querySelector("input")).find((i) => i.checked)?.value || "docx";
  }

  async export() {
    const root = this.root, section = this.section;
    const request = { workspaceRoot: root, markdown: this.body.value, format: this.format(), lawFirm: this.lawFirm.value,
      lawyer: this.lawyer.value, title: this.title.value };
    this.exportButton.disabled = true;
    clear(this.status).append(h("p", { class: "muted" }, t("reportExporting")));
    try {
      const r = await api.call("ExportCaseProgressReport", request);
      if (section !== this.section) return;
      if (!r || typeof r !== "object") throw new Error(t("replyUnknown"));
      clear(this.status);
      if (r.canceled === true) {
        this.status.append(h("p", { class: "muted" }, t("reportCanceled")));
        return;
      }
      this.status.append(h("p", { class: "report-done" }, t("reportExported", Number(r.bytes) || 0),
        h("span", { class: "path report-path", title: plain(r.path) }, plain(r.path))));
      if (text(r.activityWarning)) this.status.append(h("p", { class: "form-error report-warning" }, plain(r.activityWarning)));
      this.onExported?.();
    } catch (err) {
      if (section === this.section) clear(this.status).append(h("p", { class: "form-error report-error" }, err.message));
    } finally {
      if (section === this.section) this.exportButton.disabled = false;
    }
  }
}
