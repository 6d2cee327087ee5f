// Case folders: a new case under a picked parent folder, an existing folder registered as a
// case (with the choice for a folder whose case identity is already registered), and the case
// page with its profile, tasks, materials, legal research and timeline. A folder pick gives a
// short-lived grant; one the page drops is cancelled. An error whose code before ": " is a case folder code means
// the grant is spent and asks for a new pick, except a refused case name: the program checks
// the name before it takes the grant, so the lawyer corrects the name and confirms again.
import * as api from "./api.js";
import { withoutMarker } from "./analysis_marker.js";
import { append, clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { CaseAnalysis } from "./case_analysis.js";
import { CaseCollaboration } from "./collab.js";
import { dialog } from "./dialog.js";
import { CaseReport } from "./case_report.js";
import { CaseMaterials } from "./materials.js";
import { materialList } from "./material_list.js";
import { CaseSearch } from "./case_search.js";
import { attempt, showError } from "./notices.js";
import { confirmDialog } from "./sessions.js";
import { coalescedRead } from "./reread.js";
import { CaseResearch } from "./research.js";
import { CaseRedTeam } from "./redteam.js";
import { CaseRedaction } from "./redaction.js";
import { CaseSchedule } from "./schedule.js";
import { CaseTemplates } from "./templates.js";
import { localTime, renderTimeline } from "./timeline.js";
import { renderMarkdown } from "./markdown.js";
import { CaseWriting } from "./writing.js";

const taskStatuses = ["pending", "in_progress", "pending_review", "changes_requested", "ready_handoff", "completed"];
// The moves the program allows from each status (as the program checks them): a task offers only
// these; on a shared case the service may still refuse one, and says why.
const taskMoves = {
  pending: ["in_progress", "completed"],
  in_progress: ["pending_review", "completed"],
  pending_review: ["changes_requested", "ready_handoff", "completed"],
  changes_requested: ["in_progress", "completed"],
  ready_handoff: ["in_progress", "completed"],
  completed: ["in_progress"],
};

// Every text of the program's case name rule begins so; it comes as case_folder_grant_invalid.
const nameRuleStart = "案件名称";

export function isFolderPickError(err) {
  const raw = err?.raw ?? (err instanceof Error ? err.message : String(err));
  const m = /^(case_folder_[a-z_]+): ([\s\S]*)$/.exec(raw);
  return Boolean(m) && !(m[1] === "case_folder_grant_invalid" && m[2].startsWith(nameRuleStart));
}

// A mode the table does not know is shown as the program wrote it.
function analysisLabel(mode) {
  const label = t(`analysis_${mode}`);
  return label.startsWith("analysis_") ? String(mode ?? "") : label;
}

function validGrant(grant, purpose) {
  return grant && typeof grant === "object" && grant.purpose === purpose &&
    [grant.grantId, grant.displayPath, grant.expiresAt].every((v) => typeof v === "string" && v !== "");
}

function cancelGrant(grant) {
  // The grant ends by itself when it expires; a failure here changes nothing for the lawyer.
  api.call("CancelCaseFolderGrant", grant.grantId).catch(() => {});
}

export class CaseFlows {
  constructor(tabs) {
    this.tabs = tabs;
  }

  async createCase() {
    const grant = await attempt(() => api.call("PickCaseParentFolderGrant"));
    if (grant === undefined || grant === null) return;
    if (!validGrant(grant, "create_case_parent")) {
      if (grant && typeof grant.grantId === "string") cancelGrant(grant);
      return showError(t("grantInvalid"));
    }
    this.nameForm(t("newCase"), grant, "", (name) => api.call("CreateCaseAtWithGrant", name, grant.grantId),
      async (tab, d) => { d.close(); await this.tabs.opened(tab); }, () => this.createCase());
  }

  async registerCase() {
    const grant = await attempt(() => api.call("PickExistingCaseFolderGrant"));
    if (grant === undefined || grant === null) return;
    if (!validGrant(grant, "claim_existing_case")) {
      if (grant && typeof grant.grantId === "string") cancelGrant(grant);
      return showError(t("grantInvalid"));
    }
    this.nameForm(t("registerCase"), grant, grant.suggestedName || "",
      (name) => api.call("RegisterExistingCaseFolderWithGrant", name, grant.grantId),
      async (result, d, name) => {
        if (result?.kind === "opened" && result.tab && !result.inspection) {
          d.close();
          return this.tabs.opened(result.tab);
        }
        if (result?.kind === "identity_conflict" && result.inspection?.conflict && !result.tab) {
          return this.conflict(d, grant, name, result.inspection.conflict);
        }
        throw new Error(t("replyUnknown"));
      }, () => this.registerCase());
  }

  // The name form of both flows. `run` calls the program; `done` handles its answer.
  nameForm(title, grant, name, run, done, pickAgain) {
    let finished = false;
    const d = dialog(title, () => { if (!finished) cancelGrant(grant); });
    const input = h("input", { value: name, "aria-label": t("caseName"), required: true });
    const error = h("p", { class: "form-error", role: "alert" });
    const again = h("button", { type: "button", hidden: true, onclick: () => { finished = true; d.close(); pickAgain(); } },
      t("pickAgain"));
    const submit = h("button", { type: "submit", class: "primary" }, t("confirm"));
    const form = h("form", { class: "case-form" },
      h("p", {}, h("span", { class: "muted" }, t("caseFolder")), " ", h("span", { class: "path" }, grant.displayPath)),
      h("label", {}, h("span", {}, t("caseName")), input), error, h("div", { class: "card-actions" }, submit, again));
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const value = input.value.trim();
      if (!value) return void (error.textContent = t("caseNameRequired"));
      submit.disabled = true;
      error.textContent = "";
      try {
        const answer = await run(value);
        finished = true;
        await done(answer, d, value);
      } catch (err) {
        error.textContent = err.message;
        input.focus();
        if (isFolderPickError(err)) {
          // The grant is spent: only a new pick can go on.
          finished = true;
          again.hidden = false;
          submit.hidden = true;
        }
      } finally {
        submit.disabled = false;
      }
    });
    d.body.append(form);
    input.focus();
  }

  conflict(d, grant, name, c) {
    const error = h("p", { class: "form-error", role: "alert" });
    const decide = async (action) => {
      try {
        const result = await api.call("ResolveCaseIdentityConflict",
          { name, grantId: grant.grantId, action, expectedCaseId: c.expectedCaseId, fingerprint: c.fingerprint });
        d.close();
        await this.tabs.opened(result?.tab);
      } catch (err) {
        error.textContent = err.message;
      }
    };
    // The folder is looked at again (another window may have decided meanwhile); the decision
    // then names what the program found now.
    const inspectAgain = async () => {
      error.textContent = "";
      try {
        const r = await api.call("InspectCaseIdentityConflict", { name, grantId: grant.grantId });
        if (r?.status === "duplicate" && r.conflict) return this.conflict(d, grant, name, r.conflict);
        if (r?.status !== "ready") throw new Error(t("replyUnknown"));
        clear(d.body).append(h("p", {}, t("conflictGone")), error, h("div", { class: "card-actions" },
          h("button", { class: "primary", onclick: () => registerNow() }, t("registerCase"))));
      } catch (err) {
        error.textContent = err.message;
      }
    };
    const registerNow = async () => {
      try {
        const result = await api.call("RegisterExistingCaseFolderWithGrant", name, grant.grantId);
        if (result?.kind === "identity_conflict" && result.inspection?.conflict) return this.conflict(d, grant, name, result.inspection.conflict);
        if (result?.kind !== "opened" || !result.tab) throw new Error(t("replyUnknown"));
        d.close();
        await this.tabs.opened(result.tab);
      } catch (err) {
        error.textContent = err.message;
      }
    };
    append(clear(d.body), [
      h("p", {}, t("conflictText", plain(c.existingProjectLabel))),
      h("p", { class: "muted" }, c.existingRootStatus === "available" ? t("conflictOldThere") : t("conflictOldGone")),
      c.pendingAction ? h("p", { class: "muted conflict-pending" }, t("conflictPending",
        c.pendingAction === "copy" ? t("conflictCopy") : t("conflictMoved"))) : null,
      !c.canCopy && c.copyBlockedReasonCode ? h("p", { class: "muted conflict-blocked" },
        labelOf("copyBlocked", c.copyBlockedReasonCode, t("copyBlocked_other"))) : null,
      error,
      h("div", { class: "card-actions" },
        c.canMove ? h("button", { class: "primary", onclick: () => decide("moved") }, t("conflictMoved")) : null,
        c.canCopy ? h("button", { onclick: () => decide("copy") }, t("conflictCopy")) : null,
        h("button", { class: "link", onclick: () => inspectAgain() }, t("conflictInspect")))]);
  }
}

