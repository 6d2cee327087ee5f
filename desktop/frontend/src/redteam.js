// The red team of the case page: the lawyer freezes the case's materials (redacted copies when
// redaction is on) and the official legal authorities, checks the disclosure of exactly what goes
// to which model service, starts the run, answers the opponent's clarification questions, reviews
// the attack cards (acceptance only with the three verifications), turns accepted cards into
// preparation actions and case tasks, builds the report, and may purge all of it. The program
// sends no events for runs: while one is open the page reads the workspace again every few
// seconds. Every change carries the revision of the view it was made on and answers with the new
// view, which replaces the old one.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { labelOf, programReason, t } from "./labels.js";
import { leftInClearAnswer, showLeftInClear } from "./left_in_clear.js";
import { attempt, showInfo } from "./notices.js";
import { localInputToRFC3339 } from "./schedule.js";
import { localTime } from "./timeline.js";

const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (typeof v === "string" ? v : "");
const openStatuses = new Set(["queued", "running", "awaiting_clarification", "validating"]);
const reviewStatuses = ["accepted", "dismissed", "fact_check", "law_check", "needs_source"];
const priorities = ["normal", "high", "urgent"];
const pollMs = 2000;

const field = (label, control) => h("label", { class: "field" }, h("span", { class: "field-label" }, label), control);
const check = (label, attrs = {}) => {
  const box = h("input", { type: "checkbox", ...attrs });
  return { box, el: h("label", { class: "rt-check" }, box, label) };
};
const statusOf = (run) => labelOf("rtStatus", run.status, plain(run.status));
const reasonOf = (code) => labelOf("rtReason", code, t("rtReasonOther"));
// Why a failed run failed, when the program said: the runner's detail (the refused tool named).
const detailOf = (run) => {
  const code = text(run.reasonDetail);
  if (code === "unauthorized_tool") return text(run.refusedTool) ? t("rtDetail_unauthorized_tool", plain(run.refusedTool)) : t("rtDetail_unauthorized_tool_unnamed");
  return code ? labelOf("rtDetail", code, "") : "";
};
// The model writes the card's texts, often with their own full stop.
const clause = (value) => plain(value).replace(/[。；;.\s]+$/u, "");
const cardKey = (c) => `${c.runId}_${c.cardId}`;
// A name that may run long: cut with an ellipsis, whole in its title.
const cut = (value, cls = "rt-cut") => h("span", { class: cls, title: plain(value) }, plain(value));

export class CaseRedTeam {
  constructor() {
    this.root = "";
    this.el = null;
  }

  element(root) {
    clearTimeout(this.timer);
    // What was typed for one case never prefills another's disclosure.
    if (root !== this.root) this.roles = null;
    this.root = root;
    this.ws = null;
    this.seen = "";
    this.prepared = null;
    this.manifest = null;
    this.search = null;
    this.timer = 0;
    this.expanded = false;
    this.body = h("div", { class: "rt-body" });
    this.toggle = h("button", { type: "button", onclick: () => this.setExpanded(!this.expanded) }, t("rtOpen"));
    this.el = h("section", { class: "case-redteam" }, h("p", { class: "muted" }, t("rtIntro")),
      h("div", { class: "card-actions" }, this.toggle), this.body);
    return this.el;
  }

  setExpanded(on) {
    this.expanded = on;
    this.toggle.textContent = on ? t("rtCollapse") : t("rtOpen");
    if (!on) {
      clearTimeout(this.timer);
      clear(this.body);
      return;
    }
    clear(this.body).append(h("p", { class: "muted" }, t("rtLoading")));
    this.load();
  }

  // The view of the program; a failure keeps what was shown and says so.
  // `force`: drawn again even when nothing changed (after a refused change, whose buttons and
  // confirmations must start over).
  async load(force = false) {
    const root = this.root;
    let ws;
    try {
      ws = await api.call("GetRedTeamWorkspace", root);
    } catch (err) {
      if (root !== this.root || !this.expanded) return;
      if (!this.ws) {
        clear(this.body).append(h("p", { class: "form-error", role: "alert" }, t("failed", err.message)),
          h("button", { type: "button", onclick: () => this.setExpanded(true) }, t("rtRetry")));
      } else {
        this.schedulePoll();
      }
      return;
    }
    if (root !== this.root || !this.expanded) return;
    if (force) this.seen = "";
    this.show(ws);
  }

  // A fresh view from a read or a change.
  // A fresh view from a read or a change. A read that finds nothing new (the usual answer while a
  // run works) leaves the page as it is, so that what the lawyer is typing stays.
  show(ws) {
    if (!ws || typeof ws !== "object") return;
    // A change answers with the stored view only; the policy's state stays the last one read.
    if (!("controlStatus" in ws) && this.ws?.controlStatus) ws = { ...ws, controlStatus: this.ws.controlStatus };
    const seen = JSON.stringify({ ...ws, generatedAt: "" });
    if (seen !== this.seen || this.body.childElementCount === 0 || this.body.querySelector(".rt-step") === null) {
      this.seen = seen;
      this.ws = ws;
      this.render();
    }
    this.schedulePoll();
  }

