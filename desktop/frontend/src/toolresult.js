// A finished tool call's full arguments and output (ToolResultForTab), read when the lawyer asks
// for them under its card: the conversation itself keeps only a status. Shown as text, cut at a
// length the page stays quick with.
import * as api from "./api.js";
import { h } from "./dom.js";
import { t, toolFieldName } from "./labels.js";

const shownLimit = 100000;

function cut(text) {
  const s = String(text ?? "");
  return s.length > shownLimit ? s.slice(0, shownLimit) + "\n" + t("toolResultCut") : s;
}

// The arguments as fields ("文件：起诉状.txt"); text that is not an object of them stays as it is.
function argumentFields(text) {
  let args;
  try {
    args = JSON.parse(String(text ?? ""));
  } catch {
    args = null;
  }
  if (!args || typeof args !== "object" || Array.isArray(args)) return h("pre", {}, cut(text));
  const entries = Object.entries(args);
  if (!entries.length) return h("p", { class: "muted" }, t("toolResultNoArgs"));
  return h("dl", { class: "tool-args" }, entries.flatMap(([key, value]) => [
    h("dt", {}, toolFieldName(key)),
    h("dd", {}, cut(typeof value === "string" ? value : Array.isArray(value) && value.every((v) => typeof v === "string")
      ? value.join("、") : JSON.stringify(value)))]));
}

// A file read back carries a line number and an arrow on every line ("  12→text"): the lawyer
// reads the text.
const numbered = /^ *\d+\u2192/;
function readableOutput(text) {
  const s = String(text ?? "");
  const lines = s.split("\n");
  const marked = lines.filter((l) => l !== "");
  if (!marked.length || !marked.every((l) => numbered.test(l))) return s;
  return lines.map((l) => l.replace(numbered, "")).join("\n");
}

export function toolResultLink(tabId, callId) {
  const box = h("div", { class: "tool-result", hidden: true });
  let read = false;
  const button = h("button", { class: "link", "aria-expanded": "false", onclick: async () => {
    if (!box.hidden) {
      box.hidden = true;
      button.setAttribute("aria-expanded", "false");
      return;
    }
    box.hidden = false;
    button.setAttribute("aria-expanded", "true");
    if (read) return;
    box.replaceChildren(h("p", { class: "muted" }, t("toolResultLoading")));
    let data;
    try {
      data = await api.call("ToolResultForTab", tabId, callId);
    } catch (err) {
      box.replaceChildren(h("p", { class: "muted" }, t("toolResultFailed", err.message)));
      return;
    }
    read = true;
    if (!data || typeof data !== "object") {
      box.replaceChildren(h("p", { class: "muted" }, t("toolResultGone")));
      return;
    }
    box.replaceChildren(
      h("div", { class: "muted" }, t("toolResultArgs")), argumentFields(data.args),
      h("div", { class: "muted" }, t("toolResultOutput")), h("pre", {}, cut(readableOutput(data.output))));
  } }, t("toolResultShow"));
  return h("div", { class: "tool-result-wrap" }, button, box);
}