// A saved analysis of the case record: what it is, when it was saved, the materials it was made
// from, and its text (Markdown without HTML) on demand.
function savedAnalysis(a) {
  const sources = Array.isArray(a?.sources) ? a.sources : [];
  const body = h("div", { class: "md analysis-markdown" });
  const more = h("details", { class: "saved-analysis-text" }, h("summary", {}, t("analysisShow")), body);
  more.addEventListener("toggle", () => {
    if (more.open && !body.childElementCount) renderMarkdown(body, withoutMarker(typeof a?.markdown === "string" ? a.markdown : ""));
  });
  return [h("span", { class: "saved-analysis" }, analysisLabel(a?.mode)),
    a?.savedAt ? h("span", { class: "muted" }, " · " + localTime(a.savedAt)) : null,
    sources.length ? h("span", { class: "muted" }, " · " + t("analysisSourceCount", sources.length)) : null,
    typeof a?.markdown === "string" && a.markdown ? more : null];
}

// The case page's sections in the order of its navigation.
export const caseSections = ["overview", "materials", "tasks", "analysis", "writing", "research", "redteam", "collaboration",
  "activity"];

// The case page of one case folder: a view of its own in the place of the conversation (the tree
// stays beside it), its sections in a navigation, one shown at a time. Every section is built and
// read when the page opens, so each keeps listening to its case's events while another shows.
export class CasePage {
  constructor(tabs) {
    this.tabs = tabs;
    this.root = "";
    this.view = null;
    this.loadTasks = coalescedRead(async () => {
      const root = this.root;
      try {
        const snapshot = await api.call("GetCaseTasks", root);
        if (root === this.root) this.renderTasks(snapshot);
      } catch (err) {
        clear(this.tasks).append(h("p", { class: "form-error" }, t("failed", err.message)));
      }
    });
    this.loadTimeline = coalescedRead(() => this.readTimeline());
    // A change of the case's tasks is a new line of its timeline too.
    api.on("case-tasks:changed", (p) => {
      if (!this.matches(p)) return;
      this.loadTasks();
      this.loadTimeline();
    });
    api.on("case-profile:changed", (p) => this.matches(p) && this.loadProfile());
    this.collaboration = new CaseCollaboration();
    this.search = new CaseSearch();
    this.schedule = new CaseSchedule((root, prep) => this.armWorkflow(root, prep));
    this.writing = new CaseWriting((tab) => this.leaveFor(tab));
    this.templates = new CaseTemplates((list) => this.writing.setTemplates(list), (id) => this.writing.useTemplate(id));
    this.research = new CaseResearch((tab) => this.leaveFor(tab));
    this.analysis = new CaseAnalysis((tab) => this.leaveFor(tab), () => this.view && this.loadDomain());
    this.report = new CaseReport(() => this.view && this.loadTimeline());
    this.redTeam = new CaseRedTeam();
    // The writing panel says which materials its request will hold: it reads the switch again.
    this.redaction = new CaseRedaction(() => {
      if (!this.view) return;
      this.loadTimeline();
      this.writing.readRedaction();
    });
    this.materials = new CaseMaterials(() => {
      if (!this.view) return;
      this.loadDomain();
      this.loadTimeline();
    });
    // An answer of the case's conversation to an analysis request, brought back for 核验.
    window.addEventListener("case-analysis:answer", (ev) => {
      const d = ev.detail || {};
      if (typeof d.root !== "string" || !d.root) return;
      this.open(d.root, d.label, "analysis");
      this.analysis.checkAnswer(d.request, d.markdown);
    });
    // Another window (another profile on the same case folder) tells this one nothing: what it
    // changed is read again when the lawyer comes back, before the next save meets a conflict.
    window.addEventListener("focus", () => {
      if (!this.view) return;
      this.loadTasks();
      this.loadTimeline();
    });
    // A conversation opened from anywhere (the tree, a notice) shows in the case page's place.
    window.addEventListener("tabs:opened", () => this.close());
    // The conversation asks for a section of a case (the writing panel after a refused send).
    window.addEventListener("case-page:open", (ev) => {
      const root = typeof ev.detail?.root === "string" ? ev.detail.root : "";
      if (root) this.open(root, this.tabs.caseNames?.get(root) || "", ev.detail.section);
    });
  }

