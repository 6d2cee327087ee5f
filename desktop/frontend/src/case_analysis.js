// The case analysis of the case page: the lawyer picks an analysis (evidence catalogue, fact
// timeline or legal elements), the program freezes the case's materials into one snapshot with a
// numbered source list, and the page wraps it into a request whose first line names the mode and
// the snapshot's digest. The program binds that exact text to the case's conversation before it
// is sent there, with every tool of the turn denied. The model's answer, pasted back, is checked by
// the program against the snapshot; only a passing answer can be saved into the case record.
import { analysisModeOf, markerLine, splitMarker } from "./analysis_marker.js";
import { analysisChooser } from "./analysis_choice.js";
import { submitToConversation } from "./conversation_request.js";
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { leftInClearAnswer, showLeftInClear } from "./left_in_clear.js";

const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (typeof v === "string" ? v : "");

// The program's limit of a pasted answer; the box holds no more.
const answerLimit = 500000;

// What each analysis asks of the answer: the main table's columns in order, the sections that
// close it, and those of them that must name a located source. The names are the checker's.
export const analysisModes = {
  "evidence-catalog": {
    columns: ["序号", "证据名称", "证据种类", "来源/提交方", "内容摘要", "初步证明目的", "来源定位", "原件状态", "待核事项"],
    sections: ["证据链覆盖情况", "重复/冲突材料", "缺失证据建议", "提交前检查清单"],
    located: [],
  },
  timeline: {
    columns: ["时间", "阶段", "事件", "涉及主体", "行为性质", "金额/标的", "证据来源与定位", "争议状态", "备注"],
    sections: ["关键空白期", "时效/期限关注点", "矛盾清单", "待补材料"],
    located: [],
  },
  "legal-elements": {
    columns: ["可能的法律关系/争点", "待审查要件", "对应事实", "证据来源与定位", "支持状态", "冲突", "缺口"],
    sections: ["主体事实", "行为事实", "时间事实", "地点事实", "对象事实", "结果事实", "因果关系事实", "主观事实",
      "程序事实", "争议事实", "证据不足的要素", "必须向客户追问的问题", "建议补充的材料"],
    located: ["主体事实", "行为事实", "时间事实", "地点事实", "对象事实", "结果事实", "因果关系事实", "主观事实", "程序事实"],
  },
};


// The request for the model. The program accepts it only when its first line is the marker, the
// snapshot stands in it exactly once and every source's line comes before it; the text is sent
// byte for byte as bound, so it is built once and never edited on the page.
export function analysisRequest(mode, extra, prepared) {
  const m = analysisModes[mode];
  const sources = list(prepared.sources);
  const lines = [
    markerLine(mode, text(prepared.sha256)),
    t("analysisTask", t(`analysis_${mode}`)),
    "",
    t("analysisBoundaries"),
    ...["analysisOnlySnapshot", "analysisNoTools", "analysisMaterialsAreData"].map((k) => "- " + t(k)),
    "",
    t("analysisExtra"),
    plain(extra) ? String(extra).trim() : t("analysisExtraNone"),
    "",
    t("analysisCommonRules"),
    ...["analysisRuleSource", "analysisRuleMarker", "analysisRuleRows"].map((k) => "- " + t(k)),
    "",
    t("analysisModeRules"),
    "- " + t("analysisRuleColumns", m.columns.join(" | ")),
    "- " + t("analysisRuleSections", m.sections.join("、")),
  ];
  if (m.located.length) lines.push("- " + t("analysisRuleLocated", m.located.join("、")));
  lines.push("", t("analysisManifest"),
    ...sources.map((s) => `- ${text(s.id)} | ${text(s.name)} | SHA256 ${text(s.sha256)}`),
    "", t("analysisBegin"), text(prepared.content), t("analysisEnd"));
  return lines.join("\n");
}

export class CaseAnalysis {
  // `openTab` shows a conversation tab the program opened and closes the case page; `onSaved`
  // reads the case record again, whose list shows the saved analyses.
  constructor(openTab, onSaved) {
    this.openTab = openTab;
    this.onSaved = onSaved;
    this.root = "";
  }

