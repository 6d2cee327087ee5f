// The case's programmatic redaction: the switch as stored (changed only through the program,
// which answers the state it wrote), the parsed materials (named as the lawyer imported them),
// the preview of one with a checkbox per finding, and the apply of the checked ones, after which
// the published copy is listed. The preview starts with the findings the program marks as
// selected by default; apply sends back the preview's document and hash unchanged with exactly
// the ids still checked, and is refused on the page while the preview is truncated (the program
// would refuse it too). The default choice can also be previewed and applied to every material
// of the case in one step, each material still getting its own copy and audit. What is ticked by
// default is the case's register's answer (a party labelled anywhere is ticked everywhere, and
// her own ticks and unticks stand): the page adds no choice of its own.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { localTime } from "./timeline.js";

// A parsed material is listed as the material it was made from: "起诉状.docx.md" is 起诉状.docx.
const materialName = (d) => plain(d.fileName || d.id).replace(/\.md$/i, "");
const msTime = (ms) => (Number.isFinite(ms) && ms > 0 ? localTime(new Date(ms).toISOString()) : t("timeUnknown"));

export class CaseRedaction {
  // `changed` is told after the switch or a copy changed the case (its timeline has a new line).
  constructor(changed) {
    this.root = "";
    this.changed = changed;
    // An import's end brings new parsed materials: the list is read again.
    api.on("case-materials:progress", (p) => {
      if (p?.workspaceRoot === this.root && this.documents && ["completed", "cancelled", "timed_out", "failed"].includes(p.state)) {
        this.loadDocuments();
      }
    });
  }

  element(root) {
    this.root = root;
    this.preview = null;
    this.copies = [];
    this.toggle = h("input", { type: "checkbox", disabled: true, onchange: () => this.setEnabled(this.toggle.checked) });
    this.state = h("span", { class: "muted" }, t("treeLoading"));
    // While redaction is on, the case's commands run without network unless she allows it.
    this.network = h("input", { type: "checkbox", disabled: true, onchange: () => this.setNetwork(this.network.checked) });
    this.networkRow = h("label", { class: "redaction-switch redaction-network", hidden: true }, this.network,
      h("span", {}, t("redactionCommandNetwork")), h("span", { class: "muted" }, t("redactionCommandNetworkHint")));
    this.error = h("p", { class: "form-error redaction-error", role: "alert" });
    // A register the program cannot read: said, with her one way out.
    this.register = h("div", { class: "redaction-register", hidden: true });
    this.documents = h("div", { class: "redaction-documents" });
    this.previewArea = h("div", { class: "redaction-preview", hidden: true });
    this.copyList = h("div", { class: "redaction-copies", hidden: true });
    this.loadSettings();
    this.loadDocuments();
    return h("div", { class: "case-redaction" },
      h("label", { class: "redaction-switch" }, this.toggle, h("span", {}, t("redactionSwitch")), this.state),
      this.networkRow, this.error, this.register, this.documents, this.previewArea, this.copyList);
  }

  // Errors stay inside the section as the program words them; a later success clears them.
  fail(root, err) {
    if (root === this.root) this.error.textContent = t("failed", err.message);
  }

  showSettings(s) {
    this.toggle.checked = s?.enabled === true;
    this.toggle.disabled = false;
    this.network.checked = s?.commandNetwork === true;
    this.network.disabled = false;
    this.networkRow.hidden = s?.enabled !== true;
    this.state.textContent = t(s?.enabled === true ? "redactionOn" : "redactionOff", Number(s?.revision) || 0);
    if (s?.activityWarning) this.error.textContent = plain(s.activityWarning);
  }

  async loadSettings() {
    const root = this.root;
    try {
      const s = await api.call("GetCaseRedactionSettings", root);
      if (root === this.root) this.showSettings(s);
    } catch (err) {
      if (root === this.root) this.state.textContent = "";
      this.fail(root, err);
    }
  }

  async setEnabled(enabled) {
    const root = this.root;
    this.toggle.disabled = true;
    this.error.textContent = "";
    try {
      const s = await api.call("SetCaseRedactionEnabled", root, enabled);
      if (root !== this.root) return;
      this.showSettings(s);
      this.closePreview();
      this.loadDocuments();
      this.changed?.();
    } catch (err) {
      this.fail(root, err);
      await this.loadSettings();  // the switch shows what is stored, not what was clicked
    }
  }

  async setNetwork(allow) {
    const root = this.root;
    this.network.disabled = true;
    this.error.textContent = "";
    try {
      const s = await api.call("SetCaseRedactionCommandNetwork", root, allow);
      if (root !== this.root) return;
      this.showSettings(s);
      this.changed?.();
    } catch (err) {
      this.fail(root, err);
      await this.loadSettings();
    }
  }

