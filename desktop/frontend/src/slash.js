// "/" completion in the composer: the commands the program lists (Commands), read when a line
// starts with "/", shown while the first word is typed; then the command's arguments as the
// program completes them (SlashArgs), level by level.
import * as api from "./api.js";
import { clear, h } from "./dom.js";
import { showError } from "./notices.js";

// The index in `text` of the character that starts at UTF-8 byte `offset` (the program counts bytes).
export function indexOfByte(text, offset) {
  if (!Number.isInteger(offset) || offset <= 0) return 0;
  let bytes = 0;
  let index = 0;
  for (const ch of text) {
    if (bytes >= offset) break;
    const code = ch.codePointAt(0);
    bytes += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    index += ch.length;
  }
  return index;
}

export class SlashMenu {
  constructor(input) {
    this.input = input;
    this.commands = null;
    this.generation = 0;
    this.el = h("div", { class: "slash-menu", hidden: true, role: "listbox" });
    input.addEventListener("input", () => this.update());
  }

  // A new tab may have other skills and commands.
  reset() {
    this.commands = null;
    this.hide();
  }

  hide() {
    this.generation += 1;
    this.el.hidden = true;
  }

  async update() {
    const line = this.input.value;
    if (/^\/\S+[ \t]/.test(line) && !line.includes("\n")) return this.args(line);
    const match = /^\/(\S*)$/.exec(line);
    if (!match) return this.hide();
    const generation = ++this.generation;
    if (this.commands === null) {
      this.commands = [];
      try {
        const list = await api.call("Commands");
        this.commands = Array.isArray(list) ? list : [];
      } catch (err) {
        showError(err);
      }
    }
    if (generation !== this.generation) return;
    const word = match[1].toLowerCase();
    const found = this.commands.filter((c) => typeof c.name === "string" && c.name.toLowerCase().startsWith(word)).slice(0, 12);
    clear(this.el);
    for (const c of found) {
      this.el.append(h("button", { class: "slash-item", role: "option", onclick: () => this.choose(c) },
        h("span", { class: "slash-name" }, "/" + c.name), h("span", { class: "muted" }, c.hint || c.description || "")));
    }
    this.el.hidden = found.length === 0;
  }

  choose(command) {
    this.input.value = `/${command.name} `;
    this.hide();
    this.input.focus();
    this.update();
  }

  // A completion is an aid: when the program cannot complete, the line is typed on as it is.
  async args(line) {
    const generation = ++this.generation;
    let result;
    try {
      result = await api.call("SlashArgs", line);
    } catch {
      result = null;
    }
    if (generation !== this.generation || this.input.value !== line) return;
    const items = (Array.isArray(result?.items) ? result.items : [])
      .filter((i) => i && typeof i.insert === "string" && typeof i.label === "string").slice(0, 12);
    const from = indexOfByte(line, result?.from);
    clear(this.el);
    for (const item of items) {
      this.el.append(h("button", { class: "slash-item", role: "option", onclick: () => {
        this.input.value = line.slice(0, from) + item.insert;
        this.hide();
        this.input.focus();
        if (item.descend === true) this.update();
      } }, h("span", { class: "slash-name" }, item.label), h("span", { class: "muted" }, String(item.hint ?? ""))));
    }
    this.el.hidden = items.length === 0;
  }
}
