// What the settings areas that keep their own state share (tool servers, skills, bots, updates,
// the legal research source): a section that survives the settings page's redraws, its loading,
// empty and error states, a call whose refusal reads in Chinese, and the two-click confirmation.
import * as api from "./api.js";
import { clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { showError, showInfo } from "./notices.js";

// The program's English refusals that an area words itself: [prefix, label key]. The rest goes
// through programMessage (api.js), which already turned the text into Chinese.
function worded(err, words) {
  const raw = String(err?.raw ?? err?.message ?? err ?? "");
  for (const [prefix, key] of words) {
    if (raw.startsWith(prefix)) return t(key);
  }
  return err instanceof Error ? err.message : String(err);
}

export class Area {
  constructor(title, className, words = []) {
    this.words = words;
    this.body = h("div", { class: "area-body" });
    this.el = h("section", { class: `settings-area ${className}` }, h("h3", {}, title), this.body);
  }

  // Calls a method; a refusal becomes a notice in Chinese and the answer is undefined.
  async call(method, ...args) {
    try {
      const value = await api.call(method, ...args);
      return value === undefined ? null : value;
    } catch (err) {
      showError(worded(err, this.words));
      return undefined;
    }
  }

  // A change: on success a short note, then the area reads its state again; the keyboard stays
  // on the control it was on, in the same row, although the rows are drawn anew.
  async change(method, ...args) {
    const at = this.focusPlace();
    const done = (await this.call(method, ...args)) !== undefined;
    if (done) showInfo(t("settingsSaved"));
    await this.load();
    this.refocus(at);
    return done;
  }

  focusPlace() {
    const el = document.activeElement;
    const item = el && this.body.contains(el) ? el.closest("[data-key]") : null;
    if (!item) return null;
    return { key: item.getAttribute("data-key"), index: focusables(item).indexOf(el) };
  }

  refocus(at) {
    if (!at || !this.el.isConnected) return;
    const item = [...this.body.querySelectorAll("[data-key]")].find((e) => e.getAttribute("data-key") === at.key);
    const list = item ? focusables(item) : [];
    (list[at.index] || list[0])?.focus();
  }

  // Reads what the area shows; a failure is shown in the area in place of its content.
  async read(method, ...args) {
    try {
      return { value: await api.call(method, ...args) };
    } catch (err) {
      return { error: worded(err, this.words) };
    }
  }

  loading() {
    clear(this.body).append(h("p", { class: "muted" }, t("areaLoading")));
  }

  failed(leadIn, message) {
    clear(this.body).append(h("p", { class: "area-error", role: "alert" }, t("failed", `${leadIn}：${message}`)),
      h("div", { class: "settings-actions" }, h("button", { onclick: () => this.load() }, t("areaRetry"))));
  }

  async load() {}

  close() {}
}

function focusables(el) {
  return [...el.querySelectorAll("button, input, select, textarea, summary")].filter((e) => !e.disabled);
}

// A name from outside, cut with an ellipsis and whole in its title.
export function name(text, className = "area-name") {
  const shown = plain(text);
  return h("span", { class: className, title: shown }, shown);
}

// A button whose first click asks, the second does it; Escape or leaving it takes the question back.
export function confirmButton(label, question, action) {
  const b = h("button", { class: "danger" }, label);
  const reset = () => {
    b.classList.remove("confirm");
    b.textContent = label;
  };
  b.addEventListener("click", () => {
    if (!b.classList.contains("confirm")) {
      b.classList.add("confirm");
      b.textContent = question;
      return;
    }
    reset();
    action();
  });
  b.addEventListener("blur", reset);
  b.addEventListener("keydown", (ev) => ev.key === "Escape" && reset());
  return b;
}

export function row(...children) {
  return h("div", { class: "settings-actions" }, ...children);
}
