// Ratings of the assistant's answers (MessageFeedbackForTab, SetMessageFeedbackForTab,
// DeleteMessageFeedbackForTab): a useful / not useful pair under each saved answer, with an
// optional note. Each rating carries the stored version, so a change made elsewhere meanwhile is
// refused by the program rather than overwritten.
import * as api from "./api.js";
import { h } from "./dom.js";
import { t } from "./labels.js";
import { attempt } from "./notices.js";

const key = (m) => `${m.messageId}\u0000${m.messageIndex}\u0000${m.messageSha256}`;

// Whether a history record names the message a rating attaches to.
export function hasIdentity(r) {
  return typeof r.messageId === "string" && r.messageId !== "" && Number.isInteger(r.messageIndex) &&
    typeof r.messageSha256 === "string" && r.messageSha256 !== "";
}

export class Feedback {
  constructor() {
    this.tabId = "";
    this.stored = new Map();
    this.controls = new Map();
    this.generation = 0;
  }

  // A tab's history is shown: its ratings are read once, and the controls follow.
  async load(tabId) {
    const generation = ++this.generation;
    this.tabId = tabId;
    this.stored = new Map();
    this.controls = new Map();
    let list;
    try {
      list = await api.call("MessageFeedbackForTab", tabId);
    } catch {
      // Ratings are an addition to the conversation: without them the buttons stay unset.
      return;
    }
    if (generation !== this.generation) return;
    for (const f of Array.isArray(list) ? list : []) {
      if (f && typeof f === "object" && hasIdentity(f)) this.stored.set(key(f), f);
    }
    for (const [k, control] of this.controls) control.render(this.stored.get(k));
  }

  // An answer put away with its turn: its controls are drawn anew when it is drawn again.
  release(record) {
    this.controls.delete(key(record));
  }

  // The controls under one answer of the history.
  control(record) {
    const identity = { messageId: record.messageId, messageIndex: record.messageIndex, messageSha256: record.messageSha256 };
    const k = key(identity);
    const up = h("button", { class: "link rate", "aria-pressed": "false", onclick: () => rate("up") }, t("rateUp"));
    const down = h("button", { class: "link rate", "aria-pressed": "false", onclick: () => rate("down") }, t("rateDown"));
    const noteButton = h("button", { class: "link", hidden: true, onclick: () => editNote() }, t("rateNote"));
    const noteText = h("span", { class: "muted rate-note" });
    const el = h("div", { class: "feedback", role: "group", "aria-label": t("rateGroup") }, up, down, noteButton, noteText);
    const tabId = this.tabId;
    const control = {
      render: (f) => {
        up.setAttribute("aria-pressed", String(f?.rating === "up"));
        down.setAttribute("aria-pressed", String(f?.rating === "down"));
        noteButton.hidden = !f;
        noteText.textContent = f?.note ? String(f.note) : "";
        noteText.title = noteText.textContent;
      },
    };
    const busy = (on) => {
      up.disabled = on;
      down.disabled = on;
    };
    const save = async (rating, note) => {
      const current = this.stored.get(k);
      const mutation = { ...identity, rating };
      if (note) mutation.note = note;
      if (current?.version) mutation.expectedVersion = current.version;
      busy(true);
      const saved = await attempt(() => api.call("SetMessageFeedbackForTab", tabId, mutation));
      busy(false);
      if (saved && typeof saved === "object") {
        this.stored.set(k, saved);
        control.render(saved);
      }
    };
    // The same rating again takes it back.
    const rate = async (rating) => {
      const current = this.stored.get(k);
      if (current?.rating !== rating) return save(rating, current?.note || "");
      busy(true);
      const ok = await attempt(async () => {
        await api.call("DeleteMessageFeedbackForTab", tabId, { ...identity, expectedVersion: String(current.version ?? "") });
        return true;
      });
      busy(false);
      if (!ok) return;
      this.stored.delete(k);
      control.render(undefined);
    };
    const editNote = () => {
      if (el.querySelector("form")) return;
      const current = this.stored.get(k);
      const input = h("input", { value: current?.note || "", maxlength: 500, "aria-label": t("rateNote"), placeholder: t("rateNotePlaceholder") });
      const form = h("form", { class: "rate-form", onsubmit: async (ev) => {
        ev.preventDefault();
        form.remove();
        const now = this.stored.get(k);
        if (now) await save(now.rating, input.value.trim());
      } }, input, h("button", { type: "submit", class: "primary" }, t("save")));
      input.addEventListener("keydown", (ev) => {
        if (ev.key === "Escape") form.remove();
      });
      el.append(form);
      input.focus();
    };
    this.controls.set(k, control);
    control.render(this.stored.get(k));
    return el;
  }
}
