// A long conversation keeps only its recent turns drawn: the older ones wait as records (the
// history's own, or what the page drew of them put back into that form), so a window that runs
// all day does not grow with every turn. They are drawn again, a batch at a time and where they
// stood, when the lawyer scrolls up to them or clicks the line that stands for them; a copy of a
// selection that takes them in (选择全部, then 复制) draws them all first, so it copies the whole
// conversation. Each answer's export and the checkpoints work on the program's records and on
// the answer's own text, which a record keeps whole.
import { h } from "./dom.js";
import { t } from "./labels.js";

// Turns kept drawn at the end of the log, and how many go or come back at once (so the work is
// done once in so many turns, not at every one).
export const keptTurns = 40;
const batchTurns = 20;
// How close to the top of the log the line may come before the turns above it are drawn.
const drawAheadPx = 400;

// The history's records split into turns, each beginning at a question of hers (the first may
// begin with what came before any question).
export function splitTurns(records) {
  const turns = [];
  for (const r of records) {
    if (!turns.length || (r && r.role === "user")) turns.push([]);
    turns[turns.length - 1].push(r);
  }
  return turns;
}

export class EarlierTurns {
  // `draw(turns)` answers a fragment of the turns' elements, drawn as the history draws them;
  // `atEnd()` whether the log follows its end (she has not scrolled up).
  constructor(log, draw, atEnd) {
    this.log = log;
    this.draw = draw;
    this.atEnd = atEnd;
    // Each put-away turn: its records, and whether they are the history's own (raw) or what
    // the page drew ({ role: "node" } keeps an element the page cannot draw again, a card).
    this.turns = [];
    // What each drawn element of the log becomes when its turn is put away.
    this.recordsOf = new WeakMap();
    this.line = h("button", { class: "link earlier-turns", onclick: () => this.drawBack() });
    if (typeof IntersectionObserver === "function") {
      this.observer = new IntersectionObserver((entries) => {
        if (entries.some((e) => e.isIntersecting)) this.drawNear();
      }, { root: log, rootMargin: `${drawAheadPx}px 0px 0px 0px` });
      this.observer.observe(this.line);
    }
    log.addEventListener("copy", (ev) => this.copyWhole(ev));
  }

  // An element the conversation drew, and the records that draw it again (or a function that
  // makes them when it is put away).
  remember(el, records) {
    this.recordsOf.set(el, records);
    return el;
  }

  // Another tab, or the same one read again: nothing of the last one stays.
  reset() {
    this.turns = [];
    this.line.remove();
  }

  // The history's turns that are not drawn at first.
  keep(rawTurns) {
    this.turns = rawTurns.map((records) => ({ records, raw: true }));
    this.showLine();
  }

  get count() {
    return this.turns.length;
  }

  // At the end of a turn: the oldest drawn turns beyond those kept become records, when they lie
  // wholly above what she sees (she is not reading them), and the view stays where it is.
  putAway() {
    const questions = this.log.querySelectorAll(":scope > .msg.user");
    if (questions.length <= keptTurns + batchTurns) return false;
    const firstKept = questions[questions.length - keptTurns];
    if (firstKept.getBoundingClientRect().top > this.log.getBoundingClientRect().top) return false;
    const fromEnd = this.log.scrollHeight - this.log.scrollTop;
    const gone = [];
    let el = this.line.isConnected ? this.line.nextSibling : this.log.firstChild;
    while (el && el !== firstKept) {
      const next = el.nextSibling;
      if (!gone.length || el.matches?.(".msg.user")) gone.push({ records: [], raw: false });
      const kept = this.recordsOf.get(el);
      const records = typeof kept === "function" ? kept() : kept;
      gone[gone.length - 1].records.push(...(Array.isArray(records) ? records : [{ role: "node", el }]));
      el.remove();
      el = next;
    }
    this.turns.push(...gone);
    this.showLine();
    this.log.scrollTop = this.log.scrollHeight - fromEnd;
    return true;
  }

  // The batch of turns just above what is drawn, drawn again where they stood; the view keeps
  // its place.
  drawBack(n = batchTurns) {
    if (!this.turns.length) return;
    const fragment = this.draw(this.turns.splice(-n));
    const fromEnd = this.log.scrollHeight - this.log.scrollTop;
    this.line.after(fragment);
    this.log.scrollTop = this.log.scrollHeight - fromEnd;
    this.showLine();
  }

  // Scrolled up to the line: batches until the view holds drawn turns above it again. A log
  // that follows its end shows the line only before it is laid out (a page shown anew).
  drawNear() {
    if (this.atEnd()) return;
    const top = () => this.log.getBoundingClientRect().top - drawAheadPx;
    while (this.turns.length && this.line.isConnected && this.line.getBoundingClientRect().bottom > top()) this.drawBack();
  }

  showLine() {
    if (!this.turns.length) {
      this.line.remove();
      return;
    }
    this.line.textContent = t("earlierTurns", this.turns.length);
    if (this.line.parentNode !== this.log || this.log.firstChild !== this.line) this.log.prepend(this.line);
  }

  // A selection that reaches the line copies what it stands for too: everything is drawn, and
  // the selection is copied from the log's beginning.
  copyWhole(ev) {
    const selection = window.getSelection();
    if (!this.turns.length || !selection?.rangeCount || !selection.containsNode(this.line, true)) return;
    const range = selection.getRangeAt(0);
    // A selection from above the log (the whole page) keeps its beginning.
    const fromLog = this.log.contains(range.startContainer);
    this.drawBack(this.turns.length);
    if (fromLog) range.setStartBefore(this.log.firstChild);
    selection.removeAllRanges();
    selection.addRange(range);
    const holder = h("div", {});
    holder.append(range.cloneContents());
    ev.clipboardData.setData("text/plain", selection.toString());
    ev.clipboardData.setData("text/html", holder.innerHTML);
    ev.preventDefault();
  }
}
