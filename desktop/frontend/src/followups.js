// What the lawyer sends while a turn runs is never lost and never splits the answer. A plain
// line is steered into the running turn (SteerForTab): the model reads it once its current
// step is done, and what the turn did not take in the program sends as the next message. A
// message with attachments, a prepared request or a "!" command waits here and goes once the
// turn is over, also when another tab is shown then. Each waits above the composer until the
// conversation took it; a stop (which drops what the turn had not read) gives its text back to
// the composer. The program keeps a copy of what waits (KeepFollowUpsForTab), so a page loaded
// again (its web process died) still shows and sends it.
import * as api from "./api.js";
import { clear, h } from "./dom.js";
import { t } from "./labels.js";

// How long a steer the ended turn did not take may wait for the turn the program starts with it.
const leftoverWait = 8000;

export class FollowUps {
  // `host` is the conversation: its composer, its log and how it sends a message.
  constructor(host) {
    this.host = host;
    // tab id → [{ text, kind: "steer" | "held", message, leftOver, giveBack }]
    this.byTab = new Map();
    this.loaded = new Set();  // tabs whose kept list this page has read back
    this.el = h("div", { class: "followups", role: "status", hidden: true });
    this.timer = 0;
  }

  items(tabId = this.host.tabId) {
    return this.byTab.get(tabId) || [];
  }

  // A plain line for the running turn: listed before it goes, so that a turn the program starts
  // with it (the running one had just ended) takes it. A failure keeps it in the composer.
  async steer(tabId, text) {
    const item = { text, kind: "steer" };
    this.add(tabId, item);
    try {
      await api.call("SteerForTab", tabId, text);
    } catch (err) {
      this.remove(tabId, item);
      throw err;
    }
  }

  // Anything else sent while the turn runs: held here, sent by the conversation when the turn
  // ends (`message` is what the composer held).
  hold(tabId, text, message) {
    this.add(tabId, { text, kind: "held", message });
  }

  add(tabId, item) {
    this.set(tabId, [...this.items(tabId), item]);
  }

  remove(tabId, item) {
    this.set(tabId, this.items(tabId).filter((i) => i !== item));
  }

  set(tabId, list) {
    if (list.length) this.byTab.set(tabId, list);
    else this.byTab.delete(tabId);
    this.render();
    api.call("KeepFollowUpsForTab", tabId, list.map(keptRecord)).catch(() => {});
  }

  // What the program kept for the tab, read back once by this page (the earlier one died).
  async load(tabId) {
    if (!tabId || this.loaded.has(tabId)) return;
    this.loaded.add(tabId);
    let kept;
    try {
      kept = await api.call("FollowUpsForTab", tabId);
    } catch {
      return;
    }
    const restored = (Array.isArray(kept) ? kept : []).map(restoredItem).filter(Boolean);
    if (restored.length) this.set(tabId, [...restored, ...this.items(tabId)]);
  }

  // After a sign-out nothing of the account's stays in the page.
  forget() {
    clearTimeout(this.timer);
    this.byTab.clear();
    this.loaded.clear();
    this.render();
  }

  // The model took a steered line in: true when it was one of these.
  taken(text) {
    const item = this.items().find((i) => i.kind === "steer" && i.text === String(text ?? ""));
    if (!item) return false;
    this.remove(this.host.tabId, item);
    return true;
  }

  // A turn of the shown tab started: the lines steered and not yet read are its message (left
  // over by the last turn, or steered as it ended, which the program then sent as the message).
  turnStarted() {
    clearTimeout(this.timer);
    const tabId = this.host.tabId;
    const steered = this.items(tabId).filter((i) => i.kind === "steer");
    if (!steered.length) return;
    this.set(tabId, this.items(tabId).filter((i) => i.kind !== "steer"));
    this.host.userMessage(steered.map((i) => i.text).join("\n\n"));
  }