  schedulePoll() {
    clearTimeout(this.timer);
    // A question waiting for her changes nothing by itself; one a restart left closes with its lease.
    const running = list(this.ws?.runs).some((r) => openStatuses.has(r.status) &&
      (r.status !== "awaiting_clarification" || r.leftByRestart === true));
    if (!running) return;
    this.timer = setTimeout(() => {
      if (this.el?.isConnected && this.expanded) this.load();
    }, pollMs);
  }

  // Runs a change; its answer (the new view) replaces the shown one.
  async change(method, request, done) {
    const ws = await attempt(() => api.call(method, request));
    if (ws && typeof ws === "object") {
      if (done) showInfo(done);
      this.show(ws.workspace && typeof ws.workspace === "object" ? ws.workspace : ws);
    } else {
      this.load(true);  // a conflict with another window: show what is stored now
    }
    return ws;
  }

  render() {
    const ws = this.ws;
    const control = ws.controlStatus;
    const halted = control && (control.available === false || control.halted === true);
    // Through dom.js's append: Element.append would write a missing part as the text "null".
    // The program says what stops the red team; the policy sentence only when the policy does not verify.
    append(clear(this.body), [
      halted ? h("p", { class: "form-error rt-control", role: "status" },
        text(control.message) ? t("rtControlRefused", programReason(control.message)) : t("rtControlHalted")) : null,
      h("h4", {}, t("rtStepMaterials")), this.materialsStep(),
      h("h4", {}, t("rtStepLegal")), this.legalStep(),
      h("h4", {}, t("rtStepDisclosure")), this.disclosureStep(halted),
      h("h4", {}, t("rtStepRuns")), this.runsStep(),
      h("div", { class: "card-actions rt-foot" },
        h("button", { type: "button", onclick: () => this.load() }, t("rtReload")), this.purgeButton())]);
  }

  // ---- materials

  materialsStep() {
    const m = this.ws.material;
    const current = m ? [h("p", {}, t("rtMaterialCurrent", list(m.sources).length,
      m.redactionEnabled ? t("rtRedacted") : t("rtUnredacted"), localTime(m.createdAt))),
    h("ul", { class: "plain rt-sources" }, list(m.sources).map((s) => h("li", {},
      cut(t("rtSourceLine", this.materialName(s), list(s.segments).length, Number(s.bytes) || 0)))))]
      : h("p", { class: "muted" }, t("rtMaterialNone"));
    const prepare = h("button", { type: "button", onclick: async () => {
      prepare.disabled = true;
      prepare.textContent = t("rtPreparing");
      const p = await attempt(() => api.call("PrepareRedTeamMaterials", this.root));
      if (p && typeof p === "object") this.prepared = p;
      this.render();
    } }, t("rtPrepare"));
    return h("div", { class: "rt-step" }, current, h("div", { class: "card-actions" }, prepare),
      this.prepared ? this.preparedView(this.prepared) : null);
  }

  preparedView(p) {
    const unredacted = !p.redactionEnabled ? check(t("rtConfirmUnredacted")) : null;
    const confirm = h("button", { type: "button", class: "primary", onclick: async () => {
      confirm.disabled = true;
      const ws = await this.change("ConfirmRedTeamMaterials", { workspaceRoot: this.root, preparationId: text(p.preparationId),
        sha256: text(p.sha256), confirmedUnredacted: !!unredacted?.box.checked }, t("rtMaterialsConfirmed"));
      if (ws) {
        this.prepared = null;
        this.manifest = null;  // a new bundle: the disclosure must be prepared again
        this.render();
      } else {
        confirm.disabled = false;
      }
    } }, t("rtConfirmMaterials"));
    const excluded = list(p.exclusions).length;
    const removed = list(p.removedMaterials).map(plain).filter(Boolean);
    return h("div", { class: "rt-prepared" },
      h("p", {}, t("rtPrepared", Number(p.fileCount) || 0, Number(p.bytes) || 0,
        p.redactionEnabled ? t("rtRedacted") : t("rtUnredacted"), localTime(p.expiresAt))),
      // Named before it is frozen; her choice comes at the start.
      p.redactionEnabled && text(p.leftInClearNotice) ? h("p", { class: "form-error rt-prepared-left" }, plain(p.leftInClearNotice)) : null,
      // What the opponent model will read, segment by segment, before the lawyer freezes it.
      h("p", { class: "muted" }, t("rtFrozenIntro")),
      list(p.sources).map((s, i) => h("details", { class: "rt-frozen", open: i === 0 },
        h("summary", {}, cut(t("rtSourceLine", plain(s.name) || plain(s.providerName),
          Number(s.segmentCount) || 0, Number(s.bytes) || 0))),
        list(s.segments).map((g, n) => h("div", { class: "rt-segment" },
          h("div", { class: "muted" }, t("rtSegmentNumber", n + 1)), h("div", { class: "rt-excerpt" }, plain(g.text)))))),
      excluded ? h("p", { class: "muted" }, t("rtExcluded", excluded)) : null,
      // What she deleted from 原始材料 is not frozen, and she reads that it is not.
      removed.length ? h("p", { class: "muted rt-removed" }, t("rtRemovedMaterials", removed.join("、"))) : null,
      unredacted ? unredacted.el : null,
      h("div", { class: "card-actions" }, confirm));
  }