  async loadRegister() {
    const root = this.root;
    let state;
    try {
      state = await api.call("GetCaseRedactionRegisterState", root);
    } catch {
      return;  // the previews say why they fail
    }
    if (root !== this.root) return;
    this.register.hidden = state?.damaged !== true;
    if (state?.damaged !== true) return;
    const rebuild = h("button", { onclick: () => this.rebuildRegister(rebuild) }, t("redactionRegisterRebuild"));
    append(clear(this.register), [h("p", { class: "form-error" }, t("redactionRegisterDamaged")),
      h("div", { class: "card-actions" }, rebuild)]);
  }

  async rebuildRegister(button) {
    const root = this.root;
    button.disabled = true;
    this.error.textContent = "";
    try {
      const state = await api.call("RebuildCaseRedactionRegister", root);
      if (root !== this.root) return;
      if (state?.damaged === true) {
        button.disabled = false;
        return;
      }
      append(clear(this.register), [h("p", { class: "muted" }, t("redactionRegisterRebuilt"))]);
      this.closePreview();
      this.changed?.();
    } catch (err) {
      this.fail(root, err);
      button.disabled = false;
    }
  }

  async loadDocuments() {
    const root = this.root;
    this.loadRegister();
    let docs;
    try {
      docs = await api.call("ListCaseRedactionDocuments", root);
    } catch (err) {
      if (root === this.root) clear(this.documents).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return;
    }
    if (root !== this.root) return;
    docs = Array.isArray(docs) ? docs.filter((d) => typeof d?.id === "string") : [];
    if (!docs.length) {
      clear(this.documents).append(h("p", { class: "muted" }, t("redactionNoDocuments")));
      return;
    }
    this.docs = docs;
    clear(this.documents).append(h("ul", { class: "plain" }, docs.map((d) => h("li", { class: "redaction-document" },
      h("span", { class: "redaction-name", title: materialName(d) }, materialName(d)),
      h("span", { class: "muted" }, ` · ${msTime(Number(d.modifiedAt))}`),
      h("button", { onclick: () => this.openPreview(d.id) }, t("redactionPreview"))))),
    h("div", { class: "card-actions" }, h("button", { onclick: () => this.previewAll() }, t("redactionPreviewAll"))));
  }

  // Every material's preview with its default choice, as the case's register gives it.
  async previewAll() {
    const root = this.root, docs = this.docs || [];
    this.error.textContent = "";
    this.preview = null;
    append(clear(this.previewArea), [h("p", { class: "muted" }, t("redactionPreviewingAll", docs.length))]);
    this.previewArea.hidden = false;
    const previews = [];
    for (const d of docs) {
      try {
        const p = await api.call("PreviewCaseRedaction", root, d.id);
        if (root !== this.root) return;
        previews.push({ doc: d, preview: p });
      } catch (err) {
        if (root !== this.root) return;
        previews.push({ doc: d, failed: err.message });
      }
    }
    const findings = (p) => (Array.isArray(p?.findings) ? p.findings.filter((f) => typeof f?.id === "string") : []);
    const plans = previews.map(({ doc, preview, failed }) => {
      if (failed) return { doc, skip: t("failed", failed) };
      if (preview?.truncated === true) return { doc, skip: t("redactionTruncated", Number(preview.truncationLimit) || 0) };
      if (preview?.noFindingsWarning === true) return { doc, skip: t("redactionAllQuiet") };
      const all = findings(preview);
      const chosen = all.filter((f) => f.defaultSelected === true);
      if (all.length > 0 && chosen.length === 0) return { doc, skip: t("redactionAllNoDefault") };
      return { doc, preview, count: all.length, chosen: chosen.map((f) => f.id),
        review: all.filter((f) => f.reviewRequired === true && !chosen.includes(f)).length };
    });
    this.bulk = plans;
    const ready = plans.filter((p) => !p.skip);
    this.applyAllButton = h("button", { class: "primary", disabled: ready.length === 0, onclick: () => this.applyAll() },
      t("redactionApplyAll", ready.length));
    append(clear(this.previewArea), [
      h("p", {}, h("strong", {}, t("redactionAllTitle")), h("span", { class: "muted" }, " · " + t("redactionAllParties"))),
      h("ul", { class: "plain redaction-all" }, plans.map((p) => h("li", { class: "redaction-all-item" },
        h("span", { class: "redaction-name", title: materialName(p.doc) }, materialName(p.doc)),
        h("span", { class: p.skip ? "form-error" : "muted" }, " · " + (p.skip
          || t("redactionAllCounts", p.count, p.chosen.length, p.review)))))),
      h("div", { class: "card-actions" }, this.applyAllButton,
        h("button", { onclick: () => this.closePreview() }, t("redactionClose")))]);
    this.previewArea.scrollIntoView({ block: "start" });
  }

  // One apply per material, each with its own preview's hash and ids: each gets its own audit.
  async applyAll() {
    const root = this.root, plans = (this.bulk || []).filter((p) => !p.skip);
    this.applyAllButton.disabled = true;
    const failures = [];
    let done = 0;
    for (const p of plans) {
      this.applyAllButton.textContent = t("redactionApplyingAll", done + 1, plans.length);
      try {
        const result = await api.call("ApplyCaseRedaction", { workspaceRoot: root, documentId: p.preview.documentId,
          previewHash: p.preview.previewHash, selectedEntityIds: p.chosen });
        if (root !== this.root) return;
        this.copies.unshift({ ...result, material: materialName(p.doc) });
        done += 1;
      } catch (err) {
        if (root !== this.root) return;
        failures.push(t("materialWarning", materialName(p.doc), err.message));
      }
    }
    this.closePreview();
    this.showCopies();
    this.error.textContent = failures.join("；");
    this.changed?.();
  }

