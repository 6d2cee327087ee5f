// The composer's microphone: a click records through the window's media capture (the window
// grants the microphone to its own page only), a second click stops, and the recording goes to
// the speech route of the tab's own conversation child with the program's request token
// (VuskASRRequestToken, TranscribeRecordingForTab); the transcript is put into the composer where
// the cursor is. While the engine is not installed the control offers its installation
// (AsrEngineInstalled, InstallAsrEngine) and shows the install's and the warm-up's progress.
import * as api from "./api.js";
import { clear, h } from "./dom.js";
import { t } from "./labels.js";

// The recording is 16-bit mono PCM at 16 kHz (what the engine hears at), taken through Web
// Audio: the web view's MediaRecorder gives no data on Debian's GStreamer. A minute is long enough
// for a paragraph and stays under what the program takes (2 MiB).
const wavRate = 16000;
const maxRecordingMs = 60000;
// A shorter recording is a click, not speech.
const minRecordingMs = 400;

// The captured blocks of float samples at `rate`, averaged down to 16 kHz, as a WAV file.
export function wavOf(blocks, rate) {
  const total = blocks.reduce((n, b) => n + b.length, 0);
  const all = new Float32Array(total);
  let at = 0;
  for (const b of blocks) {
    all.set(b, at);
    at += b.length;
  }
  const step = rate / wavRate;
  const count = Math.floor(total / step);
  const view = new DataView(new ArrayBuffer(44 + count * 2));
  const text = (offset, s) => [...s].forEach((c, i) => view.setUint8(offset + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + count * 2, true);
  text(8, "WAVEfmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, wavRate, true);
  view.setUint32(28, wavRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, count * 2, true);
  for (let i = 0; i < count; i++) {
    const from = Math.floor(i * step), to = Math.max(from + 1, Math.floor((i + 1) * step));
    let sum = 0;
    for (let j = from; j < to; j++) sum += all[j];
    const x = Math.max(-1, Math.min(1, sum / (to - from)));
    view.setInt16(44 + i * 2, x < 0 ? x * 0x8000 : x * 0x7fff, true);
  }
  return new Blob([view.buffer], { type: "audio/wav" });
}

function base64Of(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
    reader.onerror = () => reject(new Error(t("speechReadFailed")));
    reader.readAsDataURL(blob);
  });
}

export class SpeechInput {
  // `input`: the composer's text box; `tabId()`: the shown tab's id.
  constructor(input, tabId) {
    this.input = input;
    this.tabId = tabId;
    this.recorder = null;
    this.busy = false;
    this.button = h("button", { type: "button", class: "speech-button", title: t("speechStart"), "aria-label": t("speechStart"),
      onclick: () => this.toggle() }, t("speechButton"));
    this.status = h("div", { class: "speech-status", role: "status", hidden: true });
    this.el = h("span", { class: "speech-input" }, this.button);
    api.on("asr-engine:install", (ev) => this.progress(ev, "install"));
    api.on("asr:warmup", (ev) => this.progress(ev, "warmup"));
  }

  say(text, actions = []) {
    this.status.hidden = !text;
    clear(this.status).append(h("span", {}, text), ...actions);
  }

  // The install's and the warm-up's events; shown while the lawyer is meeting the control.
  progress(ev, kind) {
    if (!ev || typeof ev !== "object" || this.status.hidden) return;
    const message = typeof ev.message === "string" ? ev.message : "";
    if (kind === "install") {
      const percent = Number.isFinite(ev.percent) && ev.state === "downloading" ? ` ${ev.percent}%` : "";
      if (ev.state === "error") return this.say(message || t("speechInstallFailed"), [this.installButton(t("speechInstallRetry"))]);
      return this.say((message || t("speechInstalling")) + percent);
    }
    if (ev.state === "done") return this.say(message || t("speechReady"));
    this.say(message || t("speechWarming"));
  }

  installButton(label) {
    return h("button", { class: "link", onclick: () => this.install() }, label);
  }

