// The tool servers of the active conversation: each server's state and tools, switched on or off
// for the conversation, its start tier, reconnect, clearing its stored sign-in, edit and removal
// (asked twice), and a form to add one. The program masks secrets in what it shows; a masked
// value is never sent back, since it would replace the stored secret.
import { clear, h, plain } from "./dom.js";
import { labelOf, programMessage, t } from "./labels.js";
import { showError } from "./notices.js";
import { Area, confirmButton, name, row } from "./settings_area.js";

const mask = "********";

const words = [
  ["no active session", "toolsNoSession"],
  ["renaming MCP servers is not supported", "toolsNoRename"],
  ["no configured MCP server named ", "toolsUnknown"],
  ["no MCP server named ", "toolsUnknown"],
];

// "KEY=value" lines as an object; blank lines dropped.
function pairs(text) {
  const out = {};
  for (const line of String(text).split("\n")) {
    const s = line.trim();
    if (!s) continue;
    const eq = s.indexOf("=");
    if (eq <= 0) return null;
    out[s.slice(0, eq).trim()] = s.slice(eq + 1).trim();
  }
  return out;
}

function lines(text) {
  return String(text).split("\n").map((s) => s.trim()).filter(Boolean);
}

export class ToolServersArea extends Area {
  constructor() {
    super(t("sectionTools"), "tool-servers", words);
    this.servers = [];
    this.editing = "";  // the server whose form is open; "" none, "\n" the new one
  }

  async load() {
    if (!this.servers.length) this.loading();
    const got = await this.read("MCPServers");
    if (got.error) return this.failed(t("toolsReadFailed"), got.error);
    this.servers = Array.isArray(got.value) ? got.value : [];
    this.draw();
  }

  draw() {
    const list = this.servers.length
      ? h("ul", { class: "plain tool-list" }, this.servers.map((s) => this.server(s)))
      : h("p", { class: "muted" }, t("toolsEmpty"));
    clear(this.body).append(list,
      this.editing === "\n" ? this.form(null) : row(h("button", { onclick: () => this.edit("\n") }, t("toolsAdd"))));
  }

  edit(which) {
    this.editing = which;
    this.draw();
    this.body.querySelector(".tool-form input")?.focus();
  }

  server(s) {
    const n = plain(s.name);
    const on = s.status !== "disabled";
    const toggle = h("input", { type: "checkbox", name: "toolEnabled", checked: on, "aria-label": t("toolsEnabledFor", n),
      onchange: () => this.change("SetMCPServerEnabled", s.name, toggle.checked) });
    const parts = [labelOf("toolStatus", s.status, plain(s.status)), labelOf("toolTransport", s.transport, plain(s.transport))];
    if (s.status === "connected") parts.push(t("toolsCount", Number(s.tools) || 0));
    const actions = [
      h("button", { onclick: () => this.change("ReconnectMCPServer", s.name) }, t("toolsReconnect")),
    ];
    if (s.configured) {
      actions.unshift(h("label", { class: "radio" }, t("toolsTier"),
        h("select", { name: "toolTier", "aria-label": t("toolsTierFor", n),
          onchange: (e) => this.change("SetMCPServerTier", s.name, e.target.value) },
        // A server that does not start by itself shows so; choosing a tier makes it start by itself.
        [...(s.autoStart === false ? [""] : []), "background", "eager"].map((tier) =>
          h("option", { value: tier, selected: s.autoStart === false ? tier === "" : s.tier === tier, disabled: tier === "" },
            t(`toolsTier_${tier || "manual"}`))))));
      actions.push(h("button", { onclick: () => this.edit(s.name) }, t("toolsEdit")));
    }
    if (s.authConfigured) {
      actions.push(confirmButton(t("toolsClearAuth"), t("toolsClearAuthConfirm"),
        () => this.change("ClearMCPServerAuthentication", s.name)));
    }
    actions.push(confirmButton(t("remove"), t("toolsRemoveConfirm"), () => this.remove(s.name)));
    const where = s.url || [s.command, ...(s.args || [])].filter(Boolean).join(" ");
    return h("li", { class: "tool-row", "data-server": n, "data-key": `server:${n}` },
      h("div", { class: "tool-head" }, h("label", { class: "radio" }, toggle, name(s.name, "area-name tool-name")),
        h("span", { class: `tool-state state-${plain(s.status)}` }, parts.filter(Boolean).join(" · "))),
      where ? h("div", { class: "muted area-line", title: plain(where) }, plain(where)) : null,
      s.error ? h("div", { class: "area-error" }, t("toolsError", programMessage(s.error))) : null,
      s.authStatus === "required" ? h("div", { class: "muted" }, t("toolsAuthRequired")) : null,
      Array.isArray(s.toolList) && s.toolList.length
        ? h("details", { class: "tool-tools" }, h("summary", {}, t("toolsList")),
          h("ul", { class: "plain" }, s.toolList.map((tool) => h("li", {}, name(tool.name),
            tool.description ? h("span", { class: "muted area-line" }, ` ${plain(tool.description)}`) : null))))
        : null,
      row(...actions),
      this.editing === s.name ? this.form(s) : null);
  }

