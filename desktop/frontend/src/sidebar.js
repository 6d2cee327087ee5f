// The tree of the global workspace and the lawyer's case folders with their topics
// (ListProjectTree), read again on project-tree:changed. Opening a topic or session answers a
// tab record that the tab bar then shows; new, rename, pin and trash act on topics. A folder's
// "⋯" opens its rename, colour, pin and move row; cases also move by dragging. With thousands of
// cases the tree shows them a page at a time.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { trashIcon } from "./icons.js";
import { labelOf, t } from "./labels.js";
import { attempt, clearInfo } from "./notices.js";
import { coalescedRead } from "./reread.js";
import { mark } from "./timing.js";
import { dialog } from "./dialog.js";
import { openGlobalCalendar } from "./schedule.js";
import { folderTools, pinButton } from "./sidebar_tools.js";
import { WorkspacesDialog } from "./workspaces.js";

// Cases shown at once; "show more" adds as many again.
const treePageSize = 200;

const folderKinds = new Set(["global_folder", "project"]);
const topicKinds = new Set(["global_topic", "topic"]);
// The program's default titles of the global folder and its topics, as its rules word them.
const programGlobalTitle = "Global";

const colours = new Set(["red", "blue", "pink", "teal", "amber", "green", "orange", "purple"]);

function colourDot(colour) {
  return colours.has(colour) ? h("span", { class: `colour-dot c-${colour}`, title: t(`colour_${colour}`) }) : null;
}

export function nodeLabel(node) {
  const label = plain(node.label);
  if (label === programGlobalTitle) return node.kind === "global_folder" ? t("globalFolder") : t("globalTopic");
  return label || (topicKinds.has(node.kind) ? t("untitled") : "");
}

export class Sidebar {
  constructor(el, tabs, flows, casePage, knowledge, suggestions, marketing, collaboration) {
    this.tabs = tabs;
    this.casePage = casePage;
    this.nodes = [];
    this.shown = treePageSize;
    this.dragged = "";
    this.workspaces = new WorkspacesDialog(tabs, flows);
    this.list = h("div", { class: "tree" }, h("p", { class: "muted" }, t("treeLoading")));
    el.append(h("div", { class: "sidebar-title" }, t("sidebarTitle")),
      h("div", { class: "case-buttons" },
        h("button", { onclick: () => flows.createCase() }, t("newCase")),
        h("button", { onclick: () => flows.registerCase() }, t("registerCase"))),
      this.list,
      h("div", { class: "sidebar-tools" },
        h("button", { onclick: () => openGlobalCalendar(dialog, casePage) }, t("globalCalendar")),
        h("button", { onclick: () => knowledge.open() }, t("knowledgeBase")),
        h("button", { onclick: () => suggestions.open() }, t("suggestions")),
        h("button", { onclick: () => marketing.open() }, t("marketing")),
        h("button", { onclick: () => collaboration.open() }, t("collabPage")),
        h("button", { onclick: () => this.workspaces.open() }, t("wsFolders"))));
    this.reload = coalescedRead(async () => {
      const nodes = await attempt(() => api.call("ListProjectTree"));
      this.render(Array.isArray(nodes) ? nodes : []);
    });
    api.on("project-tree:changed", () => this.reload());
  }

  render(nodes) {
    this.nodes = nodes;
    clear(this.list);
    if (nodes.length === 0) this.list.append(h("p", { class: "muted" }, t("treeEmpty")));
    this.more = h("button", { class: "link tree-more", onclick: () => this.showMore() });
    this.list.append(this.more);
    this.appendNodes(0, Math.min(nodes.length, this.shown));
    // The registry reads again: what was kept is registered now.
    if (!nodes.some((n) => n.kind === "global_folder" && n.registryUnavailable)) clearInfo(t("registryPendingTopic"));
    this.tabs.setCaseNames(new Map(nodes.filter((n) => n.kind === "project" && n.root).map((n) => [n.root, nodeLabel(n)])));
  }

  // Top-level nodes [from, to) go before the "show more" button, which then counts the rest.
  appendNodes(from, to) {
    const page = document.createDocumentFragment();
    for (const node of this.nodes.slice(from, to)) {
      // The case registry could not be read: the program names the file and left it as it was.
      const broken = node.kind === "global_folder" ? node.registryUnavailable : null;
      if (broken && typeof broken === "object") {
        page.append(h("p", { class: "form-error tree-warning", role: "alert" }, t("registryUnavailable",
          String(broken.file || ""), labelOf("reason", broken.reasonCode, t("reason_json_invalid")))));
      }
      page.append(this.node(node, node));
    }
    this.more.before(page);
    const rest = this.nodes.length - this.shown;
    this.more.hidden = rest <= 0;
    this.more.textContent = t("treeMore", rest);
  }

  // The next page of cases; the keyboard goes on at its first case.
  showMore() {
    const from = this.shown;
    this.shown += treePageSize;
    this.appendNodes(from, Math.min(this.nodes.length, this.shown));
    this.list.querySelectorAll(":scope > .node")[from]?.querySelector("button")?.focus();
  }

