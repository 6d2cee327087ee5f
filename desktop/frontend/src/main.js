// The page: a header with the program's version and the sign-out, then either the sign-in
// form or the workspace (tree, tabs, conversation).
import "./style.css";
import * as api from "./api.js";
import { CaseFlows, CasePage } from "./cases.js";
import { ChatView } from "./chat.js";
import { CollaborationPage } from "./collab_page.js";
import { CollaborationSync } from "./collab_sync.js";
import { clear, h } from "./dom.js";
import { KnowledgePanel } from "./knowledge.js";
import { MarketingPanel } from "./marketing.js";
import { FirstRun } from "./onboarding.js";
import { SuggestionsPanel } from "./suggestions.js";
import { t } from "./labels.js";
import { clearInfo, mountNotices, showError, showInfo } from "./notices.js";
import { OrganizationsPage } from "./organizations.js";
import { askPrivacyOnce, loadPreferences } from "./preferences.js";
import { closeGlobalCalendar, mountDueNotices } from "./schedule.js";
import { RecurringPage } from "./recurring.js";
import { Sidebar } from "./sidebar.js";
import { restoreSignIn, signInScreen, signOut } from "./signin.js";
import { SettingsPage } from "./settings.js";
import { TabBar } from "./tabs.js";
import { WorkspacePanel } from "./workspace_panel.js";

const version = h("span", { class: "version" });
const signOutButton = h("button", { class: "link", hidden: true, onclick: () => leave() }, t("signOut"));
const settingsButton = h("button", { class: "link", hidden: true, onclick: () => openSettings() }, t("settings"));
const organizations = new OrganizationsPage();
const orgButton = h("button", { class: "link", hidden: true, onclick: () => organizations.open() }, t("orgPage"));
const recurringButton = h("button", { class: "link", hidden: true, onclick: () => openRecurring() }, t("recurringTasks"));
const content = h("main", { class: "content" });
const notices = h("div", { class: "notices" });
document.body.append(
  h("header", { class: "top" }, h("h1", {}, t("appName")), version, h("span", { class: "spacer" }), recurringButton, orgButton,
    settingsButton, signOutButton),
  notices, content);
mountNotices(notices);
mountDueNotices();
document.title = t("appName");

api.call("Version").then(
  (value) => (version.textContent = t("version", String(value))),
  () => (version.textContent = t("versionUnknown")));

// Built once: its listeners of window events live as long as the page.
let workspace = null;
// The collaboration cycles run while signed in; a test may shorten their period.
const collaboration = new CollaborationSync(window.__VUSK_COLLAB_CYCLE_MS__ || undefined);
const collaborationPage = new CollaborationPage();

// Over the workspace, which keeps running beneath it; closed, the workspace shows again.
const settings = new SettingsPage(() => closeSettings());
function openSettings() {
  if (signOutButton.hidden) return;  // nothing to set before the sign-in
  closeRecurring();
  workspace?.sidebar.casePage.close();
  if (!settings.el.isConnected) content.append(settings.el);
  if (workspace) workspace.el.hidden = true;
  settings.open();
}
function closeSettings() {
  settings.el.remove();
  if (workspace) workspace.el.hidden = false;
  // A model chosen there may finish the first-run guide.
  if (workspace && !signOutButton.hidden) workspace.firstRun.check();
}

// The recurring tasks, over the workspace as the settings are; a run may add a conversation.
const recurring = new RecurringPage(() => closeRecurring(), () => workspace?.sidebar.reload());
function openRecurring() {
  if (signOutButton.hidden) return;
  closeSettings();
  // Nothing of a case stays stacked over the tasks.
  workspace?.sidebar.casePage.close();
  closeGlobalCalendar();
  content.append(recurring.el);
  if (workspace) workspace.el.hidden = true;
  recurring.open();
}
function closeRecurring() {
  recurring.el.remove();
  if (workspace) workspace.el.hidden = false;
}

api.on("app:open-settings", () => openSettings());
// The program signed the lawyer out (the service refused the token), or keeps a sign-in for
// this run only: the page follows at once.
api.on("auth:changed", (ev) => {
  if (!ev || typeof ev !== "object") return;
  if (ev.signedIn === false) {
    forgetWorkspace();
    showSignIn(typeof ev.reason === "string" ? ev.reason : "");
  } else if (typeof ev.notice === "string" && ev.notice) {
    showInfo(ev.notice);
  }
});