  // ---- legal authorities

  legalStep() {
    const legal = this.ws.legal;
    const authorities = list(legal?.authorities);
    const head = !legal ? h("p", { class: "muted" }, t("rtLegalNone"))
      : authorities.length ? h("p", {}, t("rtLegalCount", authorities.length)) : h("p", { class: "muted" }, t("rtLegalEmpty"));
    const items = h("ul", { class: "plain rt-authorities" }, authorities.map((a) =>
      h("li", {}, cut(a.locator), " ", h("span", { class: "muted" }, plain(a.status)))));
    const proceed = !legal ? h("button", { type: "button", onclick: () => this.change("SaveRedTeamLegalAuthorities",
      { workspaceRoot: this.root, expectedRevision: this.ws.revision, authorities: [] }, t("rtLegalSaved")) }, t("rtLegalContinue")) : null;

    const query = h("input", { name: "rtQuery", maxlength: 500, placeholder: t("rtLegalQueryHint"), "aria-label": t("rtLegalQuery") });
    const safe = check(t("rtLegalSafe"));
    const results = h("div", { class: "rt-results" });
    const form = h("form", { class: "rt-search", novalidate: true, onsubmit: async (e) => {
      e.preventDefault();
      const r = await attempt(() => api.call("SearchRedTeamOfficialLegalAuthorities",
        { workspaceRoot: this.root, query: query.value, confirmedSafeQuery: safe.box.checked }));
      if (r && typeof r === "object") this.showResults(results, list(r.results));
    } }, field(t("rtLegalQuery"), query), safe.el, h("div", { class: "card-actions" }, h("button", { type: "submit" }, t("rtLegalSearch"))));
    return h("div", { class: "rt-step" }, head, items, proceed ? h("div", { class: "card-actions" }, proceed) : null, form, results);
  }

  showResults(into, results) {
    clear(into);
    if (!results.length) return into.append(h("p", { class: "muted" }, t("rtLegalNoResults")));
    into.append(h("ul", { class: "plain" }, results.map((r) => {
      const pick = h("div", { class: "rt-pick" });
      const use = h("button", { type: "button", class: "link", onclick: () => {
        const pasted = h("textarea", { rows: 3, maxlength: 1024, "aria-label": t("rtLegalPaste"), placeholder: t("rtLegalPaste") });
        const sure = check(t("rtLegalConfirm"));
        clear(pick).append(pasted, sure.el, h("div", { class: "card-actions" }, h("button", { type: "button", class: "primary", onclick: () =>
          this.change("AddRedTeamOfficialLegalAuthority", { workspaceRoot: this.root, expectedRevision: this.ws.revision,
            officialRecordId: text(r.id), officialLocatorText: pasted.value, confirmedByLawyer: sure.box.checked }, t("rtLegalAdded")) },
        t("rtLegalAdd"))));
        pasted.focus();
      } }, t("rtLegalUse"));
      return h("li", { class: "rt-result" }, cut(r.title, "rt-cut rt-strong"),
        h("div", { class: "muted" }, [r.lawType, r.authority, r.validity, r.publishDate].map(plain).filter(Boolean).join(" · ")),
        list(r.outline).length ? h("div", { class: "muted rt-cut", title: list(r.outline).map(plain).join("；") },
          list(r.outline).slice(0, 3).map(plain).join("；")) : null,
        use, pick);
    })));
  }

  // ---- disclosure and start

