// Updates: the lawyer asks whether a newer version exists; a build that can update itself
// downloads, verifies and installs it, the progress following the program's "updater:progress"
// events; a build that cannot offers its download page instead.
import * as api from "./api.js";
import { clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { renderMarkdown } from "./markdown.js";
import { Area, row } from "./settings_area.js";

const words = [
  ["UPDATE_SOURCE_UNAVAILABLE", "updateSourceUnavailable"],
  ["manifest has no valid version", "updateNoVersion"],
  ["update: this build has no update signing key", "updateNoKey"],
  ["update: sha256 mismatch", "updateDamaged"],
  ["update: signature", "updateDamaged"],
  ["no update artifact for ", "updateNoArtifact"],
];

// The program's reasons a build updates only by hand, and its check's problems.
const reasons = {
  "automatic updates are not enabled for this build": "updateManualBuild",
  "this build has no update signing key; cannot verify updates": "updateNoKey",
  UPDATE_SOURCE_UNAVAILABLE: "updateSourceUnavailable",
  "manifest has no valid version": "updateNoVersion",
};

function reason(text) {
  const s = String(text ?? "");
  if (s in reasons) return t(reasons[s]);
  // The managed deployment's text is Chinese after its code.
  const coded = /^[A-Z_]+: ([\s\S]+)$/.exec(s);
  return coded ? coded[1] : s ? t("updateFailedPlain") : "";
}

function size(bytes) {
  const n = Number(bytes) || 0;
  return n >= 1048576 ? `${(n / 1048576).toFixed(1)} MB` : `${Math.ceil(n / 1024)} KB`;
}

export class UpdatesArea extends Area {
  constructor() {
    super(t("sectionUpdates"), "updates", words);
    this.info = null;
    this.busy = "";  // "check", "download", "install"
    this.progress = null;
    api.on("updater:progress", (p) => this.progressed(p));
  }

  async load() {
    this.draw();
  }

  progressed(p) {
    if (!p || typeof p !== "object") return;
    this.progress = { phase: String(p.phase ?? ""), received: Number(p.received) || 0, total: Number(p.total) || 0 };
    if (this.progress.phase === "downloaded" && this.info) this.info.downloaded = true;
    if (this.el.isConnected) this.draw();
  }

  async run(what, method) {
    this.busy = what;
    this.progress = null;
    this.draw();
    const done = await this.call(method);
    this.busy = "";
    if (what === "check" && done) this.info = done;
    this.draw();
    return done;
  }

  draw() {
    const i = this.info;
    const parts = [];
    if (this.busy === "check") {
      parts.push(h("p", { class: "muted" }, t("updateChecking")));
    } else if (!i) {
      parts.push(h("p", { class: "muted" }, t("updateNotChecked")));
    } else {
      const managed = /^UPDATE_MANAGED/.test(String(i.err ?? ""));
      parts.push(h("p", { class: "update-state" }, managed ? reason(i.err)
        : i.available ? t("updateAvailable", plain(i.latest), plain(i.current))
        : i.err ? t("updateCheckFailed", reason(i.err)) : t("updateLatest", plain(i.current))));
      if (i.available && i.notes) {
        const notes = h("div", { class: "md update-notes" });
        renderMarkdown(notes, String(i.notes));
        parts.push(notes);
      }
      if (i.manualOnly && i.manualReason && i.manualReason !== i.err) parts.push(h("p", { class: "muted" }, reason(i.manualReason)));
    }
    const p = this.progress;
    if (p && p.phase) {
      const share = p.total > 0 ? Math.min(100, Math.floor((p.received * 100) / p.total)) : 0;
      parts.push(h("div", { class: "update-progress", role: "status" },
        labelOf("updatePhase", p.phase, t("updatePhase_downloading")),
        p.phase === "downloading" && p.total > 0 ? ` ${share}%（${size(p.received)} / ${size(p.total)}）` : "",
        p.phase === "downloading" ? h("progress", { max: 100, value: share }) : null));
    }
    const idle = !this.busy;
    const actions = [h("button", { disabled: !idle, onclick: () => this.run("check", "CheckUpdate") }, t("updateCheck"))];
    if (i && i.available && i.canSelfUpdate && !i.manualOnly) {
      if (!i.downloaded) {
        actions.push(h("button", { class: "primary", disabled: !idle, onclick: () => this.run("download", "DownloadUpdate") },
          i.assetSize ? t("updateDownloadSized", size(i.assetSize)) : t("updateDownload")));
      } else {
        actions.push(h("button", { class: "primary", disabled: !idle, onclick: () => this.run("install", "InstallUpdate") }, t("updateInstall")));
      }
    }
    // Where the build cannot update itself, or the check did not get through, the page to download from.
    if (i && (i.manualOnly || !i.canSelfUpdate || i.err) && !/^UPDATE_MANAGED/.test(String(i.err ?? ""))) {
      actions.push(h("button", { disabled: !idle, onclick: () => this.call("OpenDownloadPage") }, t("updateOpenPage")));
    }
    clear(this.body).append(...parts, row(...actions));
  }
}
