// The window's own preferences, applied on the page's root before the first paint and again
// after every change: the appearance (light, dark, or as the system has it) and the density of
// the display. And the one question about sending error reports and usage statistics, asked
// until the lawyer answers it: nothing is sent before.
import * as api from "./api.js";
import { t } from "./labels.js";
import { attempt, showQuestion } from "./notices.js";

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

// The question, as a line above the page until it is answered; nothing once it was.
export async function askPrivacyOnce() {
  const p = await loadPreferences();
  if (!p || p.privacyAsked || document.querySelector(".notice-line.question")) return;
  const answer = (allow) => async () => (await attempt(() => api.call("AnswerPrivacyQuestion", allow))) !== undefined;
  showQuestion(t("privacyQuestion"), [[t("privacyAllow"), answer(true)], [t("privacyDeny"), answer(false)]]);
}
