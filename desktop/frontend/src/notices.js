// Failures of the program's methods (also "unknown method" from a build that lacks one) are
// shown as a line the lawyer can read and close; the page keeps working.
import { h } from "./dom.js";
import { t } from "./labels.js";

let area = null;

export function mountNotices(el) {
  area = el;
}

export function showError(err) {
  show(t("failed", err instanceof Error ? err.message : String(err)), "notice-line");
}

export function showInfo(text) {
  show(text, "notice-line info");
}

// Takes back an information line that no longer holds.
export function clearInfo(text) {
  if (!area) return;
  for (const old of [...area.children]) {
    if (old.className === "notice-line info" && old.firstElementChild?.textContent === text) old.remove();
  }
}

// Takes back a failure whose cause is gone (a model connected since).
export function clearError(message) {
  if (!area) return;
  const text = t("failed", message);
  for (const old of [...area.children]) {
    if (old.className === "notice-line" && old.firstElementChild?.textContent === text) old.remove();
  }
}

// A failure that repeats (a method missing from this build fails at every re-read) shows once,
// as the newest line, instead of pushing the workspace down line by line.
function show(text, className) {
  if (!area) return;
  for (const old of [...area.children]) {
    if (old.className === className && old.firstElementChild?.textContent === text) old.remove();
  }
  const line = h("div", { class: className, role: "alert" }, h("span", {}, text),
    h("button", { class: "link", onclick: () => line.remove() }, t("dismiss")));
  area.append(line);
  while (area.childElementCount > 3) area.firstElementChild.remove();
}

// A question as an information line with its answers (each a [label, action] pair); the line
// goes once one is chosen and its action succeeded (resolved to anything but false).
export function showQuestion(text, answers) {
  if (!area) return;
  const line = h("div", { class: "notice-line info question", role: "group" }, h("span", {}, text),
    h("span", { class: "answers" }, answers.map(([label, action]) =>
      h("button", { class: "link", onclick: async () => { if ((await action()) !== false) line.remove(); } }, label))));
  area.append(line);
}

// Runs a method call for a click: its failure becomes a notice, never an unhandled rejection.
export async function attempt(fn) {
  try {
    return await fn();
  } catch (err) {
    showError(err);
    return undefined;
  }
}