  matches(payload) {
    if (!this.view) return false;
    const root = payload && typeof payload === "object" ? payload.workspaceRoot : "";
    return !root || root === this.root;
  }

  close() {
    this.view?.close();
    this.view = null;
  }

  open(root, label, section = "overview") {
    this.view?.close();
    this.root = root;
    this.label = plain(label);
    this.revision = 0;
    const v = caseView(this.label || root, () => (this.view = null));
    this.view = v;
    this.profile = h("div", { class: "case-profile" }, h("p", { class: "muted" }, t("treeLoading")));
    this.tasks = h("div", { class: "case-tasks" });
    this.domain = h("div", { class: "case-domain" }, h("p", { class: "muted" }, t("treeLoading")));
    this.parties = h("div", { class: "case-parties" }, h("p", { class: "muted" }, t("treeLoading")));
    this.analyses = h("div", { class: "case-analyses" }, h("p", { class: "muted" }, t("treeLoading")));
    this.timeline = h("div", { class: "case-timeline" }, h("p", { class: "muted" }, t("treeLoading")));
    v.section("overview", this.profile,
      h("div", { class: "card-actions" }, h("button", { class: "primary", onclick: () => this.openConversation() }, t("openMain")),
        h("button", { class: "case-rename", onclick: () => this.renameForm() }, t("caseRename"))),
      h("h3", {}, t("parties")), this.parties,
      h("h3", {}, t("caseRepair")), h("p", { class: "muted" }, t("caseRepairHint")),
      h("div", { class: "card-actions" }, h("button", { class: "case-repair", onclick: () => this.rebuildDomain() }, t("caseRepairRun"))));
    v.section("materials", this.materials.element(root), this.domain,
      h("h3", {}, t("materialSearch")), this.search.element(root),
      h("h3", {}, t("redaction")), this.redaction.element(root));
    v.section("tasks", h("h3", {}, t("tasks")), this.tasks, this.taskForm(),
      h("h3", {}, t("deadlines")), this.schedule.element(root));
    v.section("analysis", this.analysis.element(root), h("h3", {}, t("analyses")), this.analyses,
      h("h3", {}, t("progressReport")), this.report.element(root));
    v.section("writing", this.writing.element(root), h("h3", {}, t("templates")), this.templates.element(root));
    v.section("research", this.research.element(root));
    v.section("redteam", this.redTeam.element(root));
    v.section("collaboration", this.collaboration.element(root));
    v.section("activity", this.timeline);
    v.show(caseSections.includes(section) ? section : "overview");
    this.checkFolder(root, v);
    this.loadProfile();
    this.loadTasks();
    this.loadDomain();
    this.loadTimeline();
  }

