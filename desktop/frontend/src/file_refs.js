// "@" completion in the composer: while the word before the cursor starts with "@", the active
// folder's files that match it (SearchFileRefs, at most 20) are offered; ↑/↓ choose, Enter or
// Tab puts "@path " in place of the word, Escape closes the list.
import * as api from "./api.js";
import { clear, h, plain } from "./dom.js";
import { showError } from "./notices.js";

// Typing waits this long before the folder is searched, so a word costs one search.
const searchDelayMs = 150;

// The "@word" that ends at `caret`, or null.
export function refAt(text, caret) {
  const m = /(^|\s)@([^\s@]*)$/.exec(text.slice(0, caret));
  return m ? { start: caret - m[2].length - 1, word: m[2] } : null;
}

export class FileRefMenu {
  constructor(input) {
    this.input = input;
    this.items = [];
    this.index = 0;
    this.timer = 0;
    this.asked = 0;
    this.el = h("div", { class: "slash-menu ref-menu", hidden: true, role: "listbox" });
    input.addEventListener("input", () => this.schedule());
    input.addEventListener("blur", () => setTimeout(() => this.hide(), 150));
  }

  hide() {
    clearTimeout(this.timer);
    this.asked++;
    this.items = [];
    this.el.hidden = true;
  }

  schedule() {
    clearTimeout(this.timer);
    const at = refAt(this.input.value, this.input.selectionStart ?? this.input.value.length);
    if (!at) return this.hide();
    this.timer = setTimeout(() => this.search(at), searchDelayMs);
  }

  async search(at) {
    const asked = ++this.asked;
    let found;
    try {
      found = await api.call("SearchFileRefs", at.word);
    } catch (err) {
      if (asked === this.asked) {
        this.hide();
        showError(err);
      }
      return;
    }
    if (asked !== this.asked) return;  // the word changed meanwhile
    this.at = at;
    this.items = Array.isArray(found) ? found.filter((e) => e && typeof e.name === "string" && e.name) : [];
    this.index = 0;
    this.render();
  }

  render() {
    clear(this.el);
    this.items.forEach((e, i) => {
      const name = plain(e.name);
      this.el.append(h("button", { class: i === this.index ? "slash-item active" : "slash-item", role: "option",
        "aria-selected": String(i === this.index), title: name, tabindex: "-1",
        onmousedown: (ev) => ev.preventDefault(), onclick: () => this.choose(e) },
      h("span", { class: "slash-name" }, e.isDir ? "▸" : "·"), h("span", { class: "ref-path" }, name)));
    });
    this.el.hidden = this.items.length === 0;
  }

  // The composer's keys while the list is open; true when the key was the list's.
  key(ev) {
    if (this.el.hidden || this.items.length === 0 || ev.isComposing) return false;
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      const step = ev.key === "ArrowDown" ? 1 : -1;
      this.index = (this.index + step + this.items.length) % this.items.length;
      this.render();
    } else if (ev.key === "Enter" || ev.key === "Tab") {
      this.choose(this.items[this.index]);
    } else if (ev.key === "Escape") {
      this.hide();
    } else {
      return false;
    }
    ev.preventDefault();
    return true;
  }

  choose(entry) {
    const at = this.at;
    if (!at || !entry) return this.hide();
    const value = this.input.value;
    const end = at.start + 1 + at.word.length;
    const ref = `@${entry.name}`;
    this.input.value = `${value.slice(0, at.start)}${ref} ${value.slice(end)}`;
    const caret = at.start + ref.length + 1;
    this.input.setSelectionRange(caret, caret);
    this.hide();
    this.input.focus();
  }
}
