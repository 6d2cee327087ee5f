// The bot connections: whether the bot runtime runs, the stored connections (diagnose, send a
// test message, clear the stored secret), and a new connection by QR code: the program gives a
// picture or a text to encode; the page asks for the outcome every few seconds until the code
// expires, the lawyer cancels or the settings page closes.
import qrcode from "qrcode-generator";
import { append, clear, h, plain } from "./dom.js";
import { labelOf, programReason, t } from "./labels.js";
import { showError, showInfo } from "./notices.js";
import { Area, confirmButton, name, row } from "./settings_area.js";

const words = [
  ["bot secret env name is empty", "botsSecretNameMissing"],
];

const maxQRText = 2000;  // longer than a QR code can hold at a readable size

// The QR code as an image: a picture the program made is shown, a text is encoded here.
export function qrImage(code) {
  const text = String(code ?? "");
  if (/^data:image\/(png|gif|jpeg|svg\+xml);base64,[A-Za-z0-9+/=]+$/.test(text)) return h("img", { class: "bot-qr", src: text, alt: t("botsQR") });
  if (!text || text.length > maxQRText) return null;
  try {
    const qr = qrcode(0, "M");
    qr.addData(text);
    qr.make();
    return h("img", { class: "bot-qr", src: qr.createDataURL(5, 4), alt: t("botsQR") });
  } catch {
    return null;
  }
}

export class BotConnectionsArea extends Area {
  constructor() {
    super(t("sectionBotConnections"), "bot-connections", words);
    this.status = null;
    this.connections = null;
    this.install = null;  // {id, provider, domain, url, userCode, message, state, deadline}
    this.pollTimer = 0;
    this.results = new Map();  // connection id -> the last diagnosis shown
  }

  async load() {
    if (!this.connections) this.loading();
    const [status, settings] = await Promise.all([this.read("BotRuntimeStatus"), this.read("Settings")]);
    if (settings.error) return this.failed(t("botsReadFailed"), settings.error);
    this.status = status.value || null;
    this.connections = Array.isArray(settings.value?.bot?.connections) ? settings.value.bot.connections : [];
    this.draw();
  }

  close() {
    this.stopPolling();
    this.install = null;
  }

  draw() {
    const st = this.status;
    const line = st
      ? h("p", { class: `bot-runtime state-${plain(st.status)}` }, labelOf("botRuntime", st.status, t("botRuntime_unknown")),
        st.running ? ` · ${t("botsRunningCount", Number(st.connections) || 0)}` : "",
        st.status === "error" || st.status === "degraded" ? ` · ${programReason(st.message)}` : "")
      : h("p", { class: "muted" }, t("botRuntime_unknown"));
    clear(this.body).append(line,
      this.connections.length ? h("ul", { class: "plain bot-list" }, this.connections.map((c) => this.connection(c)))
        : h("p", { class: "muted" }, t("botsEmpty")),
      this.installBox());
  }

  connection(c) {
    const id = String(c.id ?? "");
    const target = h("input", { name: "botTestTarget", placeholder: t("botsTestTarget"), autocomplete: "off",
      "aria-label": t("botsTestTarget"), onkeydown: (ev) => ev.key === "Enter" && this.test(id, target.value) });
    const cred = c.credential || {};
    const secretName = cred.appSecretEnv || cred.tokenEnv || "";
    const result = this.results.get(id);
    return h("li", { class: "bot-row", "data-connection": plain(id), "data-key": `bot:${plain(id)}` },
      h("div", { class: "tool-head" }, name(c.label || id),
        h("span", { class: "muted" }, [labelOf("botProvider", c.domain || c.provider, plain(c.provider)),
          c.enabled ? labelOf("botState", c.status, plain(c.status)) : t("botsDisabled"),
          cred.secretSet ? t("botsSecretSet") : t("botsSecretMissing")].join(" · "))),
      c.lastError ? h("div", { class: "area-error" }, programReason(c.lastError)) : null,
      row(h("button", { onclick: () => this.diagnose(id) }, t("botsDiagnose")), target,
        h("button", { onclick: () => this.test(id, target.value) }, t("botsTest")),
        secretName && cred.secretSet
          ? confirmButton(t("botsClearSecret"), t("botsClearSecretConfirm"), () => this.change("ClearBotSecret", secretName)) : null),
      result ? h("div", { class: `bot-result state-${plain(result.status)}`, role: "status" }, programReason(result.message) || labelOf("botCode", result.code, t("botCode_unknown"))) : null);
  }

