// The materials section of the case page: importing files picked in the system's file chooser,
// the import's progress from the "case-materials:progress" events (page by page while a scan is
// read; an import already running when the page opens is shown as it stands), its cancel, the
// failure list with a retry for each entry a retry can change and a dismiss for every entry, a
// banner for imports a crash left unfinished (finalize, roll back
// or clear, as the program recommends), the card of the OCR engine that reads scans and images
// (its status, its optional install and the install's progress), and showing the material
// folder in the file manager. The list of completed materials is the case record's (cases.js);
// after every change it is read again.
import * as api from "./api.js";
import { append, clear, h } from "./dom.js";
import { programReason, t } from "./labels.js";
import { attempt, showInfo } from "./notices.js";

const runningStates = new Set(["started", "processing", "recognizing", "file_completed", "file_failed", "file_skipped"]);

// A button that shows a file or folder of the case (a path relative to the case folder).
// The case's material folder: the program makes it when it is missing and names it.
async function revealMaterials(root) {
  const folder = await attempt(() => api.call("CaseMaterialsPath", root));
  if (typeof folder === "string" && folder) await attempt(() => api.call("RevealCasePath", root, folder));
}

export function revealButton(root, path) {
  return h("button", { class: "link", title: t("materialReveal"), onclick: () => attempt(() => api.call("RevealCasePath", root, path)) },
    t("materialReveal"));
}

// Whether scans and images can be read now and why not, read whenever the card is shown; the
// install the lawyer starts here reports only through "material-ocr:install" events.
class MaterialOCRCard {
  constructor() {
    this.text = null;
    api.on("material-ocr:install", (p) => this.progress(p));
  }

  element() {
    this.text = h("span", { class: "material-ocr-status" }, t("materialOCRChecking"));
    this.button = h("button", { hidden: true, onclick: () => this.install() }, t("materialOCRInstall"));
    this.bar = h("progress", { max: "100", value: "0", hidden: true });
    this.percent = h("span", { class: "muted material-ocr-percent", hidden: true });
    this.refresh();
    return h("div", { class: "material-ocr" }, h("strong", {}, t("materialOCRTitle")), "：", this.text, " ", this.button,
      h("div", { class: "material-ocr-progress" }, this.bar, " ", this.percent));
  }

  async refresh() {
    const text = this.text;
    const status = await api.call("MaterialOCRRuntimeStatus").catch(() => null);
    if (text === this.text) this.show(status);
  }

  show(status) {
    if (!status || typeof status !== "object") {
      this.text.textContent = t("materialOCRUnknown");
      this.button.hidden = false;
      return;
    }
    if (status.installing) {
      this.text.textContent = t("materialOCRInstalling");
      this.button.hidden = true;
      return;
    }
    this.text.textContent = typeof status.message === "string" ? status.message : "";
    // Debian's engine reads scans already: the private engine stays on offer, as an option.
    const optional = status.systemEngine === true;
    this.button.textContent = t(optional ? "materialOCRInstallOptional" : "materialOCRInstall");
    this.button.hidden = status.ocrReady === true && !optional;
    this.button.disabled = false;
    if (status.ocrReady === true) this.bar.hidden = this.percent.hidden = true;
  }

  async install() {
    this.button.disabled = true;
    const started = await attempt(() => api.call("InstallMaterialOCRRuntime"));
    if (started === true) {
      this.button.hidden = true;
      return;
    }
    // Not started (another install or the start-up check runs): say why, as the status does.
    this.button.disabled = false;
    await this.refresh();
  }

  progress(p) {
    if (!p || typeof p !== "object" || !this.text) return;
    const percent = Math.max(0, Math.min(100, Math.round(Number(p.percent) || 0)));
    this.bar.hidden = this.percent.hidden = false;
    this.bar.value = String(percent);
    this.percent.textContent = percent + "%";
    // A failed step carries its cause as the program joined it ("准备识别引擎失败：读取…: …").
    const said = typeof p.message === "string" ? p.message : "";
    this.text.textContent = p.state === "error" ? programReason(said) : said;
    if (p.state === "done") {
      this.refresh();
    } else if (p.state === "error") {
      this.button.hidden = false;
      this.button.disabled = false;
    } else {
      this.button.hidden = true;
    }
  }
}

