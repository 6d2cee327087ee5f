// A finished tool call's full arguments and output (ToolResultForTab), read when the lawyer asks
// for them under its card: the conversation itself keeps only a status. Shown as text, cut at a
// length the page stays quick with.
import * as api from "./api.js";
import { h } from "./dom.js";
import { t } from "./labels.js";

const shownLimit = 100000;

function cut(text) {
  const s = String(text ?? "");
  return s.length > shownLimit ? s.slice(0, shownLimit) + "\n" + t("toolResultCut") : s;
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
      h("div", { class: "muted" }, t("toolResultArgs")), h("pre", {}, cut(data.args)),
      h("div", { class: "muted" }, t("toolResultOutput")), h("pre", {}, cut(data.output)));
  } }, t("toolResultShow"));
  return h("div", { class: "tool-result-wrap" }, button, box);
}