  async diagnose(id) {
    const d = await this.call("DiagnoseBotConnection", id);
    if (!d) return;
    this.results.set(id, d);
    this.draw();
  }

  async test(id, target) {
    const d = await this.call("TestBotConnection", id, String(target).trim());
    if (!d) return;
    this.results.set(id, d);
    this.draw();
  }

  // ---- a new connection ----

  installBox() {
    const start = (provider, domain, label) => h("button", { onclick: () => this.start(provider, domain) }, label);
    const box = h("div", { class: "bot-install" }, h("h4", {}, t("botsAdd")),
      row(start("feishu", "feishu", t("feishu")), start("feishu", "lark", "Lark"), start("weixin", "weixin", t("weixin"))));
    const i = this.install;
    if (!i) return box;
    const qr = i.state === "waiting" ? qrImage(i.url) : null;
    append(box, [h("div", { class: "bot-install-state", role: "status" },
      i.state === "starting" ? t("botsStarting") : plain(i.message || t("botsWaiting"))),
    i.userCode ? h("div", { class: "muted" }, t("botsUserCode", plain(i.userCode))) : null,
    qr || (i.state === "waiting" ? h("p", { class: "area-error" }, t("botsQRMissing")) : null),
    i.state === "waiting" && /^https:\/\//.test(String(i.url)) ? h("div", { class: "muted area-line", title: plain(i.url) }, plain(i.url)) : null,
    i.state === "waiting" || i.state === "starting"
      ? row(h("button", { onclick: () => this.cancel() }, t("cancel"))) : null]);
    return box;
  }

  async start(provider, domain) {
    this.stopPolling();
    const mine = { provider, domain, state: "starting" };
    this.install = mine;
    this.draw();
    const got = await this.call("StartBotConnectionInstall", provider, domain);
    if (this.install !== mine) return;  // cancelled or started again meanwhile
    if (!got || !got.ok) {
      this.install = null;
      if (got) showError(programReason(got.message) || t("botsStartFailed"));
      this.draw();
      return;
    }
    const interval = Math.min(Math.max(Number(got.interval) || 5, 1), 60);
    const lifetime = Math.min(Math.max(Number(got.expireIn) || 300, 1), 1800);
    Object.assign(mine, { id: got.installId, url: got.url, userCode: got.userCode, message: got.message, state: "waiting",
                          interval: interval * 1000, deadline: Date.now() + lifetime * 1000 });
    this.draw();
    this.schedule(mine);
  }

  schedule(mine) {
    this.pollTimer = setTimeout(() => this.poll(mine), mine.interval);
  }

  stopPolling() {
    clearTimeout(this.pollTimer);
    this.pollTimer = 0;
  }

  cancel() {
    this.stopPolling();
    this.install = null;
    this.draw();
  }

  async poll(mine) {
    // The settings page closed, or another install took this one's place: no more asking.
    if (this.install !== mine || !this.el.isConnected) return;
    if (Date.now() > mine.deadline) return this.ended(mine, t("botsExpired"));
    const got = await this.call("PollBotConnectionInstall", mine.id);
    if (this.install !== mine || !this.el.isConnected) return;
    if (!got) return this.ended(mine, "");
    if (got.done) {
      this.install = null;
      showInfo(programReason(got.message) || t("botsConnected"));
      await this.load();
      return;
    }
    if (got.error) return this.ended(mine, got.status === "expired" ? t("botsExpired") : programReason(got.error));
    if (got.message) mine.message = got.message;
    this.draw();
    this.schedule(mine);
  }

  ended(mine, message) {
    if (this.install !== mine) return;
    this.install = null;
    if (message) showError(message);
    this.draw();
  }
}