  closePreview() {
    this.preview = null;
    this.bulk = null;
    this.previewArea.hidden = true;
    clear(this.previewArea);
  }

  async openPreview(id) {
    const root = this.root;
    this.error.textContent = "";
    let p;
    try {
      p = await api.call("PreviewCaseRedaction", root, id);
    } catch (err) {
      this.fail(root, err);
      return;
    }
    if (root !== this.root || !p || typeof p.previewHash !== "string") return;
    const findings = Array.isArray(p.findings) ? p.findings.filter((f) => typeof f?.id === "string") : [];
    this.preview = { documentId: p.documentId, previewHash: p.previewHash, boxes: [] };
    const rows = findings.map((f, i) => {
      const box = h("input", { type: "checkbox", value: f.id, checked: f.defaultSelected === true,
        onchange: () => this.updateApply() });
      this.preview.boxes.push(box);
      return h("li", {}, h("label", { class: "redaction-finding" }, box,
        h("span", { class: "redaction-type" }, plain(f.typeLabel || f.type)),
        h("span", { class: "muted" }, t("redactionPosition", i + 1)),
        h("code", { class: "redaction-masked" }, plain(f.redacted)),
        f.reviewRequired ? h("span", { class: "badge" }, t("reviewNeeded")) : null,
        h("span", { class: "redaction-context muted" }, plain(f.context))));
    });
    this.applyButton = h("button", { class: "primary", onclick: () => this.apply() }, t("redactionApply"));
    // A long material with nothing found goes out whole: only once she has looked and said so.
    this.quietBox = p.noFindingsWarning === true
      ? h("input", { type: "checkbox", class: "redaction-quiet-confirm", onchange: () => this.updateApply() }) : null;
    append(clear(this.previewArea), [
      h("p", {}, h("strong", { class: "redaction-name" }, materialName({ fileName: p.fileName || p.documentId })),
        h("span", { class: "muted" }, " · " + t("redactionCounts", findings.length, Number(p.reviewCount) || 0))),
      p.truncated === true ? h("p", { class: "form-error" }, t("redactionTruncated", Number(p.truncationLimit) || 0)) : null,
      rows.length ? h("ul", { class: "plain redaction-findings" }, rows)
        : this.quietBox ? h("div", { class: "redaction-quiet" }, h("p", { class: "form-error" }, t("redactionQuiet")),
          h("label", {}, this.quietBox, " " + t("redactionQuietConfirm")))
          : h("p", { class: "muted" }, t("redactionNoFindings")),
      h("div", { class: "card-actions" }, this.applyButton,
        h("button", { onclick: () => this.closePreview() }, t("redactionClose")))]);
    this.truncated = p.truncated === true;
    this.updateApply();
    this.previewArea.hidden = false;
    this.previewArea.scrollIntoView({ block: "start" });
  }

  // Nothing checked among findings is no selection the program takes; a truncated preview none.
  updateApply() {
    if (!this.preview) return;
    const boxes = this.preview.boxes;
    this.applyButton.disabled = this.truncated || (boxes.length > 0 && !boxes.some((b) => b.checked))
      || (this.quietBox !== null && this.quietBox !== undefined && !this.quietBox.checked);
  }

  async apply() {
    const root = this.root, preview = this.preview;
    if (!preview) return;
    this.applyButton.disabled = true;
    this.error.textContent = "";
    let result;
    try {
      result = await api.call("ApplyCaseRedaction", { workspaceRoot: root, documentId: preview.documentId,
        previewHash: preview.previewHash, selectedEntityIds: preview.boxes.filter((b) => b.checked).map((b) => b.value),
        confirmedNoFindings: this.quietBox?.checked === true });
    } catch (err) {
      this.fail(root, err);
      if (preview === this.preview) this.updateApply();
      return;
    }
    if (root !== this.root) return;
    this.copies.unshift({ ...result, material: materialName({ fileName: preview.documentId }) });
    this.closePreview();
    this.showCopies();
    this.changed?.();
  }

  // Each copy by the material it was made from; the copy and its audit record are files of the
  // program's, named on disk only.
  showCopies() {
    clear(this.copyList).append(h("p", {}, t("redactionCopies")), h("ul", { class: "plain" }, this.copies.map((c) =>
      h("li", { class: "redaction-copy" }, h("span", { class: "redaction-name" }, plain(c?.material)),
        h("span", { class: "muted" }, " · " + t("redactionApplied", Number(c?.appliedCount) || 0) + " · " +
          localTime(c?.createdAt) + " · " + t("redactionAudited"))))));
    this.copyList.hidden = false;
  }
}
