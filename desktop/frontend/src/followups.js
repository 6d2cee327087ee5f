// What the lawyer sends while a turn runs is never lost and never splits the answer. A plain
// line is steered into the running turn (SteerForTab): the model reads it once its current
// step is done, and what the turn did not take in the program sends as the next message. A
// message with attachments, a prepared request or a "!" command waits here and goes once the
// turn is over. Each waits above the composer until the conversation took it; a stop (which
// drops what the turn had not read) gives its text back to the composer.
import * as api from "./api.js";
import { clear, h } from "./dom.js";
import { t } from "./labels.js";

// How long a steer the ended turn did not take may wait for the turn the program starts with it.
const leftoverWait = 8000;

export class FollowUps {
  // `host` is the conversation: its composer, its log and how it sends a message.
  constructor(host) {
    this.host = host;
    this.byTab = new Map();  // tab id → [{ text, kind: "steer" | "held", send, line }]
    this.el = h("div", { class: "followups", role: "status", hidden: true });
    this.timer = 0;
  }

  items(tabId = this.host.tabId) {
    return this.byTab.get(tabId) || [];
  }

  // A plain line for the running turn: steered at once. A failure keeps it in the composer.
  async steer(tabId, text) {
    await api.call("SteerForTab", tabId, text);
    this.add(tabId, { text, kind: "steer" });
  }

  // Anything else sent while the turn runs: held here, sent by `send` when the turn ends;
  // `restore` puts its attachments back in the composer after a stop.
  hold(tabId, text, send, restore) {
    this.add(tabId, { text, kind: "held", send, restore });
  }

  add(tabId, item) {
    if (!this.byTab.has(tabId)) this.byTab.set(tabId, []);
    this.byTab.get(tabId).push(item);
    this.render();
  }

  remove(tabId, item) {
    const list = this.items(tabId).filter((i) => i !== item);
    if (list.length) this.byTab.set(tabId, list);
    else this.byTab.delete(tabId);
    this.render();
  }

  // The model took a steered line in: true when it was one of these.
  taken(text) {
    const item = this.items().find((i) => i.kind === "steer" && i.text === String(text ?? ""));
    if (!item) return false;
    this.remove(this.host.tabId, item);
    return true;
  }

  // A turn of the shown tab started: lines steered after the last one ended (or as it ended)
  // are that turn's message.
  turnStarted() {
    clearTimeout(this.timer);
    const steered = this.items().filter((i) => i.kind === "steer" && i.leftOver);
    if (!steered.length) return;
    for (const item of steered) this.remove(this.host.tabId, item);
    this.host.userMessage(steered.map((i) => i.text).join("\n\n"));
  }

  // The shown tab's turn ended. Stopped: what it had not read comes back to the composer.
  // Otherwise its steered lines start the next turn, and only after that the held ones go.
  turnEnded(stopped) {
    const tabId = this.host.tabId;
    const list = this.items(tabId);
    if (!list.length) return;
    if (stopped) {
      this.byTab.delete(tabId);
      this.render();
      this.giveBack(list.map((i) => i.text));
      for (const item of list) item.restore?.();
      return;
    }
    const steered = list.filter((i) => i.kind === "steer");
    if (steered.length) {
      for (const item of steered) item.leftOver = true;
      this.render();
      clearTimeout(this.timer);
      // A turn that never starts (the conversation cannot run one now): her words come back.
      this.timer = setTimeout(() => {
        if (tabId !== this.host.tabId || this.host.running) return;
        const left = this.items(tabId).filter((i) => i.leftOver);
        if (!left.length) return;
        for (const item of left) this.remove(tabId, item);
        this.giveBack(left.map((i) => i.text));
      }, leftoverWait);
      return;
    }
    const next = list[0];
    this.remove(tabId, next);
    next.send();
  }

  // The shown tab was drawn from its history: a line the history holds was taken, the others
  // wait on while its turn runs, or come back to the composer when none does.
  reconcile(records, running) {
    const tabId = this.host.tabId;
    const list = this.items(tabId);
    if (!list.length) return;
    const said = new Set(records.filter((r) => r && (r.role === "user" || r.role === "notice"))
      .flatMap((r) => String(r.content ?? "").split("\n\n")).map((s) => s.replace(/^\u21aa /, "").trim()));
    const left = list.filter((i) => i.kind !== "steer" || !said.has(i.text.trim()));
    if (running) this.byTab.set(tabId, left);
    else this.byTab.delete(tabId);
    this.render();
    if (!running && left.length) this.turnEnded(false);
  }

  giveBack(texts) {
    const input = this.host.input;
    input.value = [...texts, input.value.trim()].filter(Boolean).join("\n\n");
    this.host.notice(t("followUpsReturned"), "warn");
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