  node(node, folder) {
    const children = Array.isArray(node.children) ? node.children : [];
    const row = h("div", { class: `row ${node.kind || ""}` });
    const label = nodeLabel(node);
    if (folderKinds.has(node.kind)) {
      if (node.kind === "project") this.draggable(row, node);
      append(row, [colourDot(node.projectColor), node.pinned && node.kind === "project" ? h("span", { class: "pin-mark", title: t("pinned") }, "★") : null,
        h("span", { class: "folder-label", title: node.root || label }, label),
        h("button", { class: "icon", title: t("folderTools"), "aria-label": t("folderTools"),
          onclick: () => folderTools(this, node, row, label),
          onkeydown: (ev) => {
            if (!ev.altKey || (ev.key !== "ArrowUp" && ev.key !== "ArrowDown") || node.kind !== "project") return;
            ev.preventDefault();
            this.move(node, ev.key === "ArrowUp" ? -1 : 1);
          } }, "⋯"),
        node.kind === "project" ? h("button", { class: "icon", title: t("casePage"), "aria-label": t("casePage"),
          onclick: () => this.casePage.open(node.root || "", label) }, "ⓘ") : null,
        h("button", { class: "icon", title: t("newTopic"), "aria-label": t("newTopic"),
          onclick: () => this.createTopic(node) }, "+")]);
    } else {
      append(row, [topicKinds.has(node.kind) ? pinButton(this, node) : null,
        h("button", { class: node.open ? "open-link open" : "open-link", title: label,
        onclick: () => this.open(node, folder) }, label),
        node.status ? h("span", { class: "badge" }, t(`activity_${node.status}`)) : null]);
      if (topicKinds.has(node.kind)) row.append(this.topicActions(node, row, label));
    }
    return h("div", { class: "node" }, row,
      children.length ? h("div", { class: "children" }, children.map((c) => this.node(c, folder))) : null);
  }

  // The order key of a top-level node, as the program's order list names it.
  static orderKey(node) {
    return node.kind === "global_folder" ? "__global__" : node.root || "";
  }

  async reorder(keys) {
    const before = this.nodes.map(Sidebar.orderKey);
    if (keys.length !== before.length || keys.every((k, i) => k === before[i])) return false;
    const byKey = new Map(this.nodes.map((n) => [Sidebar.orderKey(n), n]));
    this.render(keys.map((k) => byKey.get(k)));
    const ok = await attempt(async () => {
      await api.call("ReorderProjects", keys);
      return true;
    });
    if (!ok) this.reload();
    return Boolean(ok);
  }

  // One place up or down; the "⋯" of the moved case keeps the focus.
  async move(node, step) {
    const keys = this.nodes.map(Sidebar.orderKey);
    const key = Sidebar.orderKey(node);
    const at = keys.indexOf(key);
    const to = at + step;
    if (at < 0 || to < 0 || to >= keys.length) return;
    keys.splice(at, 1);
    keys.splice(to, 0, key);
    if (to >= this.shown) this.shown = to + 1;
    await this.reorder(keys);
    const index = this.nodes.findIndex((n) => Sidebar.orderKey(n) === key);
    this.list.querySelectorAll(":scope > .node")[index]?.querySelector(`button[title="${t("folderTools")}"]`)?.focus();
  }

  draggable(row, node) {
    row.draggable = true;
    row.addEventListener("dragstart", (ev) => {
      this.dragged = Sidebar.orderKey(node);
      ev.dataTransfer.effectAllowed = "move";
      ev.dataTransfer.setData("text/plain", "");
    });
    row.addEventListener("dragend", () => (this.dragged = ""));
    row.addEventListener("dragover", (ev) => {
      if (!this.dragged) return;
      ev.preventDefault();
      ev.dataTransfer.dropEffect = "move";
    });
    row.addEventListener("drop", (ev) => {
      ev.preventDefault();
      const moved = this.dragged;
      this.dragged = "";
      const target = Sidebar.orderKey(node);
      if (!moved || moved === target) return;
      const keys = this.nodes.map(Sidebar.orderKey).filter((k) => k !== moved);
      const box = row.getBoundingClientRect();
      const at = keys.indexOf(target);
      keys.splice(ev.clientY > box.top + box.height / 2 ? at + 1 : at, 0, moved);
      this.reorder(keys);
    });
  }

  topicActions(node, row, label) {
    const rename = h("button", { class: "icon", title: t("rename"), "aria-label": t("rename"),
      onclick: () => this.renameForm(node, row, label) }, "✎");
    const trash = h("button", { class: "icon", title: t("trash"), "aria-label": t("trash") }, trashIcon());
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
      const renamed = await attempt(async () => {
        await api.call("RenameTopic", node.topicId, input.value.trim());
        return true;
      });
      this.reload();
      // An open tab of the topic carries its title too.
      if (renamed) this.tabs.reload();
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
    mark("tab-new");
    const global = folder.kind === "global_folder";
    const topic = await attempt(() => api.call("CreateTopic", global ? "global" : "project", global ? "" : folder.root || "", ""));
    if (!topic || typeof topic.id !== "string") return;
    const tab = await attempt(() => global ? api.call("OpenGlobalTab", topic.id) : api.call("OpenProjectTab", folder.root || "", topic.id));
    if (tab !== undefined) await this.tabs.opened(tab);
    this.reload();
  }
}
