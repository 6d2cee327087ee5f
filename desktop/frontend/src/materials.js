// The materials section of the case page: importing files picked in the system's file chooser,
// the import's progress from the "case-materials:progress" events, its cancel, the files that
// failed with the reason the program gave, and showing the material folder in the file manager.
// The list of completed materials is the case record's (cases.js); after every import it is read
// again.
import * as api from "./api.js";
import { append, clear, h } from "./dom.js";
import { t } from "./labels.js";
import { attempt } from "./notices.js";

const runningStates = new Set(["started", "processing", "file_completed", "file_failed"]);

// A button that shows a file or folder of the case (a path relative to the case folder).
export function revealButton(root, path) {
  return h("button", { class: "link", title: t("materialReveal"), onclick: () => attempt(() => api.call("RevealCasePath", root, path)) },
    t("materialReveal"));
}

export class CaseMaterials {
  // `changed` reads the case record again (its materials and timeline).
  constructor(changed) {
    this.changed = changed;
    this.root = "";
    this.running = false;
    api.on("case-materials:progress", (p) => this.progress(p));
  }

  element(root) {
    this.root = root;
    this.running = false;
    this.importButton = h("button", { class: "primary", onclick: () => this.import() }, t("materialImport"));
    this.cancelButton = h("button", { hidden: true, onclick: () => this.cancel() }, t("materialCancel"));
    this.status = h("p", { class: "muted material-status" });
    this.failures = h("ul", { class: "plain material-failures" });
    return h("section", { class: "case-materials" },
      h("div", { class: "card-actions" }, this.importButton, this.cancelButton, revealButton(root, "案件材料")),
      this.status, this.failures);
  }

  setRunning(running) {
    this.running = running;
    this.importButton.disabled = running;
    this.cancelButton.hidden = !running;
  }

  async import() {
    if (this.running) return;
    const root = this.root;
    this.setRunning(true);
    clear(this.failures);
    try {
      const results = await api.call("PickAndImportCaseMaterials", root);
      if (root !== this.root) return;
      this.showResults(Array.isArray(results) ? results : []);
    } catch (err) {
      if (root === this.root) this.status.textContent = t("failed", err.message);
    } finally {
      if (root === this.root) {
        this.setRunning(false);
        this.changed();
      }
    }
  }

  showResults(results) {
    if (results.length === 0) {
      if (!this.status.textContent) this.status.textContent = t("materialNonePicked");
      return;
    }
    const done = results.filter((r) => r.status === "completed" || r.status === "committed_cleanup_pending").length;
    this.status.textContent = t("materialSummary", done, results.length - done);
    append(clear(this.failures), results.filter((r) => r.status !== "completed").map((r) =>
      h("li", {}, h("span", { class: "material-name" }, r.fileName || ""), "：", r.error || t("materialFailed"))));
  }

  async cancel() {
    await attempt(() => api.call("CancelCaseMaterialImport", this.root));
  }

  progress(p) {
    if (!p || typeof p !== "object" || p.workspaceRoot !== this.root || !this.status) return;
    const total = Number(p.total) || 0, current = Number(p.current) || 0;
    if (p.state === "processing") {
      this.status.textContent = t("materialProcessing", current, total, p.fileName || "");
    } else if (p.state === "file_failed") {
      this.failures.append(h("li", {}, h("span", { class: "material-name" }, p.fileName || ""), "：", p.message || t("materialFailed")));
    } else if (!runningStates.has(p.state)) {
      this.status.textContent = p.message || "";
    }
  }
}