  disclosureStep(halted) {
    const ready = !!this.ws.material && !!this.ws.legal;
    // One run of a case at a time: while one works (or waits for her answer) no second start is
    // offered, only said why.
    const working = list(this.ws.runs).some((r) => openStatuses.has(r.status));
    halted = halted || working;
    const mine = h("input", { name: "rtCurrentRole", maxlength: 128, value: this.roles?.current ?? "" });
    const opponent = h("input", { name: "rtOpponentRole", maxlength: 128, value: this.roles?.opponent ?? "" });
    const issues = [1, 2, 3].map((n) => h("input", { name: `rtIssue${n}`, maxlength: 300, placeholder: n === 1 ? t("rtIssueHint") : "",
      value: this.roles?.issues?.[n - 1] ?? "" }));
    const summary = h("textarea", { name: "rtSummary", rows: 2, maxlength: 3000 });
    summary.value = this.roles?.summary ?? "";
    const error = h("p", { class: "form-error", role: "alert" });
    const form = h("form", { class: "rt-disclosure-form", novalidate: true, onsubmit: async (e) => {
      e.preventDefault();
      error.textContent = "";
      const named = issues.map((i) => i.value.trim()).filter(Boolean);
      if (!ready) return (error.textContent = t("rtNeedBundles"));
      if (!mine.value.trim() || !opponent.value.trim() || mine.value.trim() === opponent.value.trim()) return (error.textContent = t("rtNeedRoles"));
      if (!named.length) return (error.textContent = t("rtNeedIssue"));
      this.roles = { current: mine.value, opponent: opponent.value, issues: issues.map((i) => i.value), summary: summary.value };
      // The issues go out by number; their wording travels in the summary the model reads.
      const ids = named.map((_, i) => `issue-${i + 1}`);
      const lines = named.map((s, i) => `${ids[i]}：${s}`);
      if (summary.value.trim()) lines.push(summary.value.trim());
      await this.prepareDisclosure({ workspaceRoot: this.root, modelRef: "", currentPartyRole: mine.value,
        opponentRole: opponent.value, issueIds: ids, issueSummary: lines.join("\n") });
    } }, field(t("rtCurrentRole"), mine), field(t("rtOpponentRole"), opponent),
    issues.map((input, i) => field(t("rtIssue", i + 1), input)), field(t("rtSummary"), summary), error,
    h("div", { class: "card-actions" }, h("button", { type: "submit", disabled: halted }, t("rtPrepareDisclosure"))));
    return h("div", { class: "rt-step" }, working ? h("p", { class: "muted rt-working" }, t("rtRunWorking")) : null, form,
      this.manifest ? this.manifestView(this.manifest, halted) : null);
  }

  // The disclosure of `request`, shown in place of the last one (prepared again after the lawyer
  // chose to redact the case numbers too).
  async prepareDisclosure(request) {
    const root = this.root;
    this.disclosureRequest = request;
    const m = await attempt(() => api.call("PrepareRedTeamDisclosure", request));
    if (root !== this.root || !m || typeof m !== "object") return;
    this.manifest = m;
    this.render();
    this.body.querySelector(".rt-manifest input")?.focus();
  }

  manifestView(m, halted) {
    const policy = m.policy && typeof m.policy === "object" ? m.policy : {};
    const terms = [t("rtTerm_region", plain(policy.region)),
      ...["crossBorder", "retention", "training", "deletion"].map((k) => labelOf(`rtTerm_${k}`, policy[k], plain(policy[k])))];
    // Never "已脱敏" while findings the lawyer left unticked (the case number by default) go in clear.
    const detected = Number(m.redactionDetectedCount) || 0, applied = Number(m.redactionAppliedCount) || 0;
    const left = m.redactionEnabled === true ? list(m.leftInClear).map(plain).filter(Boolean) : [];
    const redaction = !m.redactionEnabled ? t("rtDiscRedactionOff")
      : !m.redactionAuditComplete ? t("rtDiscRedactionIncomplete", detected, applied)
        : left.length ? t("rtDiscRedactionLeftInClear", detected, applied, left.join("；"))
          // Nothing of the kinds the program checks stays in clear: the send redacts those of the
          // unticked findings (the case numbers after 一并脱敏); others go as they are.
          : detected > applied ? t(Array.isArray(m.leftInClear) ? "rtDiscRedactionPartialAtSend" : "rtDiscRedactionPartial",
            detected, applied, detected - applied)
            : t("rtDiscRedactionOn", detected, applied);
    // Told before it goes, as in the writing panel: the start waits for her choice.
    const notice = m.redactionEnabled === true ? text(m.leftInClearNotice) : "";
    const pending = notice && this.acceptedDisclosure !== text(m.disclosureId);
    const leftInClear = h("div", { class: "rt-left-in-clear", hidden: true });
    const root = this.root, request = this.disclosureRequest;
    const error = h("p", { class: "form-error", role: "alert" });
    showLeftInClear(leftInClear, root, pending ? notice : "", {
      again: () => (root === this.root && request ? this.prepareDisclosure(request) : null),
      accept: () => {
        this.acceptedDisclosure = text(m.disclosureId);
        if (root === this.root && this.manifest === m) this.render();
      },
      fail: (err) => {
        error.textContent = err.message;
      },
    });
    const cost = Number(m.maxRunCostMinor);
    const row = (label, value) => h("tr", {}, h("th", {}, label), h("td", {}, value));
    const civil = check(t("rtConfirmCivil"));
    const send = check(t("rtConfirmSend"));
    const risk = m.requiresUnknownRiskAcceptance === true ? check(t("rtConfirmRisk")) : null;
    const start = h("button", { type: "button", class: "primary", disabled: halted, onclick: async () => {
      start.disabled = true;
      const ws = await this.change("StartRedTeamRun", { workspaceRoot: this.root, disclosureId: text(m.disclosureId),
        disclosureSha256: text(m.sha256), confirmedCivilCommercial: civil.box.checked, confirmedExternalSend: send.box.checked,
        acceptedUnknownRisk: !!risk?.box.checked, ...(notice ? { leftInClear: leftInClearAnswer(notice) } : {}) },
      t("rtStarted"));
      if (ws) {
        this.manifest = null;  // used once
        this.render();
      } else {
        start.disabled = false;
      }
    } }, t("rtStart"));
    return h("div", { class: "rt-manifest" }, h("p", { class: "rt-strong" }, t("rtDisclosure")),
      h("table", { class: "rt-table" }, h("tbody", {},
        // The provider's shown name; its id (providerName) is what the run records.
        row(t("rtDiscModel"), cut(plain(m.modelLabel) || `${plain(m.providerName)} / ${plain(m.model)}`)),
        row(t("rtDiscEndpoint"), cut(`${plain(m.endpointOrigin)}${plain(m.endpointPath)}`)),
        m.vuskGateway === true ? row(t("rtDiscGateway"), "✓") : null,
        row(t("rtDiscTerms"), terms.join("；")),
        row(t("rtDiscMaterials"), t("rtDiscMaterialsValue", Number(m.sourceCount) || 0, Number(m.materialBytes) || 0, Number(m.exclusionCount) || 0)),
        row(t("rtDiscLegal"), t("rtDiscLegalValue", Number(m.legalAuthorityCount) || 0)),
        row(t("rtDiscRedaction"), redaction),
        Number.isFinite(cost) && cost > 0 ? row(t("rtDiscCost"), `${(cost / 100).toFixed(2)} ${plain(m.currency)}`) : null,
        row(t("rtDiscExpires"), localTime(m.expiresAt)))),
      leftInClear, error, civil.el, send.el, risk ? risk.el : null, pending ? null : h("div", { class: "card-actions" }, start));
  }

