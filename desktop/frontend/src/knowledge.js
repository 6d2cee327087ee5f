// The knowledge-base panel: the folder's tree (read again every 4 s and when the window comes
// back), a note read and edited in place, renamed or deleted (asked twice), search through the
// folder's index and its state, the folder itself changed, and the folder in Obsidian (installed
// from here when missing) or the file manager. Names and texts from the folder are set as text.
import * as api from "./api.js";
import { dialog } from "./dialog.js";
import { clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { attempt, showError, showInfo } from "./notices.js";
import { coalescedRead } from "./reread.js";
import { confirmButton } from "./settings_area.js";
import { localTime } from "./timeline.js";

const readable = /\.(md|markdown|txt)$/i;

export class KnowledgePanel {
  constructor() {
    this.dialog = null;
    this.shown = "";  // the tree as last drawn, serialised
    this.timer = 0;
    this.loadTree = coalescedRead(() => this.readTree());
    window.addEventListener("focus", () => this.dialog && this.loadTree());
    // The program's Chinese words on the install of Obsidian, as they come.
    api.on("obsidian:install", (ev) => {
      if (!this.obsidian || !ev || typeof ev !== "object") return;
      this.obsidian.textContent = plain(ev.message);
      if (ev.state === "done") this.readObsidian();
    });
  }

  open() {
    this.dialog?.close();
    clearInterval(this.timer);
    const d = dialog(t("knowledgeBase"), () => this.closed());
    this.dialog = d;
    this.shown = "";
    this.where = h("p", { class: "muted kb-root" });
    this.owner = h("p", { class: "muted kb-owner" });
    this.tree = h("div", { class: "kb-tree" }, h("p", { class: "muted" }, t("treeLoading")));
    this.reader = h("div", { class: "kb-reader" }, h("p", { class: "muted" }, t("kbPickNote")));
    this.results = h("div", { class: "kb-results" });
    const query = h("input", { type: "search", placeholder: t("kbSearch"), "aria-label": t("kbSearch") });
    const search = h("form", { class: "kb-search" }, query, h("button", { type: "submit" }, t("kbSearchButton")));
    search.addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.search(query.value);
    });
    this.index = h("span", { class: "muted kb-index" });
    this.obsidian = h("span", { class: "muted kb-obsidian" });
    const path = h("input", { name: "kbPath", "aria-label": t("kbPath"), autocomplete: "off" });
    const usePath = h("form", { class: "kb-path" }, path, h("button", { type: "submit" }, t("kbUsePath")),
      h("button", { type: "button", onclick: () => this.pickFolder() }, t("kbPickFolder")));
    usePath.addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.setFolder(path.value);
    });
    this.pathInput = path;
    d.body.append(this.where, this.owner, usePath,
      h("div", { class: "card-actions" }, this.index, h("button", { onclick: () => this.rebuild() }, t("kbRebuild"))),
      h("div", { class: "card-actions" }, this.obsidian),
      h("div", { class: "card-actions" },
        h("button", { onclick: () => attempt(() => api.call("OpenKnowledgeBaseInObsidian")) }, t("kbOpenObsidian")),
        h("button", { onclick: () => attempt(() => api.call("RevealKnowledgeBaseInFinder", "")) }, t("kbReveal")),
        h("button", { onclick: () => this.newFolder() }, t("kbNewFolder"))),
      search, this.results, h("div", { class: "kb-split" }, this.tree, this.reader));
    this.readPath();
    this.readIndex();
    this.readObsidian();
    this.loadTree();
    this.timer = setInterval(() => this.loadTree(), 4000);
  }

  readPath() {
    api.call("GetKnowledgeBasePath").then((p) => {
      this.where.textContent = String(p ?? "");
      this.pathInput.value = String(p ?? "");
    }, () => {});
    // Whose it is: hers alone, or shared with another lawyer of this computer on purpose.
    api.call("KnowledgeBaseSharing").then((s) => {
      this.owner.textContent = t(s?.shared === true ? "kbOwnerShared" : "kbOwnerMine");
    }, () => {});
  }

  showIndex(st) {
    if (!this.dialog || !st || typeof st !== "object") return;
    this.index.textContent = st.indexedAt
      ? t("kbIndexState", Number(st.documentCount) || 0, localTime(st.indexedAt)) : t("kbIndexNone");
  }

  async readIndex() {
    this.index.textContent = t("kbIndexReading");
    try {
      this.showIndex(await api.call("GetKnowledgeBaseIndexStatus"));
    } catch {
      this.index.textContent = t("kbIndexUnknown");
    }
  }

  async rebuild() {
    this.index.textContent = t("kbIndexRebuilding");
    const st = await attempt(() => api.call("RebuildKnowledgeBaseIndex"));
    if (st) this.showIndex(st);
    else this.readIndex();
  }

  async readObsidian() {
    const installed = await api.call("ObsidianInstalled").catch(() => true);
    if (!this.dialog) return;
    clear(this.obsidian).append(installed ? "" : h("span", {}, t("kbObsidianMissing"),
      h("button", { onclick: () => attempt(() => api.call("OpenObsidianDownloadPage")) }, t("kbObsidianDownload"))));
  }

  // Another folder becomes the knowledge base: everything shown is read again from it.
  async folderChanged() {
    this.shown = "";
    clear(this.reader).append(h("p", { class: "muted" }, t("kbPickNote")));
    clear(this.results);
    this.readPath();
    this.readIndex();
    this.loadTree();
  }

  async setFolder(path, confirmed = false) {
    if (!String(path).trim()) return;
    const answer = await attempt(() => api.call("SetKnowledgeBasePath", String(path).trim(), confirmed));
    if (answer === undefined || !(await this.confirmed(answer))) return;
    showInfo(t("kbFolderChanged"));
    this.folderChanged();
  }

  async pickFolder() {
    const chosen = await attempt(() => api.call("PickKnowledgeBaseFolder"));
    if (!chosen || !(await this.confirmed(chosen))) return;
    showInfo(t("kbFolderChanged"));
    this.folderChanged();
  }

  // A folder of the lawyer's own files becomes a knowledge base (its Obsidian settings added)
  // only once she says so; true when the folder is set.
  async confirmed(answer) {
    if (!answer?.needsConfirmation) return true;
    if (!window.confirm(t(answer.shared === true ? "kbShareConfirm" : "kbSeedConfirm", plain(answer.path)))) return false;
    return (await attempt(() => api.call("SetKnowledgeBasePath", answer.path, true))) !== undefined;
  }

  // Renamed within its folder: the program refuses a name already taken.
  async rename(path) {
    const base = path.slice(path.lastIndexOf("/") + 1);
    const name = window.prompt(t("kbRenameTo"), base);
    if (!name || !name.trim() || name.trim() === base) return;
    if (/[\/\\]/.test(name)) return showError(t("kbNameSlash"));
    const to = path.slice(0, path.lastIndexOf("/") + 1) + name.trim();
    if (await attempt(() => api.call("RenameKnowledgeBaseEntry", path, to)) === undefined) return;
    showInfo(t("kbRenamed", to));
    this.loadTree();
    this.openFile(to);
  }

  async remove(path) {
    if (await attempt(() => api.call("DeleteFromKnowledgeBase", path)) === undefined) return;
    showInfo(t("kbDeleted", path));
    clear(this.reader).append(h("p", { class: "muted" }, t("kbPickNote")));
    this.loadTree();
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
        h("button", { onclick: () => attempt(() => api.call("OpenInObsidian", path)) }, t("kbOpenFileObsidian")),
        h("button", { onclick: () => this.rename(path) }, t("rename")),
        confirmButton(t("kbDelete"), t("kbDeleteConfirm"), () => this.remove(path)), state));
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
