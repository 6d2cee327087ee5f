// "/" completion in the composer: the commands the program lists (Commands), read when a line
// starts with "/", shown while the first word is typed.
import * as api from "./api.js";
import { clear, h } from "./dom.js";
import { showError } from "./notices.js";

export class SlashMenu {
  constructor(input) {
    this.input = input;
    this.commands = null;
    this.el = h("div", { class: "slash-menu", hidden: true, role: "listbox" });
    input.addEventListener("input", () => this.update());
  }

  // A new tab may have other skills and commands.
  reset() {
    this.commands = null;
    this.hide();
  }

  hide() {
    this.el.hidden = true;
  }

  async update() {
    const match = /^\/(\S*)$/.exec(this.input.value);
    if (!match) return this.hide();
    if (this.commands === null) {
      this.commands = [];
      try {
        const list = await api.call("Commands");
        this.commands = Array.isArray(list) ? list : [];
      } catch (err) {
        showError(err);
      }
    }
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
  }
}