  // ---- runs, clarifications, cards

  runsStep() {
    const runs = list(this.ws.runs);
    if (!runs.length) return h("div", { class: "rt-step" }, h("p", { class: "muted" }, t("rtRunsNone")));
    return h("div", { class: "rt-step" }, runs.map((run) => this.runView(run)));
  }

  runView(run) {
    const open = openStatuses.has(run.status);
    const usage = run.usage || {};
    const mv = run.machineValidation || {};
    const cards = list(this.ws.cards).filter((c) => c.runId === run.runId);
    const clar = list(this.ws.clarifications).find((c) => c.runId === run.runId);
    const cancel = open ? h("button", { type: "button", onclick: async () => {
      cancel.disabled = true;
      const ok = await attempt(async () => {
        await api.call("CancelRedTeamRun", this.root, text(run.runId));
        return true;
      });
      if (ok) showInfo(t("rtRunCanceled"));
      this.load(true);
    } }, t("rtCancelRun")) : null;
    const accepted = cards.some((c) => c.lawyerStatus === "accepted" && c.lifecycleStatus === "current");
    const report = run.status === "completed" && accepted
      ? h("button", { type: "button", onclick: () => this.buildReport(run) }, t("rtReport")) : null;
    const ended = run.status !== "completed" && !open;
    // A model service that was down or busy: said as such, with what it did.
    const serviceDown = run.reasonCode === "service_unavailable";
    const why = !ended ? "" : serviceDown ? t("rtServiceWhy", reasonOf(run.reasonCode), detailOf(run) || t("rtDetail_provider_failed"))
      : detailOf(run) || (run.reasonCode ? reasonOf(run.reasonCode) : "");
    // Open, but no job of this program runs it: a program before a restart left it.
    const left = open && run.leftByRestart === true;
    const progress = !open ? "" : left ? t("rtLeftByRestart", localTime(run.closesAt))
      : run.status === "awaiting_clarification" ? "" : run.serviceRetrying === true ? t("rtServiceRetrying") : t("rtPolling");
    const rejected = (Number(mv.schemaRejected) || 0) + (Number(mv.sourceRejected) || 0);
    const reads = [Number(usage.rounds) || 0, Number(usage.materialReads) || 0, Number(usage.legalReads) || 0];
    return h("div", { class: "rt-run", "data-run": text(run.runId) },
      h("p", { class: "rt-strong" }, t("rtRunLine", localTime(run.createdAt), statusOf(run)),
        why ? h("span", { class: run.status === "failed" ? "rt-why" : "muted" }, " · " + why) : null),
      h("p", { class: "muted" }, Number(mv.generated) > 0 && !rejected
        ? t("rtRunUsage", ...reads, Number(mv.passed) || 0, Number(mv.generated) || 0) : t("rtRunReads", ...reads)),
      // A refused submission is refused whole: none of its cards is kept.
      rejected && run.status !== "completed" ? h("p", { class: "form-error" }, t("rtRunRejected", rejected)) : null,
      progress ? h("p", { class: left ? "form-error rt-left" : "muted" }, progress) : null,
      h("div", { class: "card-actions" }, cancel, report),
      clar && run.status === "awaiting_clarification" && !left ? this.clarificationView(run, clar) : null,
      run.status === "completed" || cards.length ? h("p", { class: "rt-strong" }, t("rtCards", cards.length)) : null,
      run.status === "completed" && !cards.length ? h("p", { class: "muted" }, t("rtCardsNone")) : null,
      cards.map((c, i) => this.cardView(run, c, i + 1)));
  }