  // A new section each time the case page opens: answers for an older one are dropped.
  element(root) {
    this.heldMarker = "";
    this.acceptedNotice = "";
    this.root = root;
    this.section = {};
    this.prepared = null;
    this.passed = null;  // the mode and text of the last answer the program passed
    this.mode = h("select", { class: "analysis-mode", "aria-label": t("analysisMode"), onchange: () => this.modeChanged() },
      Object.keys(analysisModes).map((m) => h("option", { value: m }, t(`analysis_${m}`))));
    this.extra = h("textarea", { class: "analysis-extra", rows: 2, maxlength: "2000", "aria-label": t("analysisExtra"),
      placeholder: t("analysisExtraHint") });
    this.prepareButton = h("button", { type: "submit", class: "primary" }, t("analysisPrepare"));
    this.status = h("p", { class: "form-error analysis-error", role: "alert" });
    this.snapshot = h("div", { class: "analysis-snapshot" });
    const form = h("form", { class: "analysis-form" },
      h("div", { class: "analysis-row" }, h("label", {}, t("analysisMode"), " ", this.mode)),
      this.extra, h("div", { class: "card-actions" }, this.prepareButton));
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.prepare();
    });
    return h("section", { class: "case-analysis" }, form, this.status, this.snapshot, this.resultElement());
  }

  modeChanged() {
    // A snapshot was wrapped for the mode chosen then; the choice is made again.
    this.prepared = null;
    clear(this.snapshot);
    this.forgetVerdict();
  }

  async prepare() {
    const root = this.root, section = this.section;
    this.prepareButton.disabled = true;
    this.status.textContent = "";
    this.prepared = null;
    clear(this.snapshot).append(h("p", { class: "muted" }, t("analysisPreparing")));
    try {
      const p = await api.call("PrepareCaseAnalysisMaterials", root);
      if (section !== this.section) return;
      // Past the snapshot's limits nothing is frozen: she chooses what goes.
      if (p && typeof p === "object" && p.overLimit) {
        append(clear(this.snapshot), [analysisChooser(p, (picks) => this.choose(picks)), this.leftOut(p)]);
        return;
      }
      if (!p || typeof p !== "object" || !/^[a-f0-9]{64}$/.test(text(p.sha256)) || !list(p.sources).length) {
        throw new Error(t("replyUnknown"));
      }
      this.prepared = { ...p, mode: this.mode.value };
      this.showSnapshot(this.prepared);
    } catch (err) {
      if (section !== this.section) return;
      clear(this.snapshot);
      this.status.textContent = err.message;
    } finally {
      if (section === this.section) this.prepareButton.disabled = false;
    }
  }

  // Her choice of materials (or null: all of them again), kept for the case; then frozen anew.
  async choose(picks) {
    const root = this.root, section = this.section;
    try {
      await api.call("SetCaseAnalysisSelection", root, picks);
    } catch (err) {
      if (section === this.section) this.status.textContent = err.message;
      return;
    }
    if (section === this.section) this.prepare();
  }

  // The materials a snapshot does not hold, each with why.
  leftOut(p) {
    const left = list(p.leftOut);
    if (!left.length) return null;
    return h("div", { class: "analysis-left-out" }, h("p", { class: "muted" }, t("analysisLeftOut", left.length)),
      h("ul", { class: "plain" }, left.map((l) => h("li", {}, h("span", { class: "analysis-source-name" }, text(l.name)),
        h("span", { class: "muted" }, "：" + text(l.reason))))));
  }

  showSnapshot(p) {
    this.sendButton = h("button", { class: "primary", onclick: () => this.send() }, t("analysisSend"));
    this.sendStatus = h("p", { class: "form-error analysis-send-error", role: "alert" });
    // Told before it goes, as in the writing panel: the send waits for her choice.
    const notice = p.redactionEnabled === true ? text(p.leftInClearNotice) : "";
    const pending = notice && this.acceptedNotice !== notice;
    const leftInClear = h("div", { class: "analysis-left-in-clear", hidden: true });
    const root = this.root, section = this.section;
    showLeftInClear(leftInClear, root, pending ? notice : "", {
      again: () => (section === this.section ? this.prepare() : null),
      accept: () => {
        this.acceptedNotice = notice;
        if (section === this.section && this.prepared === p) this.showSnapshot(p);
      },
      fail: (err) => {
        if (section === this.section) this.sendStatus.textContent = err.message;
      },
    });
    append(clear(this.snapshot), [
      h("p", {}, t("analysisFrozen", list(p.sources).length),
        p.redactionEnabled === true ? h("span", { class: "badge" }, t("analysisRedacted")) : null),
      h("ol", { class: "plain analysis-sources" }, list(p.sources).map((s) => h("li", {},
        h("span", { class: "badge" }, plain(s.id)), " ",
        h("span", { class: "analysis-source-name", title: plain(s.name) }, plain(s.name))))),
      this.leftOut(p),
      p.selected === true ? h("div", { class: "card-actions" },
        h("button", { class: "link analysis-choose-again", onclick: () => this.choose(null) }, t("analysisChooseAgain"))) : null,
      leftInClear, pending ? null : h("div", { class: "card-actions" }, this.sendButton), this.sendStatus]);
  }

  // The program binds the request to the snapshot first; only then does it go to the case's
  // conversation, exactly as bound (the composer would trim it and change its line ends).
  async send() {
    const root = this.root, section = this.section, p = this.prepared;
    if (!p) return;
    this.sendButton.disabled = true;
    this.sendStatus.textContent = "";
    const request = analysisRequest(p.mode, this.extra.value, p);
    try {
      const tab = await api.call("OpenCaseMainConversation", root);
      if (!tab || typeof tab.id !== "string") throw new Error(t("replyUnknown"));
      const notice = p.redactionEnabled === true ? text(p.leftInClearNotice) : "";
      await api.call("ArmCaseAnalysisSubmission", tab.id, root, p.redactionEnabled === true, text(p.sha256), request,
        leftInClearAnswer(notice));
      await submitToConversation(tab.id, request);
      if (section === this.section) await this.openTab(tab);
    } catch (err) {
      if (section === this.section) this.sendStatus.textContent = err.message;
    } finally {
      if (section === this.section) this.sendButton.disabled = false;
    }
  }

  resultElement() {
    this.answer = h("textarea", { class: "analysis-answer", rows: 5, maxlength: String(answerLimit),
      "aria-label": t("analysisAnswer"), placeholder: t("analysisAnswerHint"), oninput: () => this.forgetVerdict() });
    this.checkButton = h("button", { type: "submit" }, t("analysisCheck"));
    this.saveButton = h("button", { type: "button", class: "primary", disabled: true, onclick: () => this.save() },
      t("analysisSave"));
    this.verdict = h("div", { class: "analysis-verdict" });
    this.resultStatus = h("p", { class: "form-error analysis-result-error", role: "alert" });
    const form = h("form", { class: "analysis-result" }, h("h4", {}, t("analysisResult")), this.answer,
      h("div", { class: "card-actions" }, this.checkButton, this.saveButton));
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.check();
    });
    return h("div", {}, form, this.resultStatus, this.verdict);
  }

  // An answer the case's conversation got for an analysis request, brought back with one click:
  // the box holds it, the analysis is the request's, and the program checks it at once.
  checkAnswer(request, markdown) {
    const mode = analysisModeOf(request);
    if (!analysisModes[mode] || !this.answer) return;
    this.mode.value = mode;
    this.prepared = null;
    clear(this.snapshot);
    // The box shows the answer; its marker, which binds it to the frozen materials, is kept
    // aside and goes with it to the check.
    const { marker, rest } = splitMarker(markdown);
    this.heldMarker = marker;
    this.answer.value = rest.slice(0, answerLimit);
    this.answer.scrollIntoView({ block: "center" });
    this.check();
  }

  forgetVerdict() {
    this.passed = null;
    if (this.saveButton) this.saveButton.disabled = true;
  }

  request() {
    const typed = this.answer.value;
    const markdown = this.heldMarker && !splitMarker(typed).marker ? `${this.heldMarker}\n${typed}` : typed;
    return { workspaceRoot: this.root, mode: this.mode.value, markdown };
  }

  async check() {
    const section = this.section, request = this.request();
    if (!request.markdown.trim()) {
      this.resultStatus.textContent = t("analysisAnswerEmpty");
      return;
    }
    this.checkButton.disabled = true;
    this.forgetVerdict();
    this.resultStatus.textContent = "";
    clear(this.verdict).append(h("p", { class: "muted" }, t("analysisChecking")));
    try {
      const r = await api.call("ValidateCaseAnalysisResult", request);
      if (section !== this.section) return;
      this.showVerdict(r && typeof r === "object" ? r : {});
      // Saving is offered for exactly the text and mode the program passed.
      if (r?.valid === true && this.request().markdown === request.markdown && this.mode.value === request.mode) {
        this.passed = request;
        this.saveButton.disabled = false;
      }
    } catch (err) {
      if (section !== this.section) return;
      clear(this.verdict);
      this.resultStatus.textContent = err.message;
    } finally {
      if (section === this.section) this.checkButton.disabled = false;
    }
  }

  showVerdict(r) {
    const count = Number(r.sourceCount) || 0, referenced = Number(r.referencedCount) || 0;
    const rows = [
      [t("analysisMissingSources"), list(r.missingSourceIds)],
      [t("analysisUnknownSources"), list(r.unknownSourceIds)],
      [t("analysisMissingFields"), list(r.missingFields)],
    ].filter(([, items]) => items.length);
    append(clear(this.verdict), [
      h("p", { class: r.valid === true ? "analysis-valid" : "analysis-invalid" },
        r.valid === true ? t("analysisValid", referenced, count) : t("analysisInvalid", referenced, count)),
      r.valid !== true && r.snapshotMatched !== true ? h("p", { class: "muted" }, t("analysisSnapshotStale")) : null,
      list(r.issues).length ? h("ul", { class: "analysis-issues" }, list(r.issues).map((i) => h("li", {}, plain(i)))) : null,
      rows.map(([label, items]) => h("p", { class: "analysis-findings" }, h("strong", {}, label), "：",
        items.map(plain).join("、")))]);
  }

  async save() {
    const section = this.section, request = this.passed;
    if (!request) return;
    this.saveButton.disabled = true;
    this.resultStatus.textContent = "";
    try {
      await api.call("SaveValidatedCaseAnalysisResult", request);
      if (section !== this.section) return;
      this.verdict.append(h("p", { class: "analysis-saved" }, t("analysisSaved", t(`analysis_${request.mode}`))));
      this.passed = null;
      this.onSaved?.();
    } catch (err) {
      if (section !== this.section) return;
      this.resultStatus.textContent = err.message;
      this.saveButton.disabled = false;
    }
  }
}