  async install() {
    this.say(t("speechInstalling"));
    try {
      await api.call("InstallAsrEngine");
    } catch (err) {
      this.say(err.message, [this.installButton(t("speechInstallRetry"))]);
    }
  }

  async toggle() {
    if (this.recorder) return this.stop();
    if (this.busy) return;
    this.busy = true;
    try {
      if ((await api.call("AsrEngineInstalled")) !== true) {
        // An installation that names no engine source can only fail an install: none is offered.
        if ((await api.call("AsrEngineInstallable")) !== true) return void this.say(t("speechNoEngine"));
        this.say(t("speechNotInstalled"), [this.installButton(t("speechInstall"))]);
        return;
      }
      await this.start();
    } catch (err) {
      this.say(err.message);
    } finally {
      this.busy = false;
    }
  }

  async start() {
    const Context = window.AudioContext || window.webkitAudioContext;
    if (typeof Context !== "function" || !navigator.mediaDevices?.getUserMedia) throw new Error(t("speechUnsupported"));
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    } catch (err) {
      throw new Error(err?.name === "NotAllowedError" ? t("speechDenied") : t("speechNoMicrophone"));
    }
    const context = new Context();
    const source = context.createMediaStreamSource(stream);
    // Its output stays silent: nothing of the microphone is played back.
    const node = context.createScriptProcessor(4096, 1, 1);
    const blocks = [];
    node.onaudioprocess = (ev) => blocks.push(new Float32Array(ev.inputBuffer.getChannelData(0)));
    source.connect(node);
    node.connect(context.destination);
    const started = Date.now();
    this.recorder = { stream, context, source, node, blocks, started, tabId: this.tabId() };
    this.setRecording(true);
    const tick = () => this.say(t("speechRecording", Math.round((Date.now() - started) / 1000)));
    tick();
    this.clock = setInterval(tick, 1000);
    this.limit = setTimeout(() => this.stop(), maxRecordingMs);
  }

  // Ends the recording: the microphone is released at once; `keep` sends what was heard.
  finish(keep) {
    const r = this.recorder;
    if (!r) return;
    this.recorder = null;
    clearTimeout(this.limit);
    clearInterval(this.clock);
    r.node.onaudioprocess = null;
    r.source.disconnect();
    r.node.disconnect();
    for (const track of r.stream.getTracks()) track.stop();
    r.context.close().catch(() => {});
    this.setRecording(false);
    if (!keep) return this.say("");
    if (Date.now() - r.started < minRecordingMs) return this.say(t("speechTooShort"));
    this.transcribe(r.tabId, wavOf(r.blocks, r.context.sampleRate));
  }

  stop() {
    this.finish(true);
  }

  // A tab switch or a closed composer ends a recording without sending it.
  cancel() {
    this.finish(false);
  }

  setRecording(on) {
    this.button.classList.toggle("recording", on);
    const label = on ? t("speechStop") : t("speechStart");
    this.button.title = label;
    this.button.setAttribute("aria-label", label);
    this.button.textContent = on ? t("speechStopButton") : t("speechButton");
  }

  async transcribe(tabId, blob) {
    this.say(t("speechTranscribing"));
    this.button.disabled = true;
    try {
      const [token, audio] = await Promise.all([api.call("VuskASRRequestToken"), base64Of(blob)]);
      const heard = await api.call("TranscribeRecordingForTab", tabId, String(token ?? ""), blob.type, audio);
      const text = typeof heard?.text === "string" ? heard.text.trim() : "";
      if (!text) return this.say(t("speechNothingHeard"));
      if (tabId !== this.tabId()) return this.say("");
      this.insert(text);
      this.say("");
    } catch (err) {
      this.say(err.message);
    } finally {
      this.button.disabled = false;
    }
  }

  // At the cursor, as typing would put it; the lawyer reads it before she sends it.
  insert(text) {
    const el = this.input;
    const start = el.selectionStart ?? el.value.length, end = el.selectionEnd ?? el.value.length;
    el.value = el.value.slice(0, start) + text + el.value.slice(end);
    el.selectionStart = el.selectionEnd = start + text.length;
    el.dispatchEvent(new Event("input"));
    el.focus();
  }
}
