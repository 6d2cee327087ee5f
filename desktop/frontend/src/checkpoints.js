// The turns of the shown conversation that can be gone back to (CheckpointsForTab): rewinding the
// conversation, the files or both (Rewind), forking from a turn into a new conversation (Fork),
// and condensing the part after or before a turn into a summary (SummarizeFrom, SummarizeUpTo),
// or the whole context (Compact). Whatever cuts the conversation is asked first.
import * as api from "./api.js";
import { dialog } from "./dialog.js";
import { clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { attempt } from "./notices.js";
import { closeOnEscape, confirmDialog, localMillis } from "./sessions.js";

export class CheckpointsPanel {
  constructor(tabs, chat) {
    this.tabs = tabs;
    this.chat = chat;
  }

  async open() {
    const tab = this.tabs.active();
    if (!tab) return;
    this.tab = tab;
    this.d = dialog(t("checkpointsTitle"), null);
    closeOnEscape(this.d);
    this.d.body.parentElement.classList.add("dialog-wide");
    this.body = h("div", { class: "checkpoints" }, h("p", { class: "muted" }, t("checkpointsLoading")));
    const compact = h("button", { onclick: () => this.compact() }, t("compactNow"));
    this.d.body.append(h("div", { class: "card-actions" }, compact, h("span", { class: "muted" }, t("compactHint"))), this.body);
    compact.focus();
    let list;
    try {
      list = await api.call("CheckpointsForTab", tab.id);
    } catch (err) {
      clear(this.body).append(h("p", { class: "muted" }, t("checkpointsFailed", err.message)));
      return;
    }
    const rows = (Array.isArray(list) ? list : []).filter((c) => c && Number.isInteger(c.turn));
    clear(this.body);
    if (!rows.length) {
      this.body.append(h("p", { class: "muted" }, t("checkpointsEmpty")));
      return;
    }
    // Newest first: going back is mostly a step or two.
    const ul = h("ul", { class: "checkpoint-list" });
    for (const c of rows.slice().reverse()) ul.append(this.row(c));
    this.body.append(ul);
  }

  row(c) {
    const prompt = plain(c.prompt) || t("checkpointNoPrompt");
    const files = Array.isArray(c.files) ? c.files.map((f) => plain(f)) : [];
    const facts = [t("checkpointTurn", c.turn + 1), localMillis(c.time),
      t("checkpointFiles", Number.isInteger(c.turnFileCount) ? c.turnFileCount : 0)];
    const actions = h("div", { class: "row-actions" });
    const add = (label, fn) => actions.append(h("button", { class: "link", onclick: fn }, t(label)));
    if (c.canConversation) add("rewindConversation", () => this.rewind(c, "conversation", prompt, files));
    if (c.canCode) add("rewindCode", () => this.rewind(c, "code", prompt, files));
    if (c.canConversation && c.canCode) add("rewindBoth", () => this.rewind(c, "both", prompt, files));
    add("forkHere", () => this.fork(c));
    add("summarizeUpTo", () => this.summarize(c, "SummarizeUpTo", "summarizeUpToAsk"));
    add("summarizeFrom", () => this.summarize(c, "SummarizeFrom", "summarizeFromAsk"));
    return h("li", { class: "checkpoint-row" },
      h("div", { class: "session-name", title: prompt }, prompt),
      h("div", { class: "muted session-facts" }, facts.join(" · ")), actions);
  }

  async rewind(c, scope, prompt, files) {
    const ask = scope === "code" ? "rewindCodeAsk" : scope === "conversation" ? "rewindConversationAsk" : "rewindBothAsk";
    let message = t(ask, c.turn + 1, prompt);
    if (scope !== "conversation" && files.length) {
      message += "\n" + t("rewindFilesList", files.slice(0, 20).join("、") + (files.length > 20 ? t("andMore", files.length - 20) : ""));
    }
    if (!(await confirmDialog(t("rewindTitle"), message, t("rewindConfirm")))) return;
    const ok = await attempt(async () => {
      await api.call("Rewind", c.turn, scope);
      return true;
    });
    if (ok) await this.after();
  }

  async fork(c) {
    const tab = await attempt(() => api.call("Fork", c.turn));
    if (tab === undefined) return;
    this.d.close();
    await this.tabs.opened(tab);
  }

  async summarize(c, method, ask) {
    if (!(await confirmDialog(t("summarizeTitle"), t(ask, c.turn + 1), t("summarizeConfirm")))) return;
    const ok = await attempt(async () => {
      await api.call(method, c.turn);
      return true;
    });
    if (ok) await this.after();
  }

  async compact() {
    if (!(await confirmDialog(t("compactNow"), t("compactAsk"), t("summarizeConfirm")))) return;
    const ok = await attempt(async () => {
      await api.call("Compact");
      return true;
    });
    if (ok) await this.after();
  }

  // The conversation changed under the tab: shown again from the program's history.
  async after() {
    this.d.close();
    const tab = this.tabs.active();
    if (tab) await this.chat.show(tab);
  }
}