  // The material's name as the case's materials list shows it.
  materialName(source) {
    const names = this.ws.materialNames && typeof this.ws.materialNames === "object" ? this.ws.materialNames : {};
    return plain(names[source?.sourceId]) || plain(source?.providerName);
  }

  // A frozen source id as the lawyer knows it: the material's name and the segment's place with
  // the segment's text (already redacted), or the authority's locator and text. A card's citation
  // carries the digest of the text it was made on (`digest`): after the materials changed, ids
  // name other files, so it is found by that digest, or said to be gone. (The red team's own
  // material numbers change when a material is added: the lawyer reads names only.)
  citation(id, digest = "") {
    const sources = list(this.ws.material?.sources);
    const find = (match) => {
      for (const s of sources) {
        const at = list(s.segments).findIndex(match);
        if (at >= 0) return { name: t("rtCiteName", this.materialName(s), at + 1), text: plain(s.segments[at].text) };
      }
      return null;
    };
    const found = digest ? find((g) => g.segmentId === id && g.segmentSha256 === digest) || find((g) => g.segmentSha256 === digest)
      : find((g) => g.segmentId === id);
    if (found) return found;
    if (digest) return { name: t("rtCiteGone"), text: "" };
    const a = list(this.ws.legal?.authorities).find((x) => x.authorityId === id);
    if (a) return { name: plain(a.locator) || plain(a.title), text: plain(a.text) };
    return { name: t("rtCiteUnknown"), text: "" };
  }

  citationText(id) {
    const c = this.citation(id);
    return c.text ? h("div", { class: "rt-excerpt" }, c.text) : null;
  }

  // A card's citation as its own bundle holds it (its file and passage, kept after the material
  // was replaced or removed, marked older then); the current bundle's otherwise.
  citationView(id, digest, quoted) {
    const q = quoted && typeof quoted === "object" ? quoted[id] : null;
    const c = q && typeof q === "object" && text(q.text)
      ? { name: t("rtCiteName", plain(q.name), Number(q.at) || 1) + (q.older === true ? t("rtCiteOlder") : ""), text: plain(q.text) }
      : this.citation(id, digest);
    return h("div", { class: "rt-cite" }, h("div", { class: "rt-cite-name" }, c.name),
      c.text ? h("div", { class: "rt-excerpt" }, c.text) : null);
  }

  clarificationView(run, clar) {
    const questions = list(clar.questions);
    const rows = questions.map((q) => {
      const choices = list(q.allowedSourceIds).map((id) => {
        const box = check(this.citation(id).name);
        return { id, box: box.box, el: h("div", { class: "rt-choice" }, box.el, this.citationText(id)) };
      });
      const none = check(t("rtClarifyUnavailable"));
      return { q, choices, none, el: h("li", { class: "rt-question" }, h("p", {}, plain(q.question)),
        choices.length ? h("div", { class: "muted" }, t("rtClarifyPick")) : null, choices.map((c) => c.el), none.el) };
    });
    const error = h("p", { class: "form-error", role: "alert" });
    const answer = h("button", { type: "button", class: "primary", onclick: async () => {
      const selections = {};
      const unavailable = [];
      for (const r of rows) {
        const picked = r.choices.filter((c) => c.box.checked).map((c) => c.id);
        if (r.none.box.checked) unavailable.push(text(r.q.questionId));
        else if (picked.length) selections[text(r.q.questionId)] = picked;
        else return (error.textContent = t("rtClarifyNeed"));
      }
      answer.disabled = true;
      const ws = await this.change("AnswerRedTeamClarification", { workspaceRoot: this.root, runId: text(run.runId), selections, unavailable },
        t("rtClarified"));
      if (!ws) answer.disabled = false;
    } }, t("rtClarifyAnswer"));
    return h("div", { class: "rt-clarify" }, h("p", { class: "rt-strong" }, t("rtClarify")),
      h("ol", {}, rows.map((r) => r.el)), error, h("div", { class: "card-actions" }, answer));
  }

