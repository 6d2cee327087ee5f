// The saved conversations of the shown tab's topic (ListSessions), the trash
// (ListTrashedSessions), a read-only preview (PreviewSession), renaming (RenameSession) and
// opening one in the tab (ResumeSessionForTab; a chat-bot's conversation read-only with
// OpenChannelSessionForTab). A conversation goes to the trash (DeleteSession) and comes back
// from it with its history (RestoreSession); the topic itself can be taken off the case's list
// while its conversations stay (DeleteTopic); each asked first. A new or cleared conversation of
// the active tab (NewSession, ClearSession) is started from here too. Lists are shown a page at
// a time, so thousands of saved conversations open as fast as a few.
import * as api from "./api.js";
import { dialog } from "./dialog.js";
import { clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { attempt, showError } from "./notices.js";

export const sessionPage = 50;

const pad = (n) => String(n).padStart(2, "0");

// Unix milliseconds as "2026-12-28 18:28" in the computer's time zone.
export function localMillis(ms) {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return t("timeUnknown");
  const at = new Date(ms);
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}:${pad(at.getMinutes())}`;
}

// A yes/no question inside the page: resolves true for the confirming button only; Escape, the
// close button and the other button answer false.
export function confirmDialog(title, message, confirmLabel) {
  return new Promise((resolve) => {
    let answered = false;
    const answer = (yes) => {
      if (answered) return;
      answered = true;
      d.close();
      resolve(yes);
    };
    const d = dialog(title, () => answer(false));
    const yes = h("button", { class: "primary danger", onclick: () => answer(true) }, confirmLabel);
    const no = h("button", { onclick: () => answer(false) }, t("cancel"));
    d.body.append(h("p", { class: "confirm-text" }, message), h("div", { class: "card-actions" }, yes, no));
    d.body.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape") answer(false);
    });
    no.focus();
  });
}

// Escape closes a dialog of these screens, as its × does.
export function closeOnEscape(d) {
  d.body.closest(".overlay")?.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && !ev.defaultPrevented) {
      ev.preventDefault();
      d.close();
    }
  });
}

// The program names a connection by its provider when it has no label of its own.
const channelNames = { Feishu: "飞书", WeChat: "微信", feishu: "飞书", weixin: "微信", qq: "QQ", Lark: "Lark" };

function channelName(s) {
  const label = plain(s.channelLabel) || plain(s.channel);
  return channelNames[label] || label || t("sessionBot");
}

function sessionName(s) {
  return plain(s.title) || plain(s.preview) || t("sessionUntitled");
}

// The sessions of the tab's topic; a tab without a topic shows those of its folder.
export function sessionsOfTab(list, tab) {
  if (!Array.isArray(list)) return [];
  const rows = list.filter((s) => s && typeof s === "object" && typeof s.path === "string");
  if (tab.topicId) return rows.filter((s) => s.topicId === tab.topicId);
  return rows.filter((s) => (s.workspaceRoot || "") === (tab.scope === "project" ? tab.workspaceRoot || "" : ""));
}

export class SessionsPanel {
  // `tabs`: the tab bar (the shown tab, reloads); `chat`: the conversation view, shown again
  // after the tab's conversation changed.
  constructor(tabs, chat) {
    this.tabs = tabs;
    this.chat = chat;
    this.d = null;
  }

  async open() {
    const tab = this.tabs.active();
    if (!tab) return;
    this.tab = tab;
    this.d = dialog(t("sessionsTitle"), null);
    closeOnEscape(this.d);
    this.d.body.parentElement.classList.add("dialog-wide");
    this.body = h("div", { class: "sessions" });
    this.preview = h("div", { class: "session-preview", hidden: true });
    const newButton = h("button", { onclick: () => this.newSession() }, t("sessionNew"));
    const clearButton = h("button", { class: "danger", onclick: () => this.clearSession() }, t("sessionClear"));
    this.showTopic = h("button", { class: "switch-on", "aria-pressed": "true", onclick: () => this.list(false) }, t("sessionsOfTopic"));
    this.showTrash = h("button", { "aria-pressed": "false", onclick: () => this.list(true) }, t("sessionsTrash"));
    this.status = h("p", { class: "muted sessions-status", role: "status" });
    // Last, so that the keyboard meets the list first.
    const topicButton = tab.topicId ? h("button", { class: "link danger session-topic-delete", onclick: () => this.deleteTopic() },
      t("topicDelete")) : null;
    this.d.body.append(h("div", { class: "card-actions" }, newButton, clearButton),
      h("div", { class: "session-switch", role: "group" }, this.showTopic, this.showTrash), this.status, this.body, this.preview,
      topicButton ? h("div", { class: "card-actions sessions-foot" }, topicButton) : null);
    // The keyboard starts in the dialog: Tab goes on to the switch and the rows.
    newButton.focus();
    await this.list(false);
  }

  async list(trash) {
    this.trash = trash;
    this.showTopic.setAttribute("aria-pressed", String(!trash));
    this.showTrash.setAttribute("aria-pressed", String(trash));
    this.showTopic.className = trash ? "" : "switch-on";
    this.showTrash.className = trash ? "switch-on" : "";
    this.preview.hidden = true;
    this.status.textContent = "";
    clear(this.body).append(h("p", { class: "muted" }, t("sessionsLoading")));
    let list;
    try {
      list = await api.call(trash ? "ListTrashedSessions" : "ListSessions");
    } catch (err) {
      clear(this.body).append(h("p", { class: "muted" }, t("sessionsFailed", err.message)));
      return;
    }
    if (this.trash !== trash) return;
    // The trash holds the account's removed conversations, whatever their topic.
    this.rows = trash ? (Array.isArray(list) ? list.filter((s) => s && typeof s.path === "string") : [])
      : sessionsOfTab(list, this.tab);
    this.shown = 0;
    this.ul = h("ul", { class: "session-list" });
    this.more = h("button", { class: "link", hidden: true, onclick: () => this.page() }, "");
    clear(this.body);
    if (!this.rows.length) {
      this.body.append(h("p", { class: "muted" }, t(trash ? "sessionsTrashEmpty" : "sessionsEmpty")));
      return;
    }
    this.body.append(this.ul, this.more);
    this.page();
  }

  // The next page of rows; the button tells how many are left.
  page() {
    const next = this.rows.slice(this.shown, this.shown + sessionPage);
    this.shown += next.length;
    for (const s of next) this.ul.append(this.row(s));
    const left = this.rows.length - this.shown;
    this.more.hidden = left <= 0;
    this.more.textContent = t("sessionsMore", left);
  }

  row(s) {
    const name = sessionName(s);
    const title = h("span", { class: "session-name", title: name }, name);
    const when = this.trash ? t("sessionDeletedAt", localMillis(s.deletedAt)) : t("sessionLastAt", localMillis(s.lastActivityAt));
    const facts = [t("sessionTurns", Number.isInteger(s.turns) ? s.turns : 0), when];
    // "Global" is the program's default title of a global topic.
    if (this.trash && plain(s.topicTitle)) facts.unshift(plain(s.topicTitle) === "Global" ? t("globalTopic") : plain(s.topicTitle));
    const badges = [];
    if (s.current) badges.push(h("span", { class: "badge" }, t("sessionCurrent")));
    else if (s.open) badges.push(h("span", { class: "badge" }, t("sessionOpen")));
    if (s.kind === "channel") badges.push(h("span", { class: "badge" }, t("sessionChannel", channelName(s))));
    const li = h("li", { class: "session-row" },
      h("div", { class: "session-head" }, title, badges),
      h("div", { class: "muted session-facts" }, facts.join(" · ")));
    if (this.trash) {
      li.append(h("div", { class: "row-actions" }, h("button", { class: "link session-restore", onclick: () => this.restore(s, name) },
        t("sessionRestore"))));
      return li;
    }
    const actions = h("div", { class: "row-actions" },
      h("button", { class: "link", onclick: () => this.showPreview(s, name) }, t("sessionPreview")),
      s.current ? null : h("button", { class: "link", onclick: () => this.resume(s) }, t(s.kind === "channel" ? "sessionReadChannel" : "sessionResume")),
      h("button", { class: "link", onclick: () => this.rename(s, li, title) }, t("sessionRename")),
      s.kind === "channel" ? null : h("button", { class: "link danger session-delete", onclick: () => this.remove(s, name) }, t("sessionDelete")));
    li.append(actions);
    return li;
  }

  async showPreview(s, name) {
    const box = this.preview;
    box.hidden = false;
    clear(box).append(h("h3", { title: name }, t("sessionPreviewOf", name)), h("p", { class: "muted" }, t("sessionsLoading")));
    let records;
    try {
      records = await api.call("PreviewSession", s.path);
    } catch (err) {
      box.lastChild.textContent = t("sessionPreviewFailed", err.message);
      return;
    }
    box.lastChild.remove();
    const shown = (Array.isArray(records) ? records : []).filter((r) => r && (r.role === "user" || r.role === "assistant" || r.role === "notice"));
    if (!shown.length) box.append(h("p", { class: "muted" }, t("sessionPreviewEmpty")));
    for (const r of shown) {
      const who = r.role === "user" ? t("you") : r.role === "assistant" ? t("assistant") : "";
      box.append(h("div", { class: `preview-msg ${r.role}` }, who ? h("b", {}, who + "：") : null, String(r.content ?? "")));
    }
    box.scrollIntoView({ block: "nearest" });
  }

  async resume(s) {
    const tab = this.tab;
    const method = s.kind === "channel" ? "OpenChannelSessionForTab" : "ResumeSessionForTab";
    const done = await attempt(async () => {
      await api.call(method, tab.id, s.path);
      return true;
    });
    if (!done) return;
    this.d.close();
    await this.shownAgain();
  }

  // The tab's record changed (its session path, read-only): read again, then the conversation.
  async shownAgain() {
    await this.tabs.reload();
    const tab = this.tabs.active();
    if (tab) await this.chat.show(tab);
  }

  rename(s, li, title) {
    if (li.querySelector("form")) return;
    const input = h("input", { value: plain(s.title), maxlength: 200, "aria-label": t("sessionRename"), placeholder: t("sessionTitlePlaceholder") });
    const form = h("form", { class: "session-rename", onsubmit: async (ev) => {
      ev.preventDefault();
      const name = input.value.trim();
      const ok = await attempt(async () => {
        await api.call("RenameSession", s.path, name);
        return true;
      });
      if (!ok) return;
      s.title = name;
      const shown = sessionName(s);
      title.textContent = shown;
      title.title = shown;
      form.remove();
    } }, input, h("button", { type: "submit", class: "primary" }, t("save")),
      h("button", { type: "button", onclick: () => form.remove() }, t("cancel")));
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        form.remove();
      }
    });
    li.append(form);
    input.focus();
  }

  // Into the trash, with its files; the trash gives it back.
  async remove(s, name) {
    if (!(await confirmDialog(t("sessionDelete"), t("sessionDeleteAsk", name), t("sessionDeleteConfirm")))) return;
    const ok = await attempt(async () => {
      await api.call("DeleteSession", s.path);
      return true;
    });
    if (!ok) return;
    if (s.current) {
      // Its tab went with it: the program opened another surface for the topic.
      this.d.close();
      return this.shownAgain();
    }
    if (s.open) await this.tabs.reload();
    await this.list(false);
    this.status.textContent = t("sessionDeleted", name);
    // The row and its button are gone: the keyboard goes on from where the conversation went.
    this.showTrash.focus();
  }

  // Back from the trash with its history, into its topic (made again when it was removed).
  async restore(s, name) {
    const ok = await attempt(async () => {
      await api.call("RestoreSession", s.path);
      return true;
    });
    if (!ok) return;
    const topic = plain(s.topicTitle) === "Global" ? t("globalTopic") : plain(s.topicTitle);
    await this.list(false);
    this.status.textContent = topic ? t("sessionRestoredIn", name, topic) : t("sessionRestored", name);
    this.showTopic.focus();
  }

  // The topic leaves the case's list; its conversations stay in the case folder.
  async deleteTopic() {
    const tab = this.tab;
    const title = plain(tab.topicTitle) || t("untitled");
    if (!(await confirmDialog(t("topicDelete"), t("topicDeleteAsk", title), t("topicDeleteConfirm")))) return;
    const ok = await attempt(async () => {
      await api.call("DeleteTopic", tab.topicId);
      return true;
    });
    if (!ok) return;
    this.d.close();
    await this.shownAgain();
  }

  async newSession() {
    const ok = await attempt(async () => {
      await api.call("NewSession");
      return true;
    });
    if (!ok) return;
    this.d.close();
    await this.shownAgain();
  }

  // The current conversation's messages and its files go for good: asked first.
  async clearSession() {
    if (!(await confirmDialog(t("sessionClear"), t("sessionClearAsk"), t("sessionClearConfirm")))) return;
    try {
      await api.call("ClearSession");
    } catch (err) {
      showError(err);
      return;
    }
    this.d.close();
    await this.shownAgain();
  }
}
