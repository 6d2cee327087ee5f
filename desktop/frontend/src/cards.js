// The cards inside a conversation: tool calls, approvals, questions and an answer's export
// actions. Every name, subject and option comes from the model or a tool and is set as text.
import * as api from "./api.js";
import { h } from "./dom.js";
import { t, toolAction, toolError } from "./labels.js";
import { showError, showInfo } from "./notices.js";

export function toolCard(tool) {
  const state = h("span", { class: "tool-state" }, t("toolRunning"));
  const subject = tool.subject || tool.path || "";
  const lines = tool.added || tool.removed ? h("span", { class: "tool-lines" }, `+${tool.added || 0} −${tool.removed || 0}`) : null;
  // What was done, in words ("读取了 起诉状.txt"), never the program's name of the tool.
  const action = h("span", { class: "tool-name" }, toolAction(tool.name, false));
  const el = h("div", { class: "tool-card" }, action,
    subject ? h("span", { class: "tool-subject", title: subject }, subject) : null, lines,
    tool.summary ? h("span", { class: "tool-summary" }, tool.summary) : null, state);
  // What it was called with and how it ended: what draws it again.
  const card = {
    el,
    tool,
    finished: false,
    err: "",
    done(err) {
      if (!err) action.textContent = toolAction(tool.name, true);
      state.textContent = err ? t("toolFailed", toolError(err)) : t("toolDone");
      el.classList.toggle("failed", Boolean(err));
      el.classList.add("finished");
      card.finished = true;
      card.err = err || "";
    },
  };
  return card;
}

// allow, session, persist: the three answers the program takes for one approval.
const approvalChoices = [
  ["allow", true, false, false],
  ["allowSession", true, true, false],
  ["allowAlways", true, false, true],
  ["deny", false, false, false],
];

export function approvalCard(tabId, approval) {
  const result = h("span", { class: "card-result" });
  const buttons = approvalChoices.map(([label, allow, session, persist]) =>
    h("button", { class: allow ? "primary" : "", onclick: () => decide(allow, session, persist) }, t(label)));
  const el = h("div", { class: "card approval" },
    // The action in words ("写入"), as the tool cards name it, never the tool's own name.
    h("div", { class: "card-title" }, t("approvalTitle", toolAction(approval.tool, false))),
    approval.subject ? h("pre", { class: "card-subject" }, approval.subject) : null,
    // An escaped command or address is shown as what it says, before she allows it.
    approval.decoded ? h("div", { class: "card-decoded" }, h("span", { class: "muted" }, t("approvalDecoded")),
      h("pre", { class: "card-subject" }, approval.decoded)) : null,
    (Array.isArray(approval.redactedCases) ? approval.redactedCases : []).map((name) =>
      h("p", { class: "card-note" }, t("approvalRedactedCase", name))),
    h("div", { class: "card-actions" }, buttons, result));
  async function decide(allow, session, persist) {
    buttons.forEach((b) => (b.disabled = true));
    try {
      await api.call("ApproveTab", tabId, approval.id, allow, session, persist);
      result.textContent = allow ? t("approved") : t("denied");
      el.classList.add("answered");
    } catch (err) {
      buttons.forEach((b) => (b.disabled = false));
      showError(err);
    }
  }
  return el;
}

export function questionCard(tabId, ask) {
  const questions = Array.isArray(ask.questions) ? ask.questions : [];
  const inputs = questions.map((q, qi) => {
    const name = `ask-${ask.id}-${qi}`;
    return (Array.isArray(q.options) ? q.options : []).map((opt) => ({
      question: q,
      label: opt.label,
      input: h("input", { type: q.multi ? "checkbox" : "radio", name, value: opt.label }),
      description: opt.description,
    }));
  });
  const result = h("span", { class: "card-result" });
  const submit = h("button", { class: "primary", onclick: () => send() }, t("answer"));
  const el = h("div", { class: "card question" }, h("div", { class: "card-title" }, t("questionTitle")),
    questions.map((q, qi) => h("fieldset", {},
      q.header ? h("legend", {}, q.header) : null,
      h("p", {}, q.prompt || ""),
      inputs[qi].map((o) => h("label", { class: "option" }, o.input, h("span", {}, o.label),
        o.description ? h("span", { class: "muted" }, o.description) : null)))),
    h("div", { class: "card-actions" }, submit, result));
  async function send() {
    const answers = questions.map((q, qi) => ({
      questionId: q.id,
      selected: inputs[qi].filter((o) => o.input.checked).map((o) => o.label),
    }));
    submit.disabled = true;
    try {
      await api.call("AnswerQuestionForTab", tabId, ask.id, answers);
      result.textContent = t("answered");
      el.classList.add("answered");
      el.querySelectorAll("input").forEach((i) => (i.disabled = true));
    } catch (err) {
      submit.disabled = false;
      showError(err);
    }
  }
  return el;
}

// "导出 Word" and "导出 PDF" under an answer: the program asks for the file in its save dialog; a
// cancelled dialog is no outcome. The embedded fonts' licence opens below on request.
export function exportActions(markdown) {
  const result = h("span", { class: "card-result" });
  const license = h("pre", { class: "font-license", hidden: true, "aria-label": t("fontLicenseLabel") });
  const buttons = [["docx", "exportWord"], ["pdf", "exportPdf"]].map(([format, label]) =>
    h("button", { class: "export", "data-format": format, onclick: () => save(format) }, t(label)));
  const licenseButton = h("button", { class: "link", onclick: () => toggleLicense() }, t("fontLicense"));
  const el = h("div", { class: "answer-actions" }, buttons, licenseButton, result, license);
  async function save(format) {
    buttons.forEach((b) => (b.disabled = true));
    result.textContent = t("exporting");
    try {
      const done = await api.call("ExportLegalDocument", markdown(), format);
      result.textContent = done && !done.canceled ? t("exported", done.path || "") : "";
      // A Word file keeps characters its font lacks: said, so the lawyer checks them.
      if (done && !done.canceled && done.glyphWarning) showInfo(done.glyphWarning);
    } catch (err) {
      result.textContent = "";
      showError(err);
    } finally {
      buttons.forEach((b) => (b.disabled = false));
    }
  }
  async function toggleLicense() {
    if (!license.hidden) {
      license.hidden = true;
      return;
    }
    try {
      license.textContent = String(await api.call("ProfessionalDeliveryFontLicense"));
      license.hidden = false;
    } catch (err) {
      showError(err);
    }
  }
  return el;
}