  // A tab's turn ended. Stopped: what it had not read comes back to the composer (once the tab
  // is shown). Otherwise its steered lines start the next turn, and only after that the held
  // ones go, one per turn; a "!" command of a tab not shown waits until it is.
  turnEnded(tabId, stopped) {
    const list = this.items(tabId);
    if (!list.length) return;
    const shown = tabId === this.host.tabId;
    if (stopped) {
      if (!shown) return this.set(tabId, list.map((i) => ({ ...i, giveBack: true })));
      this.set(tabId, []);
      this.giveBack(list.map((i) => i.text), "followUpsReturned");
      for (const item of list) if (item.message) this.host.restoreAttachments(item.message);
      return;
    }
    const steered = list.filter((i) => i.kind === "steer");
    if (steered.length) {
      this.set(tabId, list.map((i) => (i.kind === "steer" ? { ...i, leftOver: true } : i)));
      if (shown) this.awaitLeftoverTurn(tabId);
      return;
    }
    const next = list[0];
    if (!shown && next.message.shell) return;
    this.remove(tabId, next);
    this.host.deliver(next.message).catch(() => {
      // Not taken while another tab was shown: it waits there again, and goes (or comes back to
      // her, with the cause) once she is there.
      if (tabId !== this.host.tabId) this.set(tabId, [next, ...this.items(tabId)]);
    });
  }

  // A turn that never starts with the leftover lines (the conversation cannot run one now):
  // her words come back.
  awaitLeftoverTurn(tabId) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      if (tabId !== this.host.tabId || this.host.running) return;
      const left = this.items(tabId).filter((i) => i.leftOver);
      if (!left.length) return;
      this.set(tabId, this.items(tabId).filter((i) => !i.leftOver));
      this.giveBack(left.map((i) => i.text), "followUpsNotTaken");
    }, leftoverWait);
  }

  // The shown tab was drawn from its history: a line the history holds was taken, the others
  // wait on while its turn runs, or go (or come back to the composer) when none does.
  reconcile(records, running) {
    const tabId = this.host.tabId;
    const list = this.items(tabId);
    if (!list.length) return;
    const said = new Set(records.filter((r) => r && (r.role === "user" || r.role === "notice"))
      .flatMap((r) => String(r.content ?? "").split("\n\n")).map((s) => s.replace(/^\u21aa /, "").trim()));
    const left = list.filter((i) => i.kind !== "steer" || !said.has(i.text.trim()));
    this.set(tabId, left);
    if (!running && left.length) this.turnEnded(tabId, left.some((i) => i.giveBack));
  }

  giveBack(texts, said) {
    const input = this.host.input;
    input.value = [...texts, input.value.trim()].filter(Boolean).join("\n\n");
    this.host.notice(t(said), "warn");
  }

  render() {
    const list = this.items();
    clear(this.el);
    const waitingCard = this.host.log.querySelector(".card.approval:not(.answered), .card.question:not(.answered)");
    for (const item of list) {
      const said = item.leftOver ? "followUpNext" : item.kind === "held" ? "followUpHeld"
        : waitingCard ? "followUpAfterCard" : "followUpSteered";
      this.el.append(h("div", { class: "followup" }, h("span", { class: "followup-state" }, t(said)),
        h("span", { class: "followup-text" }, item.text)));
    }
    this.el.hidden = !list.length;
  }
}

// A waiting item as the program keeps it: its data without the page's own objects (a prepared
// request's binding stays in the program) or a thumbnail's bytes.
function keptRecord(item) {
  const record = { kind: item.kind, text: item.text, leftOver: item.leftOver === true, giveBack: item.giveBack === true };
  if (item.message) {
    const { armed, attached, ...message } = item.message;
    record.message = { ...message, attached: (attached || []).map(({ preview, ...a }) => a) };
  }
  return record;
}

// A kept record as a waiting item again; null for one this page cannot send.
function restoredItem(r) {
  if (!r || typeof r !== "object" || typeof r.text !== "string") return null;
  const flags = { leftOver: r.leftOver === true, giveBack: r.giveBack === true };
  if (r.kind === "steer") return { kind: "steer", text: r.text, ...flags };
  const m = r.message;
  if (r.kind !== "held" || !m || typeof m !== "object" || typeof m.tabId !== "string" || typeof m.text !== "string") return null;
  const list = (v) => (Array.isArray(v) ? v : []);
  const message = { tabId: m.tabId, typed: String(m.typed ?? ""), text: m.text, shown: String(m.shown ?? m.text),
    references: list(m.references).filter((x) => typeof x === "string"), prepared: m.prepared === true,
    names: list(m.names).filter((x) => typeof x === "string"), shell: m.shell === true,
    attached: list(m.attached).filter((a) => a && typeof a.path === "string") };
  return { kind: "held", text: r.text, message, ...flags };
}