export class CaseMaterials {
  // `changed` reads the case record again (its materials and timeline).
  constructor(changed) {
    this.changed = changed;
    this.root = "";
    this.running = false;
    this.ocr = new MaterialOCRCard();
    api.on("case-materials:progress", (p) => this.progress(p));
  }

  element(root) {
    this.root = root;
    this.running = false;
    this.adopted = false;
    this.importButton = h("button", { class: "primary", onclick: () => this.import() }, t("materialImport"));
    this.folderButton = h("button", { onclick: () => this.import("PickAndImportCaseMaterialFolder") }, t("materialImportFolder"));
    this.cancelButton = h("button", { hidden: true, onclick: () => this.cancel() }, t("materialCancel"));
    this.status = h("p", { class: "muted material-status" });
    this.failures = h("ul", { class: "plain material-failures" });
    this.recovery = h("div", { class: "material-recovery", role: "alert", hidden: true });
    this.unqueued = [];
    this.refresh();
    return h("section", { class: "case-materials" }, this.recovery,
      h("div", { class: "card-actions" }, this.importButton, this.folderButton, this.cancelButton, h("button", { class: "link", title: t("materialReveal"), onclick: () => revealMaterials(root) }, t("materialReveal"))),
      this.status, this.failures, this.ocr.element());
  }

  // Reads the leftover transactions and the failure queue again; an answer for a case the page
  // no longer shows is dropped.
  async refresh() {
    const root = this.root;
    const [recovery, queue, running] = await Promise.all([
      api.call("InspectCaseMaterialImportRecovery", root).catch(() => []),
      api.call("ListCaseMaterialFailures", root).catch(() => []),
      this.running ? null : api.call("RunningCaseMaterialImport", root).catch(() => null),
    ]);
    if (root !== this.root) return;
    this.showRecovery(Array.isArray(recovery) ? recovery : []);
    this.showFailures(Array.isArray(queue) ? queue : []);
    // An import that runs while this page was closed (or began in another case view) is shown
    // as it stands, and its end is awaited from its events.
    if (running && typeof running === "object" && !this.running) {
      this.adopted = true;
      this.setRunning(true);
      this.progress({ ...running, workspaceRoot: root });
    }
  }

  showRecovery(items) {
    clear(this.recovery);
    this.recovery.hidden = items.length === 0;
    if (items.length === 0) return;
    const actions = { finalize: t("materialRecoverFinalize"), rollback: t("materialRecoverRollback") };
    this.recovery.append(h("strong", {}, t("materialRecoveryTitle")));
    append(this.recovery, [h("ul", { class: "plain" }, ...items.map((item) => {
      // Killed while a file was copied in: nothing to roll back but the copy, then pick it again.
      const action = item.state === "staging" && item.recommendedAction === "rollback" ? t("materialRecoverDiscard")
        : actions[item.recommendedAction];
      return h("li", {},
        h("span", { class: "material-name" }, item.sourceLabel || ""), " ", h("span", { class: "muted" }, item.message || ""), " ",
        action ? h("button", { onclick: () => this.recover(item.transactionId, item.recommendedAction) }, action)
          : h("span", { class: "muted" }, t("materialRecoverBlocked")));
    }))]);
  }

  // The queue's entries with their retry (where one can change the outcome) and their dismiss,
  // after the failures of the last import that never reached the queue (a refused link, a file
  // that could not be read).
  showFailures(queue) {
    append(clear(this.failures), this.unqueued.map((r) =>
      h("li", {}, h("span", { class: "material-name" }, r.fileName || ""), "：", r.error || t("materialFailed"))));
    append(this.failures, queue.map((r) => {
      const retry = r.retryable !== false;
      return h("li", {}, h("span", { class: "material-name" }, r.fileName || ""), "：", r.error || t("materialFailed"), " ",
        retry ? h("button", { class: "link", disabled: this.running, onclick: () => this.retry(r.id) }, t("materialRetry")) : null,
        retry ? " " : null,
        h("button", { class: "link", disabled: this.running, onclick: () => this.dismiss(r.id) }, t("materialDismiss")));
    }));
  }

  async dismiss(id) {
    const root = this.root;
    await attempt(() => api.call("DismissCaseMaterialFailure", root, id));
    if (root === this.root) this.refresh();
  }

