// The panel beside the conversation: the active tab's folder (ListDir, ReadFile, opening and
// revealing), its changes and git history (WorkspaceChanges, WorkspaceGitHistory,
// WorkspaceGitCommitDetail, GitBranches, GitCheckout after a confirmation), and its context
// figures with the tool servers and skills (ContextPanel, Capabilities). Closed at the start so
// the conversation keeps the whole width; the toggle opens it and Escape inside closes it.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { programMessage, t } from "./labels.js";
import { attempt, showError, showInfo } from "./notices.js";
import { localTime } from "./timeline.js";

// What the program reads of a file at most for its preview (its own cap, shown to the lawyer).
const previewCapBytes = 262144;
// A diff longer than this many lines shows its beginning; the rest stays in git.
const diffLineCap = 4000;
const mediaPrefix = "/__vusk_workspace_media/";
const diffHeader = /^(diff --git |index |new file mode |deleted file mode |old mode |new mode |similarity index |dissimilarity index |rename from |rename to |copy from |copy to |--- |\+\+\+ )/;

export function byteSize(n) {
  const v = Number(n) || 0;
  if (v < 1024) return t("wsBytes", v);
  if (v < 1024 * 1024) return t("wsKiB", (v / 1024).toFixed(v < 10240 ? 1 : 0));
  return t("wsMiB", (v / 1024 / 1024).toFixed(1));
}

const pad = (n) => String(n).padStart(2, "0");
const months = { Jan: 1, Feb: 2, Mar: 3, Apr: 4, May: 5, Jun: 6, Jul: 7, Aug: 8, Sep: 9, Oct: 10, Nov: 11, Dec: 12 };

// Git's own date ("Tue Dec 29 04:25:53 2026 +0000") as the lawyer's local time.
export function gitTime(text) {
  const m = /^\s*\w{3} (\w{3}) (\d{1,2}) (\d{2}):(\d{2}):(\d{2}) (\d{4}) ([+-]\d{2})(\d{2})\s*$/.exec(String(text ?? ""));
  if (!m || !months[m[1]]) return t("timeUnknown");
  return localTime(`${m[6]}-${pad(months[m[1]])}-${pad(m[2])}T${m[3]}:${m[4]}:${m[5]}${m[7]}:${m[8]}`);
}

// Milliseconds since 1970 as local time; nothing for 0.
export function msTime(ms) {
  const v = Number(ms);
  if (!Number.isFinite(v) || v <= 0) return "";
  return localTime(new Date(v).toISOString());
}

// The preview's reason in the lawyer's words.
function previewError(err) {
  const text = String(err);
  if (text === "invalid path") return t("wsPathInvalid");
  if (text === "path is a directory") return t("wsIsFolder");
  if (text === "path is not a regular file") return t("wsNotRegular");
  if (text === "preview unavailable") return t("wsNoPreview");
  // A system error names the step and the file ("open 证据/x: permission denied"): its cause
  // is what the lawyer needs. The lead-in is the preview's own, so the generic one goes.
  const cut = text.lastIndexOf(": ");
  const shown = programMessage(cut >= 0 && !/[\u3400-\u9fff]/.test(text.slice(cut + 2)) ? text.slice(cut + 2) : text);
  const generic = t("programFailed", "");
  return shown.startsWith(generic) ? shown.slice(generic.length) : shown;
}

// Git's answers are English: what they mean, in a few words.
function gitMessage(err) {
  const raw = String(err?.raw ?? err?.message ?? err);
  if (/not a git repository/i.test(raw)) return t("wsNotGit");
  if (/would be overwritten|local changes/i.test(raw)) return t("wsCheckoutDirty");
  if (/is not allowed|branch is empty|did not match|invalid reference/i.test(raw)) return t("wsBranchInvalid");
  if (/git|exit status|signal/i.test(raw) && !/[\u3400-\u9fff]/.test(raw)) return t("wsGitFailed");
  return err instanceof Error ? err.message : programMessage(raw);
}

function notARepository(err) {
  return /not a git repository/i.test(String(err?.raw ?? err?.message ?? err));
}

