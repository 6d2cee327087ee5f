// The tab bar: the program's tabs (ListTabs) in display order; switching (SetActiveTab) and
// closing (CloseTab) go to the program, and the list is read again after each change, when
// a tab's controller is ready (agent:ready) and when a conversation was renamed. A case's tab is named by its case first (every
// case's main conversation is "案件主会话"); the strip scrolls sideways when the tabs do not
// fit, and the new-tab button stays in view. A tab is moved by dragging it or with Alt+←/→ on its
// title; the new order goes to the program (ReorderTabs).
import * as api from "./api.js";
import { clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { attempt, showInfo } from "./notices.js";
import { mark } from "./timing.js";

// The program's default title of a global topic, as its rules word it.
const programGlobalTitle = "Global";

// The tab's case name (empty outside a case) and its conversation's title.
// `caseNames`: case folder root -> the case's name as the tree shows it.
function tabTitleParts(tab, caseNames) {
  let topic = plain(tab.topicTitle || tab.label);
  if (topic === programGlobalTitle) topic = t("globalTopic");
  if (tab.scope !== "project") return { caseName: "", topic: topic || t("globalTopic") };
  return { caseName: plain(caseNames.get(tab.workspaceRoot) || tab.workspaceName), topic: topic || t("untitled") };
}

export function tabTitle(tab, caseNames = new Map()) {
  const { caseName, topic } = tabTitleParts(tab, caseNames);
  return caseName ? t("tabOfCase", caseName, topic) : topic;
}

// The title in the strip: where room is short the case name gives way first, so two
// conversations of one case stay told apart by their titles.
function tabLabel(tab, caseNames) {
  const { caseName, topic } = tabTitleParts(tab, caseNames);
  if (!caseName) return [h("span", { class: "tab-topic" }, topic)];
  return [h("span", { class: "tab-case" }, caseName), h("span", { class: "tab-sep", "aria-hidden": "true" }, " · "),
    h("span", { class: "tab-topic" }, topic)];
}

export class TabBar {
  constructor(el, onActive, extra = null) {
    this.el = el;
    this.onActive = onActive;
    this.tabs = [];
    this.activeId = "";
    this.caseNames = new Map();
    this.strip = h("div", { class: "tab-strip" });
    // A mouse wheel scrolls the strip sideways.
    this.strip.addEventListener("wheel", (ev) => {
      if (Math.abs(ev.deltaY) <= Math.abs(ev.deltaX)) return;
      this.strip.scrollLeft += ev.deltaY;
      ev.preventDefault();
    }, { passive: false });
    this.el.append(this.strip, h("button", { class: "tab-new", title: t("newTab"), "aria-label": t("newTab"),
      onclick: () => this.newTab() }, "+"), ...(extra ? [extra] : []));
    this.dragged = "";
    api.on("agent:ready", () => this.reload());
  }

  // The tree tells the cases' names; the tabs are named again when one changed.
  setCaseNames(names) {
    const changed = names.size !== this.caseNames.size || [...names].some(([root, n]) => this.caseNames.get(root) !== n);
    this.caseNames = names;
    if (changed) this.render();
  }

  async reload() {
    const tabs = await attempt(() => api.call("ListTabs"));
    this.tabs = Array.isArray(tabs) ? tabs : [];
    if (!this.tabs.some((tab) => tab.id === this.activeId)) {
      // The program's active tab (after a restart, the one the lawyer was in); else the first.
      const active = this.tabs.find((tab) => tab.active === true) || this.tabs[0];
      this.setActiveLocal(active ? active.id : "");
    }
    this.render();
  }

  // After a sign-out nothing of the account stays in the page, not even out of sight.
  forget() {
    this.tabs = [];
    this.setActiveLocal("");
    this.render();
  }

  active() {
    return this.tabs.find((tab) => tab.id === this.activeId);
  }

  // A tab's turn began or ended: its record says so until the next ListTabs, so a tab shown
  // again is shown working or idle as it is.
  noteTurn(ev) {
    if (ev.kind !== "turn_started" && ev.kind !== "turn_done") return;
    const tab = this.tabs.find((t) => t.id === ev.tabId);
    if (tab) tab.running = ev.kind === "turn_started";
  }

  setActiveLocal(id) {
    const changed = id !== this.activeId;
    this.activeId = id;
    if (changed) this.onActive(this.active());
  }

  // After an opening method answered a tab record: show that tab.
  async opened(tab) {
    // Whatever stood in the conversation's place (the case page) gives way to it.
    window.dispatchEvent(new CustomEvent("tabs:opened"));
    await this.reload();
    // A global conversation the damaged case registry could not take yet.
    if (tab && tab.registryPending === true) showInfo(t("registryPendingTopic"));
    if (tab && typeof tab.id === "string") {
      this.setActiveLocal(tab.id);
      this.render();
    }
  }

  async activate(id) {
    if (id === this.activeId) return;
    mark("tab-switch");
    await attempt(() => api.call("SetActiveTab", id));
    this.setActiveLocal(id);
    this.render();
  }

  // The tab leaves the strip at once: a busy child may take its grace time to save, which the
  // program waits out on its own. A refusal (the last tab) brings it back.
  async close(id) {
    const at = this.tabs.findIndex((tab) => tab.id === id);
    if (at >= 0 && this.tabs.length > 1) {
      this.tabs = this.tabs.filter((tab) => tab.id !== id);
      // As the program does: the right neighbour takes over, the left one when the rightmost closed.
      if (this.activeId === id) this.setActiveLocal(this.tabs[Math.min(at, this.tabs.length - 1)].id);
      this.render();
    }
    await attempt(() => api.call("CloseTab", id));
    await this.reload();
  }

  // A blank conversation beside the active tab's folder (the global workspace without one);
  // the program reuses a blank tab that is still unused.
  async newTab() {
    mark("tab-new");
    const current = this.active();
    const scope = current && current.scope !== "global" ? current.scope : "global";
    const root = scope === "global" ? "" : current.workspaceRoot || "";
    const tab = await attempt(() => api.call("EnsureBlankTab", scope, root));
    if (tab !== undefined) await this.opened(tab);
  }

  // The order the lawyer made, sent whole; the program's answer (also a refusal) is shown.
  async reorder(ids) {
    if (ids.length !== this.tabs.length || ids.every((id, i) => id === this.tabs[i].id)) return;
    const byId = new Map(this.tabs.map((tab) => [tab.id, tab]));
    this.tabs = ids.map((id) => byId.get(id));
    this.render();
    const ok = await attempt(async () => {
      await api.call("ReorderTabs", ids);
      return true;
    });
    if (!ok) await this.reload();
  }

  move(id, step) {
    const ids = this.tabs.map((tab) => tab.id);
    const at = ids.indexOf(id);
    const to = at + step;
    if (at < 0 || to < 0 || to >= ids.length) return;
    ids.splice(at, 1);
    ids.splice(to, 0, id);
    this.reorder(ids).then(() => this.strip.querySelector(`[data-tab="${CSS.escape(id)}"] .tab-title`)?.focus());
  }

  drop(targetId, after) {
    const id = this.dragged;
    this.dragged = "";
    if (!id || id === targetId) return;
    const ids = this.tabs.map((tab) => tab.id).filter((x) => x !== id);
    const at = ids.indexOf(targetId);
    if (at < 0) return;
    ids.splice(after ? at + 1 : at, 0, id);
    this.reorder(ids);
  }

  render() {
    clear(this.strip);
    let active = null;
    for (const tab of this.tabs) {
      const title = tabTitle(tab, this.caseNames);
      // The title is the tab; its close button beside it stays a button of its own for a
      // screen reader (a tab's own children are read as its text only).
      const item = h("div", { class: tab.id === this.activeId ? "tab active" : "tab", role: "none", title,
        draggable: "true", "data-tab": tab.id,
        ondragstart: (ev) => {
          this.dragged = tab.id;
          ev.dataTransfer.effectAllowed = "move";
          ev.dataTransfer.setData("text/plain", "");
        },
        ondragover: (ev) => {
          if (!this.dragged) return;
          ev.preventDefault();
          ev.dataTransfer.dropEffect = "move";
        },
        ondrop: (ev) => {
          ev.preventDefault();
          const box = item.getBoundingClientRect();
          this.drop(tab.id, ev.clientX > box.left + box.width / 2);
        },
        ondragend: () => (this.dragged = "") },
        h("button", { class: "tab-title", role: "tab", "aria-selected": tab.id === this.activeId ? "true" : "false",
          onclick: () => this.activate(tab.id),
          onkeydown: (ev) => {
            if (!ev.altKey || (ev.key !== "ArrowLeft" && ev.key !== "ArrowRight")) return;
            ev.preventDefault();
            this.move(tab.id, ev.key === "ArrowLeft" ? -1 : 1);
          },
          "aria-label": title }, ...tabLabel(tab, this.caseNames), tab.ready ? null : h("span", { class: "badge" }, t("tabPreparing"))),
        h("button", { class: "tab-close", "aria-label": t("tabClose"), title: t("tabClose"),
          onclick: () => this.close(tab.id) }, "×"));
      if (tab.id === this.activeId) active = item;
      this.strip.append(item);
    }
    active?.scrollIntoView({ block: "nearest", inline: "nearest" });
  }
}