  cardView(run, c, n) {
    const bullet = (label, items) => (list(items).length ? h("div", { class: "rt-card-part" }, h("span", { class: "muted" }, label + "："),
      h("ul", {}, list(items).map((x) => h("li", {}, plain(typeof x === "string" ? x : x?.text))))) : null);
    const lawyer = labelOf("rtLawyer", c.lawyerStatus, plain(c.lawyerStatus));
    const current = c.lifecycleStatus === "current";
    const actions = list(this.ws.actions).filter((a) => a.runId === c.runId && a.cardId === c.cardId);
    const canAct = run.status === "completed" && current && c.machineStatus === "passed";
    return h("div", { class: "rt-card", "data-card": text(c.cardId) },
      h("p", { class: "rt-strong rt-cut" }, t("rtCardTitle", n, labelOf("rtClaim", c.claimType, plain(c.claimType)))),
      h("div", { class: "rt-card-part" }, h("span", { class: "muted" }, t("rtCardArgument") + "："), plain(c.opponentArgument)),
      h("div", { class: "rt-card-part" }, h("span", { class: "muted" }, t("rtCardEffect") + "："), plain(c.requestedLegalEffect)),
      bullet(t("rtCardFacts"), c.factPropositions),
      list(c.materialCitations).length ? h("div", { class: "rt-card-part" }, h("span", { class: "muted" }, t("rtCardMaterials") + "："),
        list(c.materialCitations).map((m) => this.citationView(text(m?.segmentId), text(m?.excerptSha256) || "-", c.quoted))) : null,
      bullet(t("rtCardLaw"), list(c.legalCitations).map((l) => plain(l?.locator))),
      bullet(t("rtCardAssumptions"), c.assumptions),
      bullet(t("rtCardCounter"), c.counterEvidence),
      bullet(t("rtCardMissing"), c.missingEvidence),
      bullet(t("rtCardChecks"), c.lawyerChecks),
      bullet(t("rtCardPrep"), c.preparationActions),
      list(c.safetyFlags).length ? h("div", { class: "form-error" }, t("rtCardFlags") + "：" + list(c.safetyFlags).map(plain).join("、")) : null,
      h("p", { class: "muted" }, t("rtCardImpact", clause(c.impact), clause(c.plausibility)), h("br"), t("rtCardUncertainty", plain(c.uncertaintyReason))),
      h("p", {}, t("rtCardState", lawyer), current ? null : t("rtCardStale")),
      canAct ? this.reviewForm(run, c) : null,
      actions.map((a) => this.actionView(c, a, n)),
      canAct && c.lawyerStatus === "accepted" && !actions.some((a) => Number(a.cardRevision) === Number(c.cardRevision))
        ? this.actionForm(run, c) : null);
  }

  reviewForm(run, c) {
    const status = h("select", { name: "rtReviewStatus", "aria-label": t("rtReviewStatus") },
      reviewStatuses.filter((s) => s !== c.lawyerStatus).map((s) => h("option", { value: s }, t(`rtLawyer_${s}`))));
    const reason = h("textarea", { name: "rtReviewReason", rows: 2, maxlength: 2000, "aria-label": t("rtReviewReason"), placeholder: t("rtReviewReason") });
    const fact = check(t("rtFactVerified"));
    const sources = check(t("rtSourcesVerified"));
    const law = check(t("rtLawVerified"));
    const checks = h("div", { class: "rt-checks" }, fact.el, sources.el, law.el);
    const sync = () => (checks.hidden = status.value !== "accepted");
    status.addEventListener("change", sync);
    sync();
    const error = h("p", { class: "form-error", role: "alert" });
    return h("form", { class: "rt-review", novalidate: true, onsubmit: async (e) => {
      e.preventDefault();
      error.textContent = "";
      const accepted = status.value === "accepted";
      if (!reason.value.trim()) return (error.textContent = t("rtReviewNeedReason"));
      if (accepted && !(fact.box.checked && sources.box.checked && law.box.checked)) return (error.textContent = t("rtReviewNeedChecks"));
      await this.change("ReviewRedTeamCard", { workspaceRoot: this.root, expectedRevision: this.ws.revision, runId: text(run.runId),
        cardId: text(c.cardId), cardRevision: c.cardRevision, status: status.value, reason: reason.value,
        factVerified: accepted && fact.box.checked, sourcesVerified: accepted && sources.box.checked, lawVerified: accepted && law.box.checked },
      t("rtReviewed"));
    } }, h("span", { class: "rt-strong" }, t("rtReview")), status, reason, checks, error,
    h("div", { class: "card-actions" }, h("button", { type: "submit" }, t("rtReviewSubmit"))));
  }

  actionForm(run, c) {
    const priority = h("select", { name: "rtPriority", "aria-label": t("rtActionPriority") },
      priorities.map((p) => h("option", { value: p }, t(`rtPriority_${p}`))));
    const due = h("input", { name: "rtDue", maxlength: 10, placeholder: "2027-02-01", "aria-label": t("rtActionDue") });
    return h("form", { class: "rt-action-form", novalidate: true, onsubmit: (e) => {
      e.preventDefault();
      this.change("CreateRedTeamPreparationAction", { workspaceRoot: this.root, expectedRevision: this.ws.revision,
        runId: text(run.runId), cardId: text(c.cardId), cardRevision: c.cardRevision, priority: priority.value, dueAt: due.value.trim() },
      t("rtActionCreated"));
    } }, field(t("rtActionPriority"), priority), field(t("rtActionDue"), due),
    h("div", { class: "card-actions" }, h("button", { type: "submit" }, t("rtActionCreate"))));
  }

  actionView(c, a, n) {
    const line = h("p", {}, cut(t("rtActionLine", plain(a.title), labelOf("rtPriority", a.priority, plain(a.priority)),
      a.dueAt ? t("rtActionDueText", plain(a.dueAt)) : "")));
    if (a.caseTaskId) return h("div", { class: "rt-action" }, line, h("p", { class: "muted" }, t("rtActionConverted")));
    const slot = h("div", {});
    const open = h("button", { type: "button", onclick: () => {
      open.hidden = true;
      slot.append(this.convertForm(c, a, n));
      slot.querySelector("input")?.focus();
    } }, t("rtActionConvert"));
    return h("div", { class: "rt-action", "data-action": text(a.actionId) }, line, open, slot);
  }