const gitStatusKeys = { M: "wsGitM", A: "wsGitA", D: "wsGitD", R: "wsGitR", C: "wsGitC", U: "wsGitU", "??": "wsGitNew" };
function gitStatusLabel(code) {
  const c = String(code || "");
  if (gitStatusKeys[c]) return t(gitStatusKeys[c]);
  for (const ch of c) if (gitStatusKeys[ch]) return t(gitStatusKeys[ch]);
  return t("wsGitOther");
}

// The program names the currency by its symbol ("¥", "$") or its code.
const currencies = { CNY: "元", RMB: "元", "¥": "元", "￥": "元", USD: "美元", $: "美元" };
function costText(amount, currency) {
  const code = plain(currency || "").trim().toUpperCase();
  if (!amount && !code) return t("wsCostNone");
  return `${amount.toFixed(4)} ${currencies[code] || code || "元"}`;
}

const serverStates = new Set(["connected", "failed", "initializing", "deferred", "disabled"]);

// The program's and other tools' own folders: not the lawyer's files.
const programFolders = new Set([".vusk", ".git", ".claude", ".agents", ".agent"]);

// A skill as the lawyer reads it: the first clause of what it does ("对案件进行结构化分析"),
// not its folder name; one without a description keeps its name.
function skillTitle(skill) {
  const first = plain(skill.description || "").split(/[：:。；;\n]/)[0].trim();
  if (!first) return plain(skill.name);
  return first.length > 40 ? first.slice(0, 39) + "…" : first;
}

function nameCell(text, cls = "ws-name") {
  const shown = plain(text);
  return h("span", { class: cls, title: shown }, shown);
}