  // A new task: its title, and under 事项详情 its description, planned day and, on a case shared
  // with colleagues, who does it and who reviews it.
  taskForm() {
    const title = h("input", { "aria-label": t("taskTitle"), placeholder: t("taskTitle") });
    const description = h("textarea", { class: "task-description", rows: 2, maxlength: 2000,
      "aria-label": t("taskDescription"), placeholder: t("taskDescription") });
    const planned = h("input", { type: "date", class: "task-planned", "aria-label": t("taskPlanned") });
    const people = this.collaboration.taskPeopleFields();
    const details = h("details", { class: "task-details" }, h("summary", {}, t("taskDetails")),
      description, h("label", { class: "task-planned-label" }, t("taskPlanned"), " ", planned), people.element);
    const add = h("form", { class: "task-add" }, h("div", { class: "task-add-line" }, title,
      h("button", { type: "submit" }, t("addTask"))), details);
    add.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (!title.value.trim()) return;
      const who = people.values();
      // The planned day is the lawyer's own day: its start in local time.
      const plannedAt = planned.value ? new Date(`${planned.value}T09:00:00`).toISOString() : "";
      const snapshot = await attempt(() => api.call("SaveCaseTask", { workspaceRoot: this.root,
        expectedRevision: this.revision, assigneeId: who.assigneeId, reviewerId: who.reviewerId,
        task: { id: "", title: title.value.trim(), status: "pending", priority: "normal",
          description: description.value.trim(), plannedAt, assigneeName: who.assigneeName, reviewerName: who.reviewerName } }));
      if (snapshot) {
        title.value = "";
        description.value = "";
        planned.value = "";
        people.reset();
        details.open = false;
        this.renderTasks(snapshot);
        this.collaboration.taskChangedByLawyer(snapshot);
      } else {
        this.loadTasks();  // a conflict with another window: show what is stored now
      }
    });
    return add;
  }

  // A task's title, description, planned day and people, changed in place; on a shared case the
  // change goes to the service as the task's next revision.
  taskEditForm(task) {
    const title = h("input", { class: "task-edit-title", value: task.title ?? "", "aria-label": t("taskTitle") });
    const description = h("textarea", { class: "task-description", rows: 2, maxlength: 2000,
      "aria-label": t("taskDescription"), placeholder: t("taskDescription") });
    description.value = task.description ?? "";
    const day = (iso) => {
      const at = iso ? new Date(iso) : null;
      if (!at || Number.isNaN(at.getTime())) return "";
      return `${at.getFullYear()}-${String(at.getMonth() + 1).padStart(2, "0")}-${String(at.getDate()).padStart(2, "0")}`;
    };
    const planned = h("input", { type: "date", class: "task-planned", value: day(task.plannedAt), "aria-label": t("taskPlanned") });
    const people = this.collaboration.taskPeopleFields({ assigneeId: task.remoteAssigneeId, reviewerId: task.remoteReviewerId,
      assigneeName: task.assigneeName, reviewerName: task.reviewerName });
    const form = h("form", { class: "task-edit-form" }, h("div", { class: "task-add-line" }, title),
      description, h("label", { class: "task-planned-label" }, t("taskPlanned"), " ", planned), people.element,
      h("div", { class: "card-actions" }, h("button", { type: "submit", class: "primary" }, t("save")),
        h("button", { type: "button", onclick: () => this.loadTasks() }, t("cancel"))));
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (!title.value.trim()) return;
      const who = people.values();
      // A planned day the lawyer did not change keeps its time.
      const plannedAt = !planned.value ? "" : planned.value === day(task.plannedAt) ? task.plannedAt
        : new Date(`${planned.value}T09:00:00`).toISOString();
      const snapshot = await attempt(() => api.call("SaveCaseTask", { workspaceRoot: this.root,
        expectedRevision: this.revision, assigneeId: who.assigneeId, reviewerId: who.reviewerId,
        task: { id: task.id, title: title.value.trim(), status: task.status, priority: task.priority || "normal",
          description: description.value.trim(), plannedAt, outcomePath: task.outcomePath ?? "",
          legalDeadlineId: task.legalDeadlineId ?? "",
          // 未指定 clears the person; a choice not offered keeps the task's.
          assigneeName: who.assigneeId === undefined ? task.assigneeName ?? "" : who.assigneeId ? who.assigneeName : "",
          reviewerName: who.reviewerId === undefined ? task.reviewerName ?? "" : who.reviewerId ? who.reviewerName : "" } }));
      if (snapshot) {
        this.renderTasks(snapshot);
        this.collaboration.taskChangedByLawyer(snapshot);
      } else {
        this.loadTasks();  // a conflict with another window: show what is stored now
      }
    });
    return form;
  }

  // Materials, parties and saved analyses of the case record.
  async loadDomain(method = "GetCaseDomainSnapshot") {
    const root = this.root;
    this.partiesLimit = 0;
    this.loadParties();  // read apart: a material the record cannot take leaves the parties listed
    let snap;
    try {
      snap = await api.call(method, root);
    } catch (err) {
      if (root === this.root) clear(this.domain).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return false;
    }
    if (root !== this.root) return false;
    this.renderDomain(snap);
    return true;
  }

  // 概况 › 当事人 as the program puts them together: each party once with its roles, a guess of
  // a scan or a misread marked 需复核 with the party it may be, agents and witnesses apart.
  async loadParties() {
    const root = this.root;
    let rows;
    try {
      rows = await api.call("ListCaseParties", root);
    } catch (err) {
      if (root === this.root) clear(this.parties).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return;
    }
    if (root === this.root) this.renderParties(Array.isArray(rows) ? rows : []);
  }

  renderParties(rows) {
    if (this.partiesLimit) return;  // the case record said the parties are not gathered
    const row = (p) => h("li", { class: "case-party" }, plain(p.name),
      Array.isArray(p.roles) && p.roles.length ? h("span", { class: "muted" }, " · " + p.roles.map(plain).join("、")) : null,
      p.review === true ? h("span", { class: "badge" }, t("partyReview")) : null,
      typeof p.similarTo === "string" && p.similarTo
        ? [h("span", { class: "muted" }, " " + t("partySimilar", plain(p.similarTo))),
          h("button", { class: "case-party-confirm", onclick: () => this.confirmParty(p.name, p.similarTo) }, t("partyConfirm"))]
        : p.review === true ? h("span", { class: "muted" }, " " + t("partyScanOnly")) : null);
    const groups = [["party", null], ["agent", t("partyGroupAgent")], ["witness", t("partyGroupWitness")], ["other", t("partyGroupOther")]];
    const parts = [];
    for (const [group, title] of groups) {
      const members = rows.filter((p) => typeof p?.name === "string" && p.name && (p.group || "party") === group);
      if (!members.length) continue;
      if (title) parts.push(h("h4", { class: "case-party-group" }, title));
      parts.push(h("ul", { class: "plain" }, members.map(row)));
    }
    clear(this.parties).append(...(parts.length ? parts : [h("p", { class: "muted" }, t("none"))]));
  }

  async confirmParty(name, sameAs) {
    const root = this.root;
    try {
      const rows = await api.call("ConfirmCasePartyName", root, name, sameAs);
      if (root === this.root) this.renderParties(Array.isArray(rows) ? rows : []);
    } catch (err) {
      if (root === this.root) showError(err);
    }
  }

  renderDomain(snap) {
    const list = (items, line) => (Array.isArray(items) && items.length
      ? h("ul", { class: "plain" }, items.map((item) => h("li", {}, line(item))))
      : h("p", { class: "muted" }, t("none")));
    const root = this.root;
    clear(this.domain).append(materialList(root, snap, () => root === this.root && this.loadDomain()));
    // Past the limit the parties are not gathered: said once, in their place.
    this.partiesLimit = Number(snap?.summaryLimit) || 0;
    if (this.partiesLimit) {
      clear(this.parties).append(h("p", { class: "muted case-summary-limit" }, t("casePartiesOverLimit", (snap?.documents || []).length, this.partiesLimit)));
    }
    clear(this.analyses).append(list(snap?.analyses, (a) => savedAnalysis(a)));
  }

  // The case record read anew from the materials, for a record that looks wrong; asked first.
  async rebuildDomain() {
    const root = this.root;
    if (!(await confirmDialog(t("caseRepair"), t("caseRepairAsk"), t("caseRepairRun")))) return;
    if (root !== this.root || !this.view) return;
    if (await this.loadDomain("RebuildCaseDomain")) {
      this.view.body.querySelector(".case-repair")?.after(h("span", { class: "muted case-repaired" }, " " + t("caseRepaired")));
    } else {
      showError(new Error(t("caseRepairFailed")));
    }
  }

  async readTimeline() {
    const root = this.root;
    let tl;
    try {
      tl = await api.call("GetCaseActivityTimeline", root);
    } catch (err) {
      if (root === this.root) clear(this.timeline).append(h("p", { class: "form-error" }, t("failed", err.message)));
      return;
    }
    if (root === this.root) renderTimeline(this.timeline, tl);
  }

  async loadProfile() {
    const root = this.root;
    try {
      const p = await api.call("GetCaseProfile", root);
      if (root !== this.root) return;
      this.collaboration.profileChanged(p);
      if (!this.label && plain(p?.displayLabel)) this.view?.setTitle(plain(p.displayLabel));
      // The case's internal identifier is no case number: the page shows none until the lawyer
      // can give one.
      clear(this.profile).append(h("dl", {},
        h("dt", {}, t("caseName")), h("dd", { class: "case-name", title: this.label || plain(p?.displayLabel) },
          this.label || plain(p?.displayLabel)),
        h("dt", {}, t("caseFolder")), h("dd", { class: "path" }, p?.workspaceRoot || root)));
    } catch (err) {
      clear(this.profile).append(h("p", { class: "form-error" }, t("failed", err.message)));
    }
  }

  renderTasks(snapshot) {
    this.revision = Number(snapshot?.revision) || 0;
    const tasks = Array.isArray(snapshot?.tasks) ? snapshot.tasks : [];
    this.collaboration.tasksChanged(tasks);
    clear(this.tasks);
    if (tasks.length === 0) this.tasks.append(h("p", { class: "muted" }, t("noTasks")));
    for (const task of tasks) {
      const status = h("select", { "aria-label": t("taskStatus") },
        taskStatuses.filter((s) => s === task.status || taskMoves[task.status]?.includes(s) || !taskMoves[task.status])
          .map((s) => h("option", { value: s, selected: s === task.status }, t(`status_${s}`))));
      status.addEventListener("change", async () => {
        const next = await attempt(() => api.call("UpdateCaseTaskStatus",
          { workspaceRoot: this.root, expectedRevision: this.revision, taskId: task.id, status: status.value }));
        if (next) {
          this.renderTasks(next);
          this.collaboration.taskChangedByLawyer(next);
        } else {
          status.value = task.status;
          this.loadTasks();  // a conflict with another window: show what is stored now
        }
      });
      const row = h("div", { class: "task" }, h("span", { class: "task-title" }, plain(task.title)),
        task.priority && task.priority !== "normal" ? h("span", { class: "badge" }, t(`priority_${task.priority}`)) : null,
        status, h("button", { class: "link task-edit", onclick: () => row.replaceWith(this.taskEditForm(task)) }, t("taskEdit")));
      this.tasks.append(row);
    }
  }

  // A prepared workflow goes to the case conversation, armed for it and waiting in the composer.
  async armWorkflow(root, prep) {
    const tab = await attempt(() => api.call("OpenCaseMainConversation", root));
    if (!tab || typeof tab.id !== "string") return;
    if (await attempt(() => api.call("ArmLegalWorkflowSubmission", tab.id, root, prep)) === undefined) return;
    await this.leaveFor(tab);
    window.dispatchEvent(new CustomEvent("composer:fill", { detail: {
      text: prep.prompt, tabId: tab.id, armed: { root, section: "tasks", purpose: "legal-workflow" } } }));
  }

  // A case folder moved or renamed in the file manager: the page says which folder is gone and
  // how to find it again, once, in place of every section's failure.
  async checkFolder(root, v) {
    const state = await api.call("GetCaseFolderState", root).catch(() => null);
    if (!state || state.registered !== true || state.present !== false || v !== this.view) return;
    v.replace(h("div", { class: "case-folder-missing", role: "alert" },
      h("p", {}, t("caseFolderMissing", plain(state.path) || root)), h("p", { class: "muted" }, t("caseFolderMissingHow"))));
  }

  // The case's name in the lawyer's case list; the profile keeps the name it was created with.
  renameForm() {
    const dd = this.profile.querySelector(".case-name");
    if (!dd || this.profile.querySelector("form.case-rename-form")) return;
    const root = this.root, v = this.view;
    const input = h("input", { value: dd.textContent, maxlength: "120", "aria-label": t("caseName") });
    const error = h("p", { class: "form-error", role: "alert" });
    const cancel = () => {
      form.remove();
      dd.hidden = false;
    };
    const form = h("form", { class: "case-rename-form" }, input,
      h("button", { type: "submit", class: "primary" }, t("save")), h("button", { type: "button", onclick: cancel }, t("cancel")),
      error);
    input.addEventListener("keydown", (ev) => ev.key === "Escape" && (ev.stopPropagation(), cancel()));
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const name = input.value.trim();
      if (!name) return void (error.textContent = t("caseNameRequired"));
      try {
        await api.call("RenameCase", root, name);
      } catch (err) {
        error.textContent = err.message;
        return;
      }
      if (root !== this.root || v !== this.view) return;
      this.label = plain(name);
      v.setTitle(this.label);
      dd.textContent = this.label;
      dd.title = this.label;
      cancel();
    });
    dd.hidden = true;
    dd.after(form);
    input.focus();
    input.select();
  }

  async leaveFor(tab) {
    this.close();
    await this.tabs.opened(tab);
  }

  async openConversation() {
    const tab = await attempt(() => api.call("OpenCaseMainConversation", this.root));
    if (tab !== undefined) await this.leaveFor(tab);
  }
}

