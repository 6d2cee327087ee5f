// The window's own preferences, applied on the page's root before the first paint and again
// after every change: the appearance (light, dark, or as the system has it) and the density of
// the display. And the one question about sending error reports and usage statistics, asked
// until the lawyer answers it: nothing is sent before.
import * as api from "./api.js";
import { h } from "./dom.js";
import { t } from "./labels.js";
import { attempt } from "./notices.js";

const systemDark = () => window.matchMedia?.("(prefers-color-scheme: dark)").matches;

export function applyPreferences(p) {
  if (!p) return;
  const root = document.documentElement;
  const theme = p.desktopTheme === "auto" ? (systemDark() ? "dark" : "light") : p.desktopTheme;
  root.dataset.theme = theme === "dark" ? "dark" : "light";
  root.dataset.density = p.displayMode === "compact" ? "compact" : "standard";
}

// The start-up preferences, applied; null when the program cannot say.
export async function loadPreferences() {
  try {
    const p = await api.call("DesktopStartupSettings");
    applyPreferences(p);
    return p;
  } catch {
    return null;
  }
}

// A bar with the question, or null once it was answered.
export function privacyQuestion(p) {
  if (!p || p.privacyAsked) return null;
  const answer = async (allow) => {
    if (await attempt(() => api.call("AnswerPrivacyQuestion", allow)) === undefined) return;
    bar.remove();
  };
  const bar = h("div", { class: "privacy-question", role: "region", "aria-label": t("privacyQuestionLabel") },
    h("span", {}, t("privacyQuestion")),
    h("button", { class: "primary", onclick: () => answer(true) }, t("privacyAllow")),
    h("button", { onclick: () => answer(false) }, t("privacyDeny")));
  return bar;
}
