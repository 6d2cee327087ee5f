// The skills of the active conversation, each switched on or off, and the folders they are read
// from: a folder added by the folder picker or by its path, removed (asked twice), the folders
// read again, and the conversation's commands loaded again.
import { clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { showInfo } from "./notices.js";
import { Area, confirmButton, name, row } from "./settings_area.js";

const words = [
  ["skill path: empty path", "skillsPathMissing"],
  ["skill name ", "skillsNameInvalid"],
  ["wait for the current turn to finish", "skillsWaitTurn"],
  ["no active session", "toolsNoSession"],
];

export class SkillsArea extends Area {
  constructor() {
    super(t("sectionSkills"), "skills", words);
    this.view = null;
  }

  async load() {
    if (!this.view) this.loading();
    const got = await this.read("SkillsSettings");
    if (got.error) return this.failed(t("skillsReadFailed"), got.error);
    this.view = got.value && typeof got.value === "object" ? got.value : {};
    this.draw();
  }

  draw() {
    const skills = Array.isArray(this.view.skills) ? this.view.skills : [];
    // The places the program looks in by itself are listed only where a folder exists; one the
    // lawyer added stays listed (and removable) whatever its state.
    const roots = (Array.isArray(this.view.skillRoots) ? this.view.skillRoots : [])
      .filter((r) => r.removable || r.status !== "missing");
    const path = h("input", { name: "skillPath", placeholder: t("skillsPathPlaceholder"), autocomplete: "off",
      onkeydown: (ev) => ev.key === "Enter" && this.addPath(path.value) });
    clear(this.body).append(
      // A long list (the built-in skills are many) starts folded, so the folders stay in reach.
      skills.length ? h("details", { class: "skill-fold", open: skills.length <= 8 || this.unfolded },
        h("summary", { onclick: (ev) => { this.unfolded = !ev.currentTarget.parentElement.open; } }, t("skillsListCount", skills.length)),
        h("ul", { class: "plain skill-list" }, skills.map((s) => this.skill(s)))) : h("p", { class: "muted" }, t("skillsEmpty")),
      h("h4", {}, t("skillsFolders")),
      roots.length ? h("ul", { class: "plain skill-roots" }, roots.map((r) => this.root(r))) : h("p", { class: "muted" }, t("skillsNoFolders")),
      row(path, h("button", { onclick: () => this.addPath(path.value) }, t("skillsAddPath")),
        h("button", { onclick: () => this.pick() }, t("skillsPick"))),
      row(h("button", { onclick: () => this.refresh() }, t("skillsRefresh")),
        h("button", { onclick: () => this.reloadCommands() }, t("skillsReloadCommands"))));
  }

  skill(s) {
    const n = plain(s.name);
    const box = h("input", { type: "checkbox", name: "skillEnabled", checked: s.enabled !== false, "aria-label": t("skillsEnabledFor", n),
      onchange: () => this.change("SetSkillEnabled", s.name, box.checked) });
    return h("li", { class: "skill-row", "data-skill": n, "data-key": `skill:${n}` }, h("label", { class: "radio" }, box, name(s.name)),
      h("span", { class: "muted area-line", title: plain(s.description) }, labelOf("skillScope", s.scope, plain(s.scope)),
        s.description ? ` · ${plain(s.description)}` : ""));
  }

  root(r) {
    const dir = plain(r.dir);
    const state = labelOf("skillRoot", r.status, plain(r.status));
    return h("li", { class: "skill-root", "data-dir": dir, "data-key": `dir:${dir}` },
      h("div", { class: "tool-head" }, name(typeof r.inGlobalWorkspace === "string" ? t("globalFolder") + r.inGlobalWorkspace : r.dir, "area-name skill-dir"),
        h("span", { class: "muted" }, `${labelOf("skillScope", r.scope, plain(r.scope))} · ${state} · ${t("skillsCount", Number(r.skills) || 0)}`),
        r.removable ? confirmButton(t("remove"), t("skillsRemoveConfirm"), () => this.change("RemoveSkillPath", r.dir)) : null),
      r.status === "inactive" ? h("div", { class: "muted" }, t("skillsInactive")) : null);
  }

  async addPath(path) {
    if (!String(path).trim()) return;
    await this.change("AddSkillPath", String(path).trim());
  }

  async pick() {
    const chosen = await this.call("PickSkillFolder");
    if (chosen) await this.change("AddSkillPath", chosen);
  }

  async refresh() {
    if ((await this.call("RefreshSkills")) !== undefined) showInfo(t("skillsRefreshed"));
    await this.load();
  }

  async reloadCommands() {
    if ((await this.call("ReloadCommands")) !== undefined) showInfo(t("skillsCommandsReloaded"));
  }
}
