// The knowledge-base panel: the folder's tree (read again every 4 s and when the window comes
// back), a note read and edited in place, search through the folder's index, and the folder in
// Obsidian or the file manager. Names and texts from the folder are set as text.
import * as api from "./api.js";
import { dialog } from "./cases.js";
import { clear, h } from "./dom.js";
import { t } from "./labels.js";
import { attempt, showInfo } from "./notices.js";
import { coalescedRead } from "./reread.js";

const readable = /\.(md|markdown|txt)$/i;

export class KnowledgePanel {
  constructor() {
    this.dialog = null;
    this.shown = "";  // the tree as last drawn, serialised
    this.timer = 0;
    this.loadTree = coalescedRead(() => this.readTree());
    window.addEventListener("focus", () => this.dialog && this.loadTree());
  }

  open() {
    this.dialog?.close();
    clearInterval(this.timer);
    const d = dialog(t("knowledgeBase"), () => this.closed());
    this.dialog = d;
    this.shown = "";
    this.where = h("p", { class: "muted kb-root" });
    this.tree = h("div", { class: "kb-tree" }, h("p", { class: "muted" }, t("treeLoading")));
    this.reader = h("div", { class: "kb-reader" }, h("p", { class: "muted" }, t("kbPickNote")));
    this.results = h("div", { class: "kb-results" });
    const query = h("input", { type: "search", placeholder: t("kbSearch"), "aria-label": t("kbSearch") });
    const search = h("form", { class: "kb-search" }, query, h("button", { type: "submit" }, t("kbSearchButton")));
    search.addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.search(query.value);
    });
    d.body.append(this.where,
      h("div", { class: "card-actions" },
        h("button", { onclick: () => attempt(() => api.call("OpenKnowledgeBaseInObsidian")) }, t("kbOpenObsidian")),
        h("button", { onclick: () => attempt(() => api.call("RevealKnowledgeBaseInFinder", "")) }, t("kbReveal")),
        h("button", { onclick: () => this.newFolder() }, t("kbNewFolder"))),
      search, this.results, h("div", { class: "kb-split" }, this.tree, this.reader));
    api.call("GetKnowledgeBasePath").then((p) => (this.where.textContent = String(p ?? "")), () => {});
    this.loadTree();
    this.timer = setInterval(() => this.loadTree(), 4000);
  }

  closed() {
    clearInterval(this.timer);
    this.dialog = null;
  }

  async readTree() {
    if (!this.dialog) return;
    const nodes = await attempt(() => api.call("GetKnowledgeBaseTree"));
    if (!this.dialog || !Array.isArray(nodes)) return;
    const serialised = JSON.stringify(nodes);
    if (serialised === this.shown) return;
    this.shown = serialised;
    clear(this.tree).append(nodes.length ? this.branch(nodes) : h("p", { class: "muted" }, t("kbEmpty")));
  }

  branch(nodes) {
    return h("ul", { class: "plain" }, nodes.map((n) => h("li", {},
      n.isDir
        ? h("details", {}, h("summary", {}, String(n.name ?? "")), Array.isArray(n.children) ? this.branch(n.children) : null)
        : h("button", { class: "link kb-file", title: String(n.path ?? ""), onclick: () => this.openFile(String(n.path ?? "")) },
          String(n.name ?? "")))));
  }

  async openFile(path) {
    if (!readable.test(path)) {
      await attempt(() => api.call("OpenInObsidian", path));
      return;
    }
    const note = await attempt(() => api.call("GetKnowledgeBaseContent", path));
    if (!note || !this.dialog) return;
    const text = h("textarea", { class: "kb-text", "aria-label": path });
    text.value = String(note.content ?? "");
    const state = h("span", { class: "card-result" });
    const save = h("button", { class: "primary", onclick: async () => {
      save.disabled = true;
      const done = await attempt(() => api.call("SaveToKnowledgeBase", path, text.value));
      save.disabled = false;
      state.textContent = done === undefined ? "" : t("kbSaved");
    } }, t("renameSave"));
    clear(this.reader).append(h("div", { class: "kb-note-title" }, path), text,
      h("div", { class: "card-actions" }, save,
        h("button", { onclick: () => attempt(() => api.call("OpenInObsidian", path)) }, t("kbOpenFileObsidian")), state));
  }

  async search(query) {
    const found = await attempt(() => api.call("SearchKnowledgeBase", query, 10));
    if (!found || !this.dialog) return;
    const results = Array.isArray(found.results) ? found.results : [];
    clear(this.results).append(results.length
      ? h("ul", { class: "plain" }, results.map((r) => h("li", {},
        h("button", { class: "link", onclick: () => this.openFile(String(r.relativePath ?? "")) }, String(r.title || r.relativePath || "")),
        h("div", { class: "muted" }, String(r.snippet ?? "")))))
      : h("p", { class: "muted" }, t("kbNoResults")));
  }

  async newFolder() {
    const name = window.prompt(t("kbNewFolder"));
    if (!name || !name.trim()) return;
    if (await attempt(() => api.call("CreateKnowledgeBaseDirectory", name.trim())) !== undefined) {
      showInfo(t("kbFolderMade", name.trim()));
      this.loadTree();
    }
  }
}
