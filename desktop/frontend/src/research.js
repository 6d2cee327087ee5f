// The legal research of the case page: a question searched in the case's materials and the
// national law database at once (with its cancel while it runs), each source's state, the
// verified laws with their outlines and links, the case hits with their headings and snippets;
// the results sent to the case's conversation only after the program has bound the prompt to the
// material snapshot the research saw (its refusals shown as the program words them); and the
// citation check of a pasted manuscript against the case's materials.
import * as api from "./api.js";
import { submitToConversation } from "./conversation_request.js";
import { append, clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { localTime } from "./timeline.js";

const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (typeof v === "string" ? v : "");

// A link the window hands to the system's browser; anything but HTTPS stays plain text.
function linkOf(url) {
  const u = text(url);
  if (!/^https:\/\//i.test(u)) return h("span", { class: "research-url" }, plain(u));
  // The address as the lawyer reads it: its escaped Chinese title decoded.
  let shown = u;
  try {
    shown = decodeURI(u);
  } catch {
    // a malformed escape is shown as it came
  }
  return h("a", { class: "research-url", href: u, target: "_blank", rel: "noopener noreferrer" }, plain(shown));
}

// The text the conversation gets: the question, then what each source found. It is submitted
// byte for byte as armed, so it is built once per research and never edited on the page.
export function researchPrompt(r) {
  const lines = [t("researchPromptIntro"), "", t("researchPromptQuestion", plain(r.query)), ""];
  const checks = list(r.articleChecks);
  if (checks.length) {
    lines.push(t("researchPromptArticles"));
    checks.forEach((c, i) => {
      lines.push(`${i + 1}. ${articleCited(c)}：${labelOf("articleCheck", c.status, t("articleCheck_check_failed"))}——${plain(c.message)}`);
      if (plain(c.articleText)) lines.push("   " + t("researchArticleText", plain(c.articleText)));
    });
    lines.push("");
  }
  const laws = list(r.officialResults);
  if (laws.length) {
    lines.push(t("researchPromptLaws"));
    laws.forEach((law, i) => {
      lines.push(`${i + 1}. ${plain(law.title)}（${[law.lawType, law.authority, law.validity].map(plain).join("，")}；` +
        `${t("researchPublished", plain(law.publishDate))}，${t("researchEffective", plain(law.effectiveDate))}）`);
      const outline = list(law.outline).map(plain).filter(Boolean);
      if (outline.length) lines.push("   " + t("researchOutline") + "：" + outline.join("；"));
      if (text(law.detailUrl)) lines.push("   " + plain(law.detailUrl));
    });
    lines.push("");
  }
  const hits = list(r.caseResults);
  if (hits.length) {
    lines.push(t("researchPromptCase"));
    hits.forEach((hit, i) => {
      const heading = list(hit.headingPath).map(plain).filter(Boolean).join(" > ");
      lines.push(`${i + 1}. ${plain(hit.fileName)}${heading ? " · " + heading : ""}`, "   " + plain(hit.snippet));
    });
    lines.push("");
  }
  lines.push(t("researchPromptAsk"));
  return lines.join("\n").trim();
}

// "《民法典》第五百七十七条", or the article alone when the question named no act.
function articleCited(c) {
  const act = plain(c.act);
  return (act ? `《${act.replace(/^《|》$/g, "")}》` : "") + plain(c.article);
}

// The article checks above the laws: each cited article's outcome, a warning for all but a
// verified one.
function articleChecksList(checks) {
  if (!checks.length) return null;
  return h("div", { class: "research-articles" }, h("h4", {}, t("researchArticles")),
    h("ul", { class: "plain" }, checks.map((c) => h("li", { class: "research-article" + (c.status === "verified" ? "" : " warn") },
      h("strong", {}, articleCited(c)), " ",
      h("span", { class: "badge" + (c.status === "verified" ? " ok" : " warn") },
        labelOf("articleCheck", c.status, t("articleCheck_check_failed"))),
      h("div", { class: "research-message" }, plain(c.message)),
      plain(c.articleText) ? h("div", { class: "muted research-article-text" }, plain(c.articleText)) : null))));
}

export class CaseResearch {
  // `openTab` shows a conversation tab the program opened and closes the case page.
  constructor(openTab) {
    this.openTab = openTab;
    this.root = "";
  }

  // A new section each time the case page opens: answers for an older one are dropped.
  element(root) {
    this.root = root;
    this.section = {};
    this.response = null;
    this.running = false;
    this.question = h("textarea", { class: "research-question", rows: 2,
      "aria-label": t("researchQuestion"), placeholder: t("researchQuestionHint") });
    this.searchButton = h("button", { type: "submit", class: "primary" }, t("researchSearch"));
    this.cancelButton = h("button", { type: "button", hidden: true, onclick: () => this.cancel() }, t("researchCancel"));
    this.status = h("p", { class: "form-error research-error", role: "alert" });
    this.results = h("div", { class: "research-results" });
    const form = h("form", { class: "research-form" }, this.question,
      h("div", { class: "card-actions" }, this.searchButton, this.cancelButton));
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.search();
    });
    return h("section", { class: "case-research" }, form, this.status, this.results, this.citationElement());
  }

  setRunning(running) {
    this.running = running;
    this.searchButton.disabled = running;
    this.cancelButton.hidden = !running;
  }

  async search() {
    const root = this.root, section = this.section, question = this.question.value;
    if (this.running) return;
    this.setRunning(true);
    this.status.textContent = "";
    clear(this.results).append(h("p", { class: "muted" }, t("researchRunning")));
    let r;
    try {
      r = await api.call("SearchLegalResearch", root, question);
    } catch (err) {
      if (section !== this.section) return;
      clear(this.results);
      this.status.textContent = err.message;
      return;
    } finally {
      if (section === this.section) this.setRunning(false);
    }
    if (section !== this.section) return;
    this.response = r && typeof r === "object" ? r : {};
    this.show(this.response);
  }

  async cancel() {
    const root = this.root, section = this.section;
    this.cancelButton.disabled = true;
    try {
      await api.call("CancelLegalResearch", root);
    } catch (err) {
      if (section === this.section) this.status.textContent = err.message;
    } finally {
      this.cancelButton.disabled = false;
    }
  }

  show(r) {
    const sources = h("ul", { class: "plain research-sources" }, list(r.sources).map((s) => h("li", {},
      h("strong", {}, plain(s.name) || plain(s.id)), "：",
      h("span", { class: `research-state state-${plain(s.status)}` }, labelOf("researchState", s.status, plain(s.status))),
      s.status === "completed" || Number(s.count) > 0 ? h("span", { class: "muted" }, " · " + t("researchCount", Number(s.count) || 0)) : null,
      text(s.message) ? h("div", { class: "muted research-message" }, plain(s.message)) : null)));
    const checks = list(r.articleChecks);
    // A law a cited article was not verified against carries the check's warning beside its validity.
    const warning = (law) => checks.find((c) => c.status !== "verified" && plain(c.lawTitle) === plain(law.title));
    const laws = list(r.officialResults).map((law) => h("li", { class: "research-law" },
      h("div", { class: "research-title" }, plain(law.title),
        warning(law) ? h("span", { class: "badge warn" }, labelOf("articleCheck", warning(law).status, "")) : null),
      h("div", { class: "muted" }, [plain(law.lawType), plain(law.authority), plain(law.validity),
        t("researchPublished", plain(law.publishDate)), t("researchEffective", plain(law.effectiveDate))].join(" · ")),
      list(law.outline).length ? h("details", { class: "research-outline", open: true }, h("summary", {}, t("researchOutline")),
        h("ol", {}, list(law.outline).map((o) => h("li", {}, plain(o))))) : null,
      text(law.detailUrl) ? h("div", {}, linkOf(law.detailUrl)) : null));
    const hits = list(r.caseResults).map((hit) => h("li", { class: "research-hit" },
      h("div", { class: "research-title" }, plain(hit.fileName),
        hit.articleNumber ? h("span", { class: "badge" }, plain(hit.articleNumber)) : null),
      list(hit.headingPath).length ? h("div", { class: "muted research-heading" }, list(hit.headingPath).map(plain).join(" › ")) : null,
      h("div", { class: "research-snippet" }, plain(hit.snippet))));
    this.armStatus = h("p", { class: "form-error research-arm-error", role: "alert" });
    this.sendButton = h("button", { onclick: () => this.send() }, t("researchSend"));
    clear(this.results).append(
      h("p", { class: "muted" }, t("researchAt", localTime(r.researchedAt)),
        r.redactionEnabled === true ? h("span", { class: "badge" }, t("researchRedacted")) : null),
      sources,
      articleChecksList(checks),
      h("h4", {}, t("researchLaws")),
      laws.length ? h("ul", { class: "plain research-laws" }, laws) : h("p", { class: "muted" }, t("none")),
      h("h4", {}, t("researchCaseHits")),
      hits.length ? h("ul", { class: "plain research-hits" }, hits) : h("p", { class: "muted" }, t("none")),
      h("div", { class: "card-actions" }, this.sendButton), this.armStatus);
  }

  // The program binds the prompt to the snapshot first; only then is it submitted to the case's
  // conversation, exactly as bound.
  async send() {
    const root = this.root, section = this.section, r = this.response;
    if (!r) return;
    this.sendButton.disabled = true;
    this.armStatus.textContent = "";
    const prompt = researchPrompt(r);
    try {
      const tab = await api.call("OpenCaseMainConversation", root);
      if (!tab || typeof tab.id !== "string") throw new Error(t("replyUnknown"));
      await api.call("ArmLegalResearchSubmission", tab.id, root, r.redactionEnabled === true,
        text(r.materialSnapshotSha256), prompt);
      await submitToConversation(tab.id, prompt);
      if (section === this.section) await this.openTab(tab);
    } catch (err) {
      if (section === this.section) this.armStatus.textContent = err.message;
    } finally {
      this.sendButton.disabled = false;
    }
  }

  citationElement() {
    this.manuscript = h("textarea", { class: "research-manuscript", rows: 5, "aria-label": t("citationManuscript"),
      placeholder: t("citationManuscriptHint") });
    this.checkButton = h("button", { type: "submit" }, t("citationCheck"));
    this.checkCancel = h("button", { type: "button", hidden: true, onclick: () => this.cancelCheck() }, t("researchCancel"));
    this.checkStatus = h("p", { class: "form-error citation-error", role: "alert" });
    this.checkResult = h("div", { class: "citation-result" });
    const form = h("form", { class: "citation-form" }, h("h4", {}, t("citationCheck")), this.manuscript,
      h("div", { class: "card-actions" }, this.checkButton, this.checkCancel));
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.check();
    });
    return h("div", { class: "case-citations" }, form, this.checkStatus, this.checkResult);
  }

  async check() {
    const root = this.root, section = this.section;
    this.checkButton.disabled = true;
    this.checkCancel.hidden = false;
    this.checkStatus.textContent = "";
    clear(this.checkResult).append(h("p", { class: "muted" }, t("citationRunning")));
    try {
      const r = await api.call("VerifyLegalCitations", root, this.manuscript.value);
      if (section === this.section) this.showCitations(r && typeof r === "object" ? r : {});
    } catch (err) {
      if (section !== this.section) return;
      clear(this.checkResult);
      this.checkStatus.textContent = err.message;
    } finally {
      if (section === this.section) {
        this.checkButton.disabled = false;
        this.checkCancel.hidden = true;
      }
    }
  }

  async cancelCheck() {
    const root = this.root, section = this.section;
    try {
      await api.call("CancelLegalCitationVerification", root);
    } catch (err) {
      if (section === this.section) this.checkStatus.textContent = err.message;
    }
  }

  showCitations(r) {
    const s = r.stats && typeof r.stats === "object" ? r.stats : {};
    const checks = list(r.checks).map((c) => h("li", { class: `citation-check citation-${plain(c.status)}` },
      h("strong", {}, plain(c.rawText)), " ",
      h("span", { class: "citation-status" }, labelOf("citationStatus", c.status, plain(c.status))),
      h("span", { class: "muted" }, " · " + t("citationLine", Number(c.line) || 0)),
      c.matchedDocument ? h("div", {}, t("citationMatched", plain(c.matchedDocument.title),
        Math.round((Number(c.matchedDocument.score) || 0) * 100)),
      h("span", { class: "muted path" }, " " + plain(c.matchedDocument.relativePath))) : null,
      text(c.context) ? h("div", { class: "muted citation-context" }, plain(c.context)) : null,
      text(c.details) ? h("div", { class: "citation-details" }, plain(c.details)) : null));
    const links = list(r.links).map((l) => h("li", { class: "citation-link" },
      h("span", { class: "citation-status" }, labelOf("linkStatus", l.status, plain(l.status))),
      h("span", { class: "muted" }, " · " + labelOf("linkSource", l.sourceType, plain(l.sourceType)) + " · " +
        t("citationLine", Number(l.line) || 0)),
      h("div", {}, plain(l.label) !== plain(l.url) ? plain(l.label) + " " : "", linkOf(l.url)),
      text(l.details) ? h("div", { class: "muted" }, plain(l.details)) : null));
    // Materials renamed, removed or changed in the case folder were not compared: named, folded.
    const leftOut = list(r.leftOut);
    append(clear(this.checkResult), [
      h("p", { class: "muted" }, t("citationAt", localTime(r.checkedAt), Number(r.documentCount) || 0)),
      leftOut.length ? h("details", { class: "citation-left-out" },
        h("summary", {}, t("citationLeftOut", leftOut.length)),
        h("ul", { class: "plain" }, leftOut.map((l) => h("li", {},
          plain(l.fileName), " ", h("span", { class: "muted" }, plain(l.reason)))))) : null,
      h("p", { class: "citation-stats" }, t("citationStats", Number(s.totalCitations) || 0, Number(s.verified) || 0,
        Number(s.notFound) || 0, Number(s.contentMismatch) || 0, Number(s.invalid) || 0, Number(s.externalLinks) || 0) +
        (Number(s.unavailable) > 0 ? t("citationStatsUnavailable", Number(s.unavailable)) : "")),
      checks.length ? h("ul", { class: "plain citation-checks" }, checks) : null,
      links.length ? h("ul", { class: "plain citation-links" }, links) : null,
      h("ul", { class: "citation-recommendations" }, list(r.recommendations).map((x) => h("li", {}, plain(x)))),
    ]);
  }
}
