// The tree of the global workspace and the lawyer's case folders with their topics
// (ListProjectTree), read again on project-tree:changed. Opening a topic or session answers a
// tab record that the tab bar then shows; new, rename and trash act on topics.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { attempt, clearInfo } from "./notices.js";
import { coalescedRead } from "./reread.js";
import { dialog } from "./cases.js";
import { openGlobalCalendar } from "./schedule.js";

const folderKinds = new Set(["global_folder", "project"]);
const topicKinds = new Set(["global_topic", "topic"]);
// The program's default titles of the global folder and its topics, as its rules word them.
const programGlobalTitle = "Global";

function nodeLabel(node) {
  const label = plain(node.label);
  if (label === programGlobalTitle) return node.kind === "global_folder" ? t("globalFolder") : t("globalTopic");
  return label || (topicKinds.has(node.kind) ? t("untitled") : "");
}

export class Sidebar {
  constructor(el, tabs, flows, casePage, knowledge, suggestions, marketing, collaboration) {
    this.tabs = tabs;
    this.casePage = casePage;
    this.list = h("div", { class: "tree" }, h("p", { class: "muted" }, t("treeLoading")));
    el.append(h("div", { class: "sidebar-title" }, t("sidebarTitle")),
      h("div", { class: "case-buttons" },
        h("button", { onclick: () => flows.createCase() }, t("newCase")),
        h("button", { onclick: () => flows.registerCase() }, t("registerCase"))),
      this.list,
      h("div", { class: "sidebar-tools" },
        h("button", { onclick: () => openGlobalCalendar(dialog) }, t("globalCalendar")),
        h("button", { onclick: () => knowledge.open() }, t("knowledgeBase")),
        h("button", { onclick: () => suggestions.open() }, t("suggestions")),
        h("button", { onclick: () => marketing.open() }, t("marketing")),
        h("button", { onclick: () => collaboration.open() }, t("collabPage"))));
    this.reload = coalescedRead(async () => {
      const nodes = await attempt(() => api.call("ListProjectTree"));
      this.render(Array.isArray(nodes) ? nodes : []);
    });
    api.on("project-tree:changed", () => this.reload());
  }

  render(nodes) {
    clear(this.list);
    if (nodes.length === 0) this.list.append(h("p", { class: "muted" }, t("treeEmpty")));
    for (const node of nodes) {
      // The case registry could not be read: the program names the file and left it as it was.
      const broken = node.kind === "global_folder" ? node.registryUnavailable : null;
      if (broken && typeof broken === "object") {
        this.list.append(h("p", { class: "form-error tree-warning", role: "alert" }, t("registryUnavailable",
          String(broken.file || ""), labelOf("reason", broken.reasonCode, t("reason_json_invalid")))));
      }
      this.list.append(this.node(node, node));
    }
    // The registry reads again: what was kept is registered now.
    if (!nodes.some((n) => n.kind === "global_folder" && n.registryUnavailable)) clearInfo(t("registryPendingTopic"));
    this.tabs.setCaseNames(new Map(nodes.filter((n) => n.kind === "project" && n.root).map((n) => [n.root, nodeLabel(n)])));
  }

  node(node, folder) {
    const children = Array.isArray(node.children) ? node.children : [];
    const row = h("div", { class: `row ${node.kind || ""}` });
    const label = nodeLabel(node);
    if (folderKinds.has(node.kind)) {
      append(row, [h("span", { class: "folder-label", title: node.root || label }, label),
        node.kind === "project" ? h("button", { class: "icon", title: t("casePage"), "aria-label": t("casePage"),
          onclick: () => this.casePage.open(node.root || "", label) }, "ⓘ") : null,
        h("button", { class: "icon", title: t("newTopic"), "aria-label": t("newTopic"),
          onclick: () => this.createTopic(node) }, "+")]);
    } else {
      append(row, [h("button", { class: node.open ? "open-link open" : "open-link", title: label,
        onclick: () => this.open(node, folder) }, label),
        node.status ? h("span", { class: "badge" }, t(`activity_${node.status}`)) : null]);
      if (topicKinds.has(node.kind)) row.append(this.topicActions(node, row, label));
    }
    return h("div", { class: "node" }, row,
      children.length ? h("div", { class: "children" }, children.map((c) => this.node(c, folder))) : null);
  }

  topicActions(node, row, label) {
    const rename = h("button", { class: "icon", title: t("rename"), onclick: () => this.renameForm(node, row, label) }, "✎");
    const trash = h("button", { class: "icon", title: t("trash") }, "🗑");
    // Two clicks: the first turns the button into the confirmation.
    trash.addEventListener("click", async () => {
      if (!trash.classList.contains("confirm")) {
        trash.classList.add("confirm");
        trash.textContent = t("trashConfirm");
        return;
      }
      await attempt(() => api.call("TrashTopic", node.topicId));
      this.reload();
    });
    return h("span", { class: "row-actions" }, rename, trash);
  }

  renameForm(node, row, label) {
    const input = h("input", { value: label, "aria-label": t("rename") });
    const form = h("form", { class: "rename" }, input, h("button", { type: "submit" }, t("renameSave")),
      h("button", { type: "button", onclick: () => this.reload() }, t("cancel")));
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      await attempt(() => api.call("RenameTopic", node.topicId, input.value.trim()));
      this.reload();
    });
    row.replaceChildren(form);
    input.focus();
  }

  async open(node, folder) {
    // Without a readable registry an open topic is shown in its tab; the program checks the
    // others (those made since are kept for the run).
    const open = folder.registryUnavailable ? this.tabs.tabs.find((tab) => tab.topicId === node.topicId) : null;
    if (open) {
      await this.tabs.activate(open.id);
      return;
    }
    let tab;
    if (node.sessionPath) {
      const scope = node.kind === "global_session" ? "global" : "project";
      tab = await attempt(() => api.call("OpenTopicSession", scope, node.root || "", node.topicId || "", node.sessionPath));
    } else if (node.kind === "global_topic") {
      tab = await attempt(() => api.call("OpenGlobalTab", node.topicId || ""));
    } else {
      tab = await attempt(() => api.call("OpenProjectTab", node.root || folder.root || "", node.topicId || ""));
    }
    if (tab !== undefined) await this.tabs.opened(tab);
  }

  async createTopic(folder) {
    const global = folder.kind === "global_folder";
    const topic = await attempt(() => api.call("CreateTopic", global ? "global" : "project", global ? "" : folder.root || "", ""));
    if (!topic || typeof topic.id !== "string") return;
    const tab = await attempt(() => global ? api.call("OpenGlobalTab", topic.id) : api.call("OpenProjectTab", folder.root || "", topic.id));
    if (tab !== undefined) await this.tabs.opened(tab);
    this.reload();
  }
}