  async remove(serverName) {
    if (this.editing === serverName) this.editing = "";
    await this.change("RemoveMCPServer", serverName);
  }

  // The form for a new server (`s` null) or for a stored one: its masked values must be typed again.
  form(s) {
    const field = (label, control) => h("label", { class: "field" }, h("span", { class: "field-label" }, label), control);
    const serverName = h("input", { name: "toolName", value: s ? plain(s.name) : "", disabled: !!s, autocomplete: "off" });
    const transport = h("select", { name: "toolTransport" }, [["stdio", t("toolsStdio")], ["http", "HTTP"], ["sse", "SSE"]]
      .map(([v, label]) => h("option", { value: v, selected: (s?.transport || "stdio") === v }, label)));
    const command = h("input", { name: "toolCommand", value: s?.command ?? "", autocomplete: "off" });
    const args = h("textarea", { name: "toolArgs", rows: 2, placeholder: t("onePerLine") }, (s?.args || []).join("\n"));
    const url = h("input", { name: "toolUrl", value: s?.url ?? "", autocomplete: "off" });
    const env = h("textarea", { name: "toolEnv", rows: 2, placeholder: t("toolsPairs") });
    const headers = h("textarea", { name: "toolHeaders", rows: 2, placeholder: t("toolsPairs") });
    const kept = (keys) => (keys && keys.length ? h("div", { class: "muted area-line" }, t("toolsKeptKeys", keys.map(plain).join("、"))) : null);
    const submit = async (ev) => {
      ev.preventDefault();
      const input = { name: s ? s.name : serverName.value.trim(), transport: transport.value, command: command.value.trim(),
                      args: lines(args.value), url: url.value.trim() };
      if (!input.name) return showError(t("toolsNameMissing"));
      if (!s && this.servers.some((x) => x.name === input.name)) return showError(t("toolsNameTaken"));
      if (input.transport === "stdio" ? !input.command : !input.url) return showError(t("toolsWhereMissing"));
      if ([input.url, ...input.args].some((v) => v.includes(mask))) return showError(t("toolsMasked"));
      for (const [key, box] of [["env", env], ["headers", headers]]) {
        if (!box.value.trim()) continue;  // left out: the stored values are kept
        const parsed = pairs(box.value);
        if (!parsed) return showError(t("toolsPairsInvalid"));
        input[key] = parsed;
      }
      const done = s ? await this.call("UpdateMCPServer", s.name, input) : await this.call("AddMCPServer", input);
      if (done === undefined) {
        // A server that was saved but did not connect is listed with its error; the form stays
        // only when nothing was saved, so that what was typed is not lost.
        const got = s ? null : await this.read("MCPServers");
        if (!got || got.error || !Array.isArray(got.value) || !got.value.some((x) => x.name === input.name)) return;
        this.servers = got.value;
        this.editing = "";
        this.draw();
        return;
      }
      this.editing = "";
      await this.load();
    };
    const form = h("form", { class: "tool-form", onkeydown: (ev) => {
      if (ev.key === "Escape") {
        this.editing = "";
        this.draw();
      }
    } },
    s ? null : field(t("toolsName"), serverName), field(t("toolsTransport"), transport),
    field(t("toolsCommand"), command), field(t("toolsArgs"), args), field(t("toolsUrl"), url),
    field(t("toolsEnv"), env), kept(s?.envKeys), field(t("toolsHeaders"), headers), kept(s?.headerKeys),
    row(h("button", { type: "submit", class: "primary" }, s ? t("save") : t("toolsAdd")),
      h("button", { type: "button", onclick: () => { this.editing = ""; this.draw(); } }, t("cancel"))));
    form.addEventListener("submit", submit);
    return form;
  }
}