// The case page's frame: its title and the way back, the navigation and the sections, in the
// workspace where the conversation was (which comes back when it closes). Outside the workspace
// (before the sign-in's workspace exists) it stands over the page.
function caseView(title, onClose) {
  const workspace = document.querySelector(".workspace");
  const covered = workspace ? [...workspace.children].filter((el) => !el.classList.contains("sidebar") && !el.hidden) : [];
  const titleText = h("h2", { class: "case-view-title", title }, title);
  const nav = h("nav", { class: "case-nav", "aria-label": t("caseNav") });
  const body = h("div", { class: "case-sections" });
  const el = h("section", { class: "case-view", role: "region", "aria-label": title },
    h("div", { class: "case-view-head" }, titleText,
      h("button", { class: "case-view-close", onclick: () => { close(); onClose(); } }, t("caseBack"))),
    h("div", { class: "case-view-body" }, nav, body));
  const sections = new Map();
  const close = () => {
    el.remove();
    for (const c of covered) c.hidden = false;
  };
  const show = (name) => {
    for (const [key, { pane, button }] of sections) {
      pane.hidden = key !== name;
      if (key === name) button.setAttribute("aria-current", "page");
      else button.removeAttribute("aria-current");
    }
    body.scrollTop = 0;
  };
  el.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && !ev.defaultPrevented && !ev.target.closest?.("input, textarea, select")) {
      close();
      onClose();
    }
  });
  for (const c of covered) c.hidden = true;
  if (workspace) workspace.append(el);
  else document.body.append(el);
  return {
    body,
    close,
    show,
    // Everything the page would show gives way to one notice.
    replace(notice) {
      nav.hidden = true;
      clear(body).append(notice);
    },
    setTitle: (text) => {
      titleText.textContent = text;
      titleText.title = text;
      el.setAttribute("aria-label", text);
    },
    section(name, ...children) {
      const button = h("button", { class: "case-nav-item", "data-section": name, onclick: () => show(name) }, t(`caseNav_${name}`));
      const pane = h("div", { class: `case-section case-section-${name}`, "data-section": name, hidden: true }, children);
      sections.set(name, { pane, button });
      nav.append(button);
      body.append(pane);
    },
  };
}
