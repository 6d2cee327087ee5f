// The composer's microphone: a click records through the window's media capture (the window
// grants the microphone to its own page only), a second click stops, and the recording goes to
// the speech route of the tab's own conversation child with the program's request token
// (VuskASRRequestToken, TranscribeRecordingForTab); the transcript is put into the composer where
// the cursor is. While the engine is not installed the control offers its installation
// (AsrEngineInstalled, InstallAsrEngine) and shows the install's and the warm-up's progress.
import * as api from "./api.js";
import { clear, h } from "./dom.js";
import { t } from "./labels.js";

// Long enough for a paragraph; the program refuses recordings much larger than this makes.
const maxRecordingMs = 120000;
// A shorter recording is a click, not speech.
const minRecordingMs = 400;
const recorderTypes = ["audio/webm;codecs=opus", "audio/webm", "audio/ogg;codecs=opus", "audio/ogg", "audio/mp4"];

function recorderType() {
  if (typeof MediaRecorder !== "function") return "";
  return recorderTypes.find((type) => MediaRecorder.isTypeSupported?.(type)) ?? "";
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
    const type = recorderType();
    if (!type || !navigator.mediaDevices?.getUserMedia) throw new Error(t("speechUnsupported"));
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    } catch (err) {
      throw new Error(err?.name === "NotAllowedError" ? t("speechDenied") : t("speechNoMicrophone"));
    }
    const chunks = [];
    const recorder = new MediaRecorder(stream, { mimeType: type });
    const tabId = this.tabId();
    const started = Date.now();
    recorder.ondataavailable = (ev) => ev.data?.size && chunks.push(ev.data);
    recorder.onstop = () => {
      for (const track of stream.getTracks()) track.stop();
      clearTimeout(this.limit);
      clearInterval(this.clock);
      this.recorder = null;
      this.setRecording(false);
      if (Date.now() - started < minRecordingMs) return this.say(t("speechTooShort"));
      this.transcribe(tabId, new Blob(chunks, { type: recorder.mimeType || type }));
    };
    this.recorder = recorder;
    recorder.start(1000);
    this.setRecording(true);
    const tick = () => this.say(t("speechRecording", Math.round((Date.now() - started) / 1000)));
    tick();
    this.clock = setInterval(tick, 1000);
    this.limit = setTimeout(() => this.stop(), maxRecordingMs);
  }

  stop() {
    if (this.recorder && this.recorder.state !== "inactive") this.recorder.stop();
  }

  // A tab switch or a closed composer ends a recording without sending it.
  cancel() {
    if (!this.recorder) return;
    this.recorder.onstop = null;
    this.recorder.stream?.getTracks().forEach((track) => track.stop());
    this.stop();
    clearTimeout(this.limit);
    clearInterval(this.clock);
    this.recorder = null;
    this.setRecording(false);
    this.say("");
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
