// Earlier prompts in the composer (ScanPromptHistory): the Up arrow in an empty composer brings
// back the newest prompt; while an earlier prompt is shown, Up on its first line steps to older
// ones and Down on its last line to newer ones, past the newest to the empty composer again.
// A draft being typed is never replaced: there the arrows move the caret. Pages are read as the
// lawyer steps back, on the program's tape (its nonce and cursor); a rebuilt tape starts over.
import * as api from "./api.js";
import { showError } from "./notices.js";

export class PromptHistory {
  // `menuOpen`: whether a completion list has the arrow keys now.
  constructor(input, menuOpen = () => false) {
    this.input = input;
    this.reset();
    input.addEventListener("keydown", (ev) => {
      if (ev.isComposing || ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey || ev.defaultPrevented || menuOpen()) return;
      const browsing = this.index >= 0 || this.input.value.trim() === "";
      if (ev.key === "ArrowUp" && browsing && this.onFirstLine()) {
        ev.preventDefault();
        this.older();
      } else if (ev.key === "ArrowDown" && this.index >= 0 && this.onLastLine()) {
        ev.preventDefault();
        this.newer();
      }
    });
    // Typing makes the shown prompt a draft of its own.
    input.addEventListener("input", () => {
      this.index = -1;
      this.draft = "";
    });
  }

  // A new tab, or a prompt sent: the next Up starts from the newest prompt again.
  reset() {
    this.entries = [];
    this.nonce = "";
    this.cursor = "";
    this.hasOlder = true;
    this.index = -1;
    this.draft = "";
    this.loading = null;
  }

  onFirstLine() {
    const { selectionStart: start, selectionEnd: end, value } = this.input;
    return start === end && !value.slice(0, start).includes("\n");
  }

  onLastLine() {
    const { selectionStart: start, selectionEnd: end, value } = this.input;
    return start === end && !value.slice(end).includes("\n");
  }

  async load() {
    const request = JSON.stringify(this.cursor ? { nonce: this.nonce, cursor: this.cursor } : {});
    let page;
    try {
      page = await api.call("ScanPromptHistory", request);
    } catch (err) {
      showError(err);
      this.hasOlder = false;
      return;
    }
    if (!page || typeof page !== "object") {
      this.hasOlder = false;
      return;
    }
    // Another tape: the prompts read so far may be in another order now.
    if (this.nonce && page.nonce !== this.nonce) this.entries = [];
    this.nonce = typeof page.nonce === "string" ? page.nonce : "";
    for (const e of Array.isArray(page.entries) ? page.entries : []) {
      const text = typeof e?.text === "string" ? e.text.trim() : "";
      // A prompt sent twice in a row is stepped over once.
      if (!text || this.entries[this.entries.length - 1] === text) continue;
      this.entries.push(text);
    }
    this.hasOlder = page.hasOlder === true && typeof page.olderCursor === "string" && page.olderCursor !== "";
    this.cursor = this.hasOlder ? page.olderCursor : "";
  }

  async older() {
    if (this.loading) return;
    if (this.index + 1 >= this.entries.length && this.hasOlder) {
      this.loading = this.load();
      await this.loading;
      this.loading = null;
    }
    if (this.index + 1 >= this.entries.length) return;
    if (this.index < 0) this.draft = this.input.value.trim() === "" ? this.input.value : "";
    this.index += 1;
    this.show(this.entries[this.index]);
  }

  newer() {
    if (this.index < 0) return;
    this.index -= 1;
    this.show(this.index < 0 ? this.draft : this.entries[this.index]);
  }

  show(text) {
    this.input.value = text;
    const end = text.length;
    this.input.setSelectionRange(end, end);
  }
}