export class WorkspacePanel {
  constructor() {
    this.tab = null;
    this.view = "files";
    this.dir = "";
    this.generation = 0;
    this.body = h("div", { class: "ws-body" });
    this.viewButtons = new Map();
    const views = [["files", t("wsFiles")], ["changes", t("wsChanges")], ["history", t("wsHistory")], ["context", t("wsContext")]];
    const strip = h("div", { class: "ws-views", role: "tablist" }, views.map(([name, label]) => {
      const b = h("button", { role: "tab", class: "ws-view", onclick: () => this.select(name) }, label);
      this.viewButtons.set(name, b);
      return b;
    }));
    this.el = h("aside", { class: "ws-panel", hidden: true, "aria-label": t("wsPanel") },
      h("div", { class: "ws-head" }, strip,
        h("button", { class: "icon", title: t("wsRefresh"), "aria-label": t("wsRefresh"), onclick: () => this.refresh() }, "⟳"),
        h("button", { class: "icon", title: t("wsClose"), "aria-label": t("wsClose"), onclick: () => this.toggle(false) }, "×")),
      this.body);
    this.el.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape" && !ev.defaultPrevented) {
        ev.preventDefault();
        this.toggle(false);
      }
    });
    this.toggleButton = h("button", { class: "ws-toggle", "aria-expanded": "false", "aria-label": t("wsPanel"),
      title: t("wsPanel"), onclick: () => this.toggle() }, t("wsPanelShort"));
    // A finished turn may have written files: the open view reads again.
    api.on("agent:event", (ev) => {
      if (ev && ev.kind === "turn_done" && this.tab && ev.tabId === this.tab.id && !this.el.hidden) this.refresh();
    });
  }

  toggle(open = this.el.hidden) {
    this.el.hidden = !open;
    this.toggleButton.setAttribute("aria-expanded", String(open));
    this.toggleButton.classList.toggle("on", open);
    if (open) {
      this.refresh();
      this.viewButtons.get(this.view)?.focus();
    } else {
      this.toggleButton.focus();
    }
  }

  // The tab shown beside it changed: its folder starts at the top.
  show(tab) {
    const changed = (tab?.id || "") !== (this.tab?.id || "");
    this.tab = tab || null;
    if (changed) this.dir = "";
    if (!this.el.hidden) this.refresh();
  }

  select(view) {
    this.view = view;
    if (view === "files") this.dir = this.dir || "";
    this.refresh();
  }

  refresh() {
    for (const [name, b] of this.viewButtons) {
      b.classList.toggle("active", name === this.view);
      b.setAttribute("aria-selected", String(name === this.view));
    }
    if (!this.tab) {
      clear(this.body).append(h("p", { class: "muted" }, t("wsNoTab")));
      return;
    }
    if (this.view === "files") this.listDir(this.dir);
    else if (this.view === "changes") this.changes();
    else if (this.view === "history") this.history("");
    else this.context();
  }

  // Runs one read of the view: a loading line, then the view's own rendering, or the error.
  async load(read, render, message = (err) => err.message) {
    const generation = ++this.generation;
    clear(this.body).append(h("p", { class: "muted" }, t("wsLoading")));
    let value;
    try {
      value = await read();
    } catch (err) {
      if (generation === this.generation) {
        clear(this.body).append(h("p", { class: "form-error", role: "alert" }, t("wsReadFailed", message(err))));
      }
      return;
    }
    if (generation !== this.generation) return;
    clear(this.body);
    render(value);
  }

  // --- files

  crumbs(dir) {
    const parts = dir ? dir.split("/") : [];
    const row = h("div", { class: "ws-crumbs" },
      h("button", { class: "link", onclick: () => this.listDir("") }, t("wsRoot")));
    parts.forEach((part, i) => {
      const to = parts.slice(0, i + 1).join("/");
      append(row, [" / ", h("button", { class: "link ws-crumb", title: plain(part), onclick: () => this.listDir(to) }, plain(part))]);
    });
    return row;
  }

  listDir(dir) {
    this.dir = dir;
    this.load(() => api.call("ListDir", dir), (entries) => {
      const list = Array.isArray(entries)
        ? entries.filter((e) => e && typeof e.name === "string" && !programFolders.has(e.name)) : [];
      this.body.append(this.crumbs(dir));
      if (list.length === 0) {
        this.body.append(h("p", { class: "muted" }, t("wsFolderEmpty")));
        return;
      }
      this.body.append(h("ul", { class: "plain ws-list" }, list.map((e) => {
        const path = dir ? `${dir}/${e.name}` : e.name;
        return h("li", {}, h("button", { class: "ws-entry", title: plain(e.name),
          onclick: () => (e.isDir ? this.listDir(path) : this.preview(path)) },
        h("span", { class: "ws-icon", "aria-hidden": "true" }, e.isDir ? "▸" : "·"), nameCell(e.name)));
      })));
    });
  }

  preview(path) {
    const back = this.dir;
    this.load(() => api.call("ReadFile", path), (p) => {
      const preview = p && typeof p === "object" ? p : {};
      const name = path.split("/").pop();
      this.body.append(h("div", { class: "ws-file-head" },
        h("button", { class: "link", onclick: () => this.listDir(back) }, t("wsBack")),
        nameCell(name, "ws-file-name")),
      h("div", { class: "ws-actions" },
        h("button", { onclick: () => attempt(() => api.call("OpenWorkspacePath", path)) }, t("wsOpen")),
        h("button", { onclick: () => attempt(() => api.call("RevealWorkspacePath", path)) }, t("wsReveal"))));
      if (preview.err) {
        this.body.append(h("p", { class: "form-error", role: "alert" }, t("wsPreviewFailed", previewError(preview.err))));
        return;
      }
      this.body.append(h("p", { class: "muted ws-size" }, t("wsSize", byteSize(preview.size)),
        preview.truncated ? " " + t("wsTruncated", byteSize(previewCapBytes)) : ""));
      if (preview.kind === "image" && typeof preview.url === "string" && preview.url.startsWith(mediaPrefix)) {
        this.body.append(h("img", { class: "ws-image", src: preview.url, alt: plain(name) }));
      } else if (preview.kind) {
        this.body.append(h("p", { class: "muted" }, t("wsOpenToView")));
      } else if (preview.binary) {
        this.body.append(h("p", { class: "muted" }, t("wsBinary")));
      } else if (!String(preview.body ?? "")) {
        this.body.append(h("p", { class: "muted" }, t("wsFileEmpty")));
      } else {
        this.body.append(h("pre", { class: "ws-text" }, String(preview.body)));
      }
    });
  }

  // --- changes

  changes() {
    const tabId = this.tab.id;
    this.load(() => api.call("WorkspaceChanges", tabId), (v) => {
      const view = v && typeof v === "object" ? v : {};
      const files = Array.isArray(view.files) ? view.files.filter((f) => f && typeof f.path === "string") : [];
      if (view.gitBranch) {
        this.body.append(h("p", { class: "muted ws-branch", title: plain(view.gitBranch) }, t("wsBranchNow"), plain(view.gitBranch)));
      }
      if (!view.gitAvailable && view.gitErr) {
        this.body.append(h("p", { class: "muted" }, notARepository(view.gitErr) ? t("wsNotUnderVersion")
          : t("wsGitUnavailable", gitMessage(view.gitErr))));
      }
      if (files.length === 0) {
        this.body.append(h("p", { class: "muted" }, t("wsNoChanges")));
        return;
      }
      this.body.append(h("ul", { class: "plain ws-list" }, files.map((f) => {
        const sources = Array.isArray(f.sources) ? f.sources : [];
        const turns = Array.isArray(f.turns) ? f.turns.filter((n) => Number.isInteger(n)) : [];
        const when = msTime(f.latestTime);
        return h("li", {}, h("button", { class: "ws-entry", title: plain(f.path),
          onclick: () => (sources.includes("git") ? this.history(f.path) : this.preview(f.path)) },
        f.gitStatus ? h("span", { class: `ws-status s-${String(f.gitStatus).replace(/[^A-Z?]/g, "")}` }, gitStatusLabel(f.gitStatus)) : null,
        nameCell(f.path)),
        f.oldPath ? h("div", { class: "muted ws-sub", title: plain(f.oldPath) }, t("wsRenamedFrom", plain(f.oldPath))) : null,
        sources.includes("session") ? h("div", { class: "muted ws-sub" },
          turns.length ? t("wsSessionTurns", turns.join("、")) : t("wsSessionChanged"), when ? ` · ${when}` : "") : null);
      })));
    });
  }

  // --- history: the branch and the commits (of one file when a path is given)

  history(path) {
    this.view = "history";
    for (const [name, b] of this.viewButtons) b.classList.toggle("active", name === "history");
    const tabId = this.tab.id;
    this.load(async () => {
      const [commits, branches] = await Promise.all([api.call("WorkspaceGitHistory", tabId, path).catch((err) => {
        if (notARepository(err)) return null;
        throw err;
      }), path ? Promise.resolve(null) : api.call("GitBranches").catch((err) => ({ failed: err }))]);
      return { commits, branches };
    }, ({ commits, branches }) => {
      // A case folder kept without version control has no history to show, and that is no fault.
      if (commits === null) {
        this.body.append(h("p", { class: "muted" }, t("wsNoVersionHistory")));
        return;
      }
      if (path) {
        this.body.append(h("div", { class: "ws-file-head" },
          h("button", { class: "link", onclick: () => this.history("") }, t("wsAllCommits")), nameCell(path, "ws-file-name")));
      } else {
        this.body.append(this.branchRow(branches));
      }
      const list = Array.isArray(commits) ? commits.filter((c) => c && typeof c.hash === "string") : [];
      if (list.length === 0) {
        this.body.append(h("p", { class: "muted" }, t("wsNoCommits")));
        return;
      }
      this.body.append(h("ul", { class: "plain ws-list" }, list.map((c) => h("li", {},
        h("button", { class: "ws-commit", title: plain(c.message),
          onclick: () => this.commit(c, path) },
        nameCell(c.message || t("wsNoMessage")),
        h("span", { class: "muted ws-sub" }, plain(c.author), ` · ${gitTime(c.date)}`))))));
    }, gitMessage);
  }

  branchRow(branches) {
    const row = h("div", { class: "ws-branches" });
    if (!Array.isArray(branches)) {
      row.append(h("span", { class: "muted" }, t("wsBranchesFailed", gitMessage(branches?.failed))));
      return row;
    }
    const names = branches.filter((b) => typeof b === "string" && b);
    if (names.length === 0) {
      row.append(h("span", { class: "muted" }, t("wsNoBranches")));
      return row;
    }
    const current = this.tab?.gitBranch || "";
    const select = h("select", { "aria-label": t("wsBranch") },
      names.map((b) => h("option", { value: b, selected: b === current }, plain(b))));
    const go = h("button", { onclick: () => this.confirmCheckout(row, select.value) }, t("wsCheckout"));
    append(row, [h("label", {}, t("wsBranch"), select), go]);
    return row;
  }

  // Switching rewrites the folder's files: the lawyer says yes first.
  confirmCheckout(row, branch) {
    if (!branch) return;
    const box = h("div", { class: "ws-confirm", role: "alertdialog" },
      h("p", {}, t("wsCheckoutAsk", plain(branch))));
    const yes = h("button", { class: "primary", onclick: async () => {
      yes.disabled = true;
      try {
        await api.call("GitCheckout", branch);
      } catch (err) {
        box.remove();
        showError(new Error(gitMessage(err)));
        return;
      }
      showInfo(t("wsCheckedOut", plain(branch)));
      if (this.tab) this.tab = { ...this.tab, gitBranch: branch };
      this.history("");
    } }, t("wsCheckoutYes"));
    const no = h("button", { onclick: () => box.remove() }, t("cancel"));
    box.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        box.remove();
      }
    });
    box.append(h("div", { class: "ws-actions" }, yes, no));
    row.after(box);
    no.focus();
  }

  commit(c, path) {
    const tabId = this.tab.id;
    this.load(() => api.call("WorkspaceGitCommitDetail", tabId, c.hash, path), (d) => {
      const detail = d && typeof d === "object" ? d : {};
      this.body.append(h("div", { class: "ws-file-head" },
        h("button", { class: "link", onclick: () => this.history(path) }, t("wsBack")),
        nameCell(c.message || t("wsNoMessage"), "ws-file-name")),
      h("p", { class: "muted ws-sub" }, plain(c.author), ` · ${gitTime(c.date)}`));
      if (path) return this.diff(path, detail.diff);
      const files = Array.isArray(detail.files) ? detail.files.filter((f) => typeof f === "string") : [];
      if (files.length === 0) {
        this.body.append(h("p", { class: "muted" }, t("wsCommitNoFiles")));
        return;
      }
      this.body.append(h("ul", { class: "plain ws-list" }, files.map((f) => h("li", {},
        h("button", { class: "ws-entry", title: plain(f), onclick: () => this.commitFile(c, f) }, nameCell(f))))));
    }, gitMessage);
  }

  commitFile(c, file) {
    const tabId = this.tab.id;
    this.load(() => api.call("WorkspaceGitCommitDetail", tabId, c.hash, file), (d) => {
      this.body.append(h("div", { class: "ws-file-head" },
        h("button", { class: "link", onclick: () => this.commit(c, "") }, t("wsBack")), nameCell(file, "ws-file-name")));
      this.diff(file, d?.diff);
    }, gitMessage);
  }

  // The hunks only: git's header lines (modes, object ids, the names again, quoted with octal
  // escapes when they are Chinese) say nothing to the lawyer.
  diff(file, text) {
    // A header runs from "diff --git" to its first "@@": a removed line "--- …" inside a hunk stays.
    let header = true;
    let binary = false;
    const shown = [];
    for (const line of String(text ?? "").split("\n")) {
      if (line.startsWith("diff --git ")) header = true;
      else if (line.startsWith("@@")) header = false;
      if (header && /^Binary files .* differ$/.test(line)) binary = true;
      else if (!(header && diffHeader.test(line)) && !/^\\ No newline at end of file$/.test(line)) shown.push(line);
    }
    if (!shown.join("").trim()) {
      this.body.append(h("p", { class: "muted" }, binary ? t("wsBinaryDiff") : t("wsNoDiff")));
      return;
    }
    const pre = h("pre", { class: "ws-diff" }, shown.slice(0, diffLineCap).map((line) => {
      const cls = line.startsWith("+") ? "add" : line.startsWith("-") ? "del" : line.startsWith("@@") ? "hunk" : "";
      return h("span", { class: cls }, line + "\n");
    }));
    this.body.append(pre);
    if (shown.length > diffLineCap) this.body.append(h("p", { class: "muted" }, t("wsDiffCut", diffLineCap)));
  }

  // --- context and capabilities

  context() {
    const tabId = this.tab.id;
    this.load(async () => {
      const [info, caps] = await Promise.all([api.call("ContextPanel", tabId),
        api.call("Capabilities").catch((err) => ({ failed: err }))]);
      return { info, caps };
    }, ({ info, caps }) => {
      const c = info && typeof info === "object" ? info : {};
      const num = (k) => (Number.isFinite(Number(c[k])) ? Number(c[k]) : 0);
      const used = num("usedTokens");
      const win = num("windowTokens");
      const share = win > 0 ? Math.min(100, Math.round((used / win) * 100)) : 0;
      const figure = (label, value) => [h("dt", {}, label),
        h("dd", {}, typeof value === "number" ? value.toLocaleString("zh-CN") : String(value))];
      this.body.append(h("h4", {}, t("wsContextUse")),
        h("div", { class: "ws-meter", role: "meter", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(share) },
          h("span", { style: `width:${share}%` })),
        h("p", { class: "muted" }, win > 0 ? t("wsContextOf", used.toLocaleString("zh-CN"), win.toLocaleString("zh-CN"), share) : t("wsContextNone")),
        h("dl", { class: "ws-figures" },
          figure(t("wsPromptTokens"), num("promptTokens")), figure(t("wsCompletionTokens"), num("completionTokens")),
          figure(t("wsReasoningTokens"), num("reasoningTokens")), figure(t("wsCacheHit"), num("cacheHitTokens")),
          figure(t("wsCacheMiss"), num("cacheMissTokens")), figure(t("wsTotalTokens"), num("totalTokens")),
          figure(t("wsRequests"), num("requestCount")), figure(t("wsElapsed"), t("wsSeconds", (num("elapsedMs") / 1000).toFixed(1))),
          figure(t("wsCost"), costText(num("sessionCost"), c.sessionCurrency))));
      const read = Array.isArray(c.readFiles) ? c.readFiles.filter((r) => r && typeof r.path === "string") : [];
      this.body.append(h("h4", {}, t("wsReadFiles")), read.length === 0 ? h("p", { class: "muted" }, t("none"))
        : h("ul", { class: "plain ws-list" }, read.map((r) => h("li", { class: "ws-read" }, nameCell(r.path),
          h("span", { class: "muted ws-sub" }, Number.isInteger(r.turn) ? t("wsTurn", r.turn) : "", r.truncated ? ` · ${t("wsReadCut")}` : ""),
          h("button", { class: "link", onclick: () => attempt(() => api.call("RevealPath", r.path)) }, t("wsReveal"))))));
      const changed = Array.isArray(c.changedFiles) ? c.changedFiles.filter((f) => f && typeof f.path === "string") : [];
      this.body.append(h("h4", {}, t("wsChangedFiles")), changed.length === 0 ? h("p", { class: "muted" }, t("none"))
        : h("ul", { class: "plain ws-list" }, changed.map((f) => h("li", {}, nameCell(f.path),
          h("span", { class: "muted ws-sub" }, Array.isArray(f.turns) && f.turns.length ? t("wsSessionTurns", f.turns.join("、")) : "")))));
      this.capabilities(caps);
    });
  }

  capabilities(caps) {
    this.body.append(h("h4", {}, t("wsCapabilities")));
    if (!caps || typeof caps !== "object" || caps.failed) {
      this.body.append(h("p", { class: "form-error" }, t("wsCapabilitiesFailed", caps?.failed?.message || t("replyUnknown"))));
      return;
    }
    const servers = Array.isArray(caps.servers) ? caps.servers.filter((s) => s && typeof s.name === "string") : [];
    const skills = Array.isArray(caps.skills) ? caps.skills.filter((s) => s && typeof s.name === "string") : [];
    this.body.append(h("p", { class: "muted" }, t("wsServersCount", servers.length, skills.length, skills.filter((s) => s.enabled).length)));
    if (servers.length) {
      this.body.append(h("ul", { class: "plain ws-list" }, servers.map((s) => h("li", { class: "ws-read" }, nameCell(s.name),
        h("span", { class: `ws-state st-${serverStates.has(s.status) ? s.status : "other"}` },
          t(serverStates.has(s.status) ? `wsServer_${s.status}` : "wsServer_other")),
        s.status === "connected" ? h("span", { class: "muted ws-sub" }, t("wsServerTools", Number(s.tools) || 0)) : null))));
    }
    if (skills.length) {
      this.body.append(h("ul", { class: "plain ws-list" }, skills.map((s) => h("li", { class: "ws-read" }, nameCell(skillTitle(s)),
        h("span", { class: "muted ws-sub" }, s.enabled ? t("wsSkillOn") : t("wsSkillOff"))))));
    }
  }
}