  // The whole task as it will be stored, proposed from the card and editable, sent only once the
  // lawyer confirmed it.
  convertForm(c, a, n) {
    const title = h("input", { name: "rtTaskTitle", maxlength: 200, value: t("rtConvertProposal", n, plain(c.requestedLegalEffect)).slice(0, 200) });
    const description = h("textarea", { name: "rtTaskDescription", rows: 4 });
    description.value = [plain(c.opponentArgument), plain(c.requestedLegalEffect), ...list(c.preparationActions).map((x) => "- " + plain(x))]
      .filter(Boolean).join("\n");
    const priority = h("select", { name: "rtTaskPriority" },
      priorities.map((p) => h("option", { value: p, selected: p === a.priority }, t(`rtPriority_${p}`))));
    const planned = h("input", { name: "rtTaskPlanned", placeholder: "2027-02-01 09:30" });
    const assignee = h("input", { name: "rtTaskAssignee", maxlength: 100 });
    const reviewer = h("input", { name: "rtTaskReviewer", maxlength: 100 });
    const sure = check(t("rtConvertConfirm"));
    const error = h("p", { class: "form-error", role: "alert" });
    return h("form", { class: "rt-convert", novalidate: true, onsubmit: async (e) => {
      e.preventDefault();
      error.textContent = "";
      const at = planned.value.trim() ? localInputToRFC3339(planned.value) : "";
      if (planned.value.trim() && !at) return (error.textContent = t("rtConvertBadTime"));
      if (!sure.box.checked) return (error.textContent = t("rtConvertNeedConfirm"));
      const r = await this.change("ConvertRedTeamPreparationAction", { workspaceRoot: this.root, expectedRevision: this.ws.revision,
        actionId: text(a.actionId), title: title.value, description: description.value, priority: priority.value, plannedAt: at,
        assigneeName: assignee.value, reviewerName: reviewer.value, confirmedByLawyer: true });
      if (r && r.task) showInfo(t("rtConvertDone", plain(r.task.title)));
    } }, field(t("rtConvertTitle"), title), field(t("rtConvertDescription"), description), field(t("rtActionPriority"), priority),
    field(t("rtConvertPlanned"), planned), field(t("rtConvertAssignee"), assignee), field(t("rtConvertReviewer"), reviewer),
    sure.el, error, h("div", { class: "card-actions" }, h("button", { type: "submit", class: "primary" }, t("rtConvertSubmit"))));
  }

  // The card's place among its run's cards, as the run shows them.
  cardNumber(run, c) {
    const at = list(this.ws.cards).filter((x) => x.runId === run.runId).findIndex((x) => x.cardId === c.cardId);
    return at >= 0 ? at + 1 : "";
  }

  async buildReport(run) {
    const r = await attempt(() => api.call("BuildRedTeamReport", this.root, text(run.runId)));
    if (!r || typeof r !== "object") return;
    const close = () => overlay.remove();
    const body = h("div", { class: "dialog-body rt-report" },
      h("p", { class: "form-error" }, t("rtReportNotice")),
      h("p", { class: "muted" }, t("rtReportGenerated", localTime(r.generatedAt))),
      list(r.cards).map((c) => h("div", { class: "rt-card" },
        h("p", { class: "rt-strong" }, t("rtCardTitle", this.cardNumber(run, c), labelOf("rtClaim", c.claimType, plain(c.claimType)))),
        h("p", {}, t("rtCardArgument") + "：" + plain(c.opponentArgument)),
        h("p", {}, t("rtCardEffect") + "：" + plain(c.requestedLegalEffect)),
        list(c.preparationActions).length ? h("ul", {}, list(c.preparationActions).map((x) => h("li", {}, plain(x)))) : null)));
    const overlay = h("div", { class: "overlay", onkeydown: (e) => e.key === "Escape" && close() },
      h("div", { class: "dialog", role: "dialog", "aria-label": t("rtReportTitle") },
        h("div", { class: "dialog-title" }, t("rtReportTitle"),
          h("button", { class: "icon", "aria-label": t("close"), onclick: close }, "×")), body));
    document.body.append(overlay);
    overlay.querySelector("button")?.focus();
  }

  purgeButton() {
    const purge = h("button", { type: "button", class: "danger", onclick: async () => {
      if (!purge.classList.contains("confirm")) {
        purge.classList.add("confirm");
        purge.textContent = t("rtPurgeConfirm");
        return;
      }
      purge.disabled = true;
      const receipt = await attempt(() => api.call("PurgeRedTeamData", this.root, this.ws.revision));
      if (receipt && typeof receipt === "object") {
        showInfo(t("rtPurged", Number(receipt.deletedRecordCount) || 0));
        this.prepared = null;
        this.manifest = null;
      }
      this.load(true);
    }, onblur: () => {
      purge.classList.remove("confirm");
      purge.textContent = t("rtPurge");
    } }, t("rtPurge"));
    return purge;
  }
}