  async recover(id, action) {
    const root = this.root;
    const result = await attempt(() => api.call("RecoverCaseMaterialImport", root, id, action));
    if (root !== this.root) return;
    if (result && result.message) showInfo(result.message);
    if (result?.outcome === "discarded") this.status.textContent = result.message || "";
    this.refresh();
    this.changed();
  }

  async retry(id) {
    if (this.running) return;
    const root = this.root;
    this.setRunning(true);
    try {
      const result = await attempt(() => api.call("RetryCaseMaterialFailure", root, id));
      if (root !== this.root || !result) return;
      this.status.textContent = result.status === "completed" ? t("materialRetried", result.fileName || "")
        : t("failed", result.error || t("materialFailed"));
    } finally {
      if (root === this.root) {
        this.setRunning(false);
        this.refresh();
        this.changed();
      }
    }
  }

  setRunning(running) {
    this.running = running;
    this.importButton.disabled = running;
    this.folderButton.disabled = running;
    this.cancelButton.hidden = !running;
  }

  // Files picked in the system's chooser, or a folder with everything in it.
  async import(method = "PickAndImportCaseMaterials") {
    if (this.running) return;
    const root = this.root;
    this.setRunning(true);
    this.unqueued = [];
    clear(this.failures);
    try {
      const results = await api.call(method, root);
      if (root !== this.root) return;
      this.showResults(Array.isArray(results) ? results : []);
    } catch (err) {
      if (root === this.root) this.status.textContent = t("failed", err.message);
    } finally {
      if (root === this.root) {
        this.setRunning(false);
        this.refresh();
        this.changed();
      }
    }
  }

  showResults(results) {
    if (results.length === 0) {
      if (!this.status.textContent) this.status.textContent = t("materialNonePicked");
      return;
    }
    const completed = (r) => r.status === "completed" || r.status === "committed_cleanup_pending";
    const done = results.filter(completed).length;
    // A file the case holds already is named with the material it equals, not counted as failed.
    const same = results.filter((r) => r.status === "duplicate");
    this.status.textContent = same.length ? t("materialSummarySame", done, same.length, results.length - done - same.length)
      : t("materialSummary", done, results.length - done);
    for (const r of same) this.status.append(h("br"), t("materialWarning", r.fileName || "", r.error || ""));
    // What an imported material asks the lawyer to look at (entities left unexpanded …).
    const warned = results.filter((r) => completed(r) && Array.isArray(r.warnings) && r.warnings.length);
    for (const r of warned) {
      this.status.append(h("br"), t("materialWarning", r.fileName || "", r.warnings.filter((w) => typeof w === "string").join("；")));
    }
    this.unqueued = results.filter((r) => !completed(r) && !r.id && r.status !== "duplicate");
  }

  async cancel() {
    await attempt(() => api.call("CancelCaseMaterialImport", this.root));
  }

  progress(p) {
    if (!p || typeof p !== "object" || p.workspaceRoot !== this.root || !this.status) return;
    const total = Number(p.total) || 0, current = Number(p.current) || 0;
    if (this.adopted && !runningStates.has(p.state)) {
      // The end of an import this page did not start: the page reads its outcome afresh.
      this.adopted = false;
      this.status.textContent = p.message || (p.state === "retried" ? t("materialRetried", p.fileName || "") : "");
      this.setRunning(false);
      this.refresh();
      this.changed();
      return;
    }
    // A retry's own end is told by its answer (retry below).
    if (p.state === "retried" || p.state === "retry_failed") return;
    if (p.state === "started") {
      this.status.textContent = p.message || t("materialStarted");
      return;
    }
    if (p.state === "processing") {
      this.status.textContent = t("materialProcessing", current, total, p.fileName || "");
    } else if (p.state === "recognizing") {
      this.status.textContent = t("materialRecognizing", current, total, p.fileName || "", p.message || "");
    } else if (p.state === "file_failed") {
      this.failures.append(h("li", {}, h("span", { class: "material-name" }, p.fileName || ""), "：", p.message || t("materialFailed")));
    } else if (!runningStates.has(p.state)) {
      this.status.textContent = p.message || "";
    }
  }
}
