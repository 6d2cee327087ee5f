// The lawyer's working folders (ListWorkspaces): switch to one (SwitchWorkspace), choose another
// with the folder dialog (PickWorkspace) or take one off the desktop (RemoveWorkspace, after a
// confirmation; its files stay where they are). A switch opens a new conversation in that folder.
import * as api from "./api.js";
import { clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { dialog } from "./dialog.js";

const runningRefusal = "workspace has running sessions; stop them before removing";
const claimRequired = "native_case_claim_required";

export class WorkspacesDialog {
  constructor(tabs, flows) {
    this.tabs = tabs;
    this.flows = flows;
    this.d = null;
  }

  open() {
    this.d?.close();
    this.d = dialog(t("wsFolders"));
    this.list = h("div", { class: "ws-folders" });
    this.error = h("div", { class: "form-error", role: "alert" });
    this.d.body.append(this.error, this.list,
      h("div", { class: "ws-actions" }, h("button", { class: "primary", onclick: () => this.pick() }, t("wsPick"))));
    this.load();
  }

  // A failure shown in the dialog, with the way on where there is one.
  fail(err) {
    clear(this.error);
    const raw = String(err?.raw ?? err?.message ?? err);
    if (raw === claimRequired || raw.startsWith(claimRequired + ":")) {
      this.error.append(h("span", {}, t("wsNotACase")), " ",
        h("button", { class: "link", onclick: () => {
          this.d?.close();
          this.flows.registerCase();
        } }, t("registerCase")));
      return;
    }
    this.error.append(t("failed", raw === runningRefusal ? t("wsFolderBusy") : err.message));
  }

  async load() {
    clear(this.list).append(h("p", { class: "muted" }, t("wsLoading")));
    let folders;
    try {
      folders = await api.call("ListWorkspaces");
    } catch (err) {
      clear(this.list).append(h("p", { class: "form-error" }, t("wsReadFailed", err.message)));
      return;
    }
    const list = Array.isArray(folders) ? folders.filter((f) => f && typeof f.path === "string" && f.path) : [];
    clear(this.list);
    if (list.length === 0) {
      this.list.append(h("p", { class: "muted" }, t("wsFoldersEmpty")));
      return;
    }
    this.list.append(h("ul", { class: "plain" }, list.map((f) => this.row(f))));
  }

  row(f) {
    const name = plain(f.name) || plain(f.path);
    const remove = h("button", { class: "link" }, t("remove"));
    remove.addEventListener("click", async () => {
      // Two clicks: the first asks.
      if (!remove.classList.contains("confirm")) {
        remove.classList.add("confirm");
        remove.textContent = t("wsRemoveConfirm");
        return;
      }
      try {
        await api.call("RemoveWorkspace", f.path);
      } catch (err) {
        this.fail(err);
        return;
      }
      clear(this.error);
      await this.tabs.reload();
      this.load();
    });
    return h("li", { class: "ws-folder" },
      h("div", { class: "ws-folder-name" }, h("span", { class: "ws-name", title: plain(f.path) }, name),
        f.current ? h("span", { class: "badge" }, t("wsCurrent")) : null),
      h("div", { class: "muted path", title: plain(f.path) }, plain(f.path)),
      h("div", { class: "ws-actions" },
        h("button", { onclick: () => this.go(() => api.call("SwitchWorkspace", f.path)) }, t("wsSwitch")), remove));
  }

  pick() {
    return this.go(() => api.call("PickWorkspace"));
  }

  // The program opened (or showed) the folder's tab: the tab bar follows it.
  async go(fn) {
    let root;
    try {
      root = await fn();
    } catch (err) {
      this.fail(err);
      return;
    }
    if (typeof root !== "string" || root === "") return;  // the dialog was cancelled
    this.d?.close();
    let tabs = [];
    try {
      tabs = await api.call("ListTabs");
    } catch {
      tabs = [];
    }
    const active = Array.isArray(tabs) ? tabs.find((tab) => tab && tab.active) : null;
    if (active) await this.tabs.opened(active);
    else await this.tabs.reload();
  }
}