// A restore that never answers must not leave the page waiting for ever; a test may shorten it.
const restoreLimitMs = window.__VUSK_RESTORE_LIMIT_MS__ || 30000;

function showSignIn(message = "") {
  signOutButton.hidden = true;
  settingsButton.hidden = true;
  orgButton.hidden = true;
  recurringButton.hidden = true;
  closeSettings();
  closeRecurring();
  clear(content).append(signInScreen(showWorkspace, message));
  content.querySelector("input")?.focus();
}

function showWorkspace() {
  signOutButton.hidden = false;
  settingsButton.hidden = false;
  orgButton.hidden = false;
  recurringButton.hidden = false;
  if (!workspace) {
    const side = h("nav", { class: "sidebar" });
    const bar = h("div", { class: "tabbar", role: "tablist" });
    const chatEl = h("section", { class: "chat" });
    const chat = new ChatView(chatEl);
    const panel = new WorkspacePanel();
    const tabs = new TabBar(bar, (tab) => { chat.show(tab); panel.show(tab); }, panel.toggleButton);
    chat.connect(tabs);
    const flows = new CaseFlows(tabs);
    const sidebar = new Sidebar(side, tabs, flows, new CasePage(tabs), new KnowledgePanel(),
      new SuggestionsPanel(), new MarketingPanel(tabs), collaborationPage);
    const firstRun = new FirstRun(flows, () => openSettings());
    const el = h("div", { class: "workspace" }, side, h("div", { class: "main" }, bar, firstRun.el, chatEl), panel.el);
    workspace = { el, chat, tabs, sidebar, firstRun };
  }
  askPrivacyOnce();
  clear(content).append(workspace.el);
  workspace.tabs.reload();
  workspace.sidebar.reload();
  workspace.firstRun.check();
  collaboration.start();
  // The day's PKULaw points claim, when the lawyer switched it on; its outcome is recorded there.
  api.call("NotifyPkulawDailyClaimLogin").catch(() => {});
}

// Nothing of the account that signed out stays on the screen: its case page, its collaboration
// and organisation screens, the calendar, every other dialog over the workspace and the notices.
function closeAccountScreens() {
  workspace?.sidebar.casePage.close();
  collaborationPage.close();
  organizations.close();
  closeGlobalCalendar();
  for (const overlay of document.querySelectorAll(".overlay")) overlay.remove();
  // The lines about the account's work (a task's title in a notice) go too.
  notices.replaceChildren();
}

function forgetWorkspace() {
  collaboration.stop();
  closeAccountScreens();
  if (!workspace) return;
  workspace.tabs.forget();
  workspace.firstRun.forget();
  workspace.sidebar.render([]);
}

async function leave() {
  if (signOutButton.disabled) return;
  // The program waits for the conversations to save (up to their grace): that wait is said,
  // unless it is over at once.
  signOutButton.disabled = true;
  const waiting = setTimeout(() => showInfo(t("signingOutWaiting")), 300);
  try {
    await signOut();
    forgetWorkspace();
    showSignIn();
  } catch (err) {
    showError(err);
  } finally {
    clearTimeout(waiting);
    clearInfo(t("signingOutWaiting"));
    signOutButton.disabled = false;
  }
}

// Read before the sign-in shows, so the first paint has the lawyer's appearance.
loadPreferences();

async function start() {
  clear(content).append(h("p", { class: "muted center" }, t("restoring")));
  try {
    let timer = 0;
    const timedOut = new Error(t("restoreTimedOut"));
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(timedOut), restoreLimitMs);
    });
    let restored;
    const restoring = restoreSignIn();
    try {
      restored = await Promise.race([restoring, limit]);
    } catch (err) {
      if (err !== timedOut) throw err;
      showSignIn(err.message);
      // The program may still finish the restore: then its sign-in stands, and the form goes.
      restoring.then((late) => {
        if (late && signOutButton.hidden && content.querySelector(".signin-page")) showWorkspace();
      }, () => {});
      return;
    } finally {
      clearTimeout(timer);
    }
    if (restored) return showWorkspace();
    showSignIn();
  } catch (err) {
    showSignIn(t("signInFailed", err.message));
  }
}

start();
