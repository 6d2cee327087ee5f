// The first-run guide above the conversation: while the program says a model key is still
// missing (NeedsOnboarding) and the lawyer has no case or no usable model yet, it leads through
// the three steps of a first day: signed in, a first case made or registered (the case flows of
// the sidebar), and a model: the default provider's key connected (ConnectKey), or one of the
// models already configured chosen as the default. It never covers the workspace, and it can be
// put aside for this run.
import * as api from "./api.js";
import { append, clear, h } from "./dom.js";
import { setGuideShown, t } from "./labels.js";
import { selectableModels } from "./settings.js";

// Whether `current` names the selectable model `ref` ("<provider>/<model>") as the program
// resolves a default model: the whole reference, the provider entry alone (its default model) or
// the model's name alone.
export function namesModel(current, ref) {
  const name = String(current ?? "").trim();
  if (!name) return false;
  const slash = ref.indexOf("/");
  return ref === name || ref.slice(0, slash) === name || ref.slice(slash + 1) === name;
}

export class FirstRun {
  // `flows` are the case flows of the sidebar; `openSettings` shows the settings page.
  constructor(flows, openSettings) {
    this.flows = flows;
    this.openSettings = openSettings;
    this.seq = 0;
    this.dismissed = false;
    this.el = h("section", { class: "first-run", hidden: true, "aria-label": t("firstRunTitle") });
    api.on("project-tree:changed", () => !this.el.hidden && this.check());
  }

  hide() {
    this.seq += 1;
    this.el.hidden = true;
    setGuideShown(false);
    clear(this.el);
  }

  // Asked after each sign-in and after each step; an older answer is dropped.
  async check() {
    const seq = ++this.seq;
    if (this.dismissed) return;
    let needed;
    try {
      needed = await api.call("NeedsOnboarding");
    } catch {
      // A build without the check has nothing to lead through.
      needed = false;
    }
    if (seq !== this.seq) return;
    // A guide she is following stays until each of its steps is done (a key connected first
    // still leads to the first case), whatever the program says is missing now.
    if (needed !== true && !this.el.querySelector(".first-run-step")) return this.hide();
    if (this.el.hidden) {
      clear(this.el).append(h("p", { class: "muted" }, t("firstRunLoading")));
      this.el.hidden = false;
      setGuideShown(true);
    }
    const [tree, settings] = await Promise.allSettled([api.call("ListProjectTree"), api.call("Settings")]);
    if (seq !== this.seq) return;
    const hasCase = tree.status === "fulfilled" && Array.isArray(tree.value) && tree.value.some((n) => n?.kind === "project");
    const models = settings.status === "fulfilled" && settings.value ? selectableModels(settings.value) : [];
    const current = settings.status === "fulfilled" ? settings.value?.defaultModel : "";
    const hasModel = models.some(([ref]) => namesModel(current, ref));
    // Once both are there the guide has nothing left to lead to.
    if (hasCase && hasModel && !this.el.querySelector(".first-run-step")) return this.hide();
    this.render({ hasCase, hasModel, models, current,
      treeError: tree.status === "rejected" ? tree.reason.message : "",
      settingsError: settings.status === "rejected" ? settings.reason.message : String(settings.value?.configFault ?? "") });
  }

  render(s) {
    const step = (n, title, done, ...body) => h("li", { class: done ? "first-run-step done" : "first-run-step" },
      h("div", { class: "first-run-head" }, h("span", { class: "first-run-number" }, done ? "✓" : String(n)),
        h("strong", {}, title), done ? h("span", { class: "muted" }, " · " + t("firstRunDone")) : null),
      done ? null : body);
    const error = (text) => (text ? h("p", { class: "form-error", role: "alert" }, text) : null);
    const finished = s.hasCase && s.hasModel;
    append(clear(this.el), [
      h("div", { class: "first-run-title" }, h("strong", {}, t("firstRunTitle")), h("span", { class: "spacer" }),
        h("button", { class: "link first-run-later", onclick: () => this.dismiss() }, finished ? t("close") : t("firstRunLater"))),
      h("ol", { class: "plain first-run-steps" },
        step(1, t("firstRunSignIn"), true),
        step(2, t("firstRunCase"), s.hasCase, h("p", { class: "muted" }, t("firstRunCaseHint")), error(s.treeError),
          h("div", { class: "card-actions" },
            h("button", { class: "primary", onclick: () => this.flows.createCase() }, t("newCase")),
            h("button", { onclick: () => this.flows.registerCase() }, t("registerCase")))),
        step(3, t("firstRunModel"), s.hasModel, ...this.modelStep(s))),
      finished ? h("p", { class: "first-run-finished" }, t("firstRunFinished")) : null]);
  }

  modelStep(s) {
    const status = h("p", { class: "form-error first-run-model-error", role: "alert" }, s.settingsError);
    const key = h("input", { type: "password", autocomplete: "off", name: "firstRunKey", "aria-label": t("firstRunKey"),
      placeholder: t("firstRunKeyHint") });
    const connect = h("button", { type: "submit", class: "primary" }, t("firstRunConnect"));
    const keyForm = h("form", { class: "first-run-key" }, key, connect);
    keyForm.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (!key.value.trim()) return void (status.textContent = t("firstRunKeyRequired"));
      connect.disabled = true;
      status.textContent = t("firstRunConnecting");
      try {
        await api.call("ConnectKey", key.value);
        key.value = "";
        status.textContent = "";
        // Connected: the composer offers the model at once (the toolbar reads them again).
        window.dispatchEvent(new CustomEvent("models:changed"));
        this.check();
      } catch (err) {
        // Only the provider's own refusal says the key is wrong (labels.js words each cause); the
        // key is stored in none of these.
        status.textContent = err.message;
      } finally {
        connect.disabled = false;
      }
    });
    const parts = [h("p", { class: "muted" }, t("firstRunModelHint")), keyForm];
    if (s.models.length) {
      const choice = h("select", { name: "firstRunModel", "aria-label": t("defaultModel") },
        s.models.map(([ref, label]) => h("option", { value: ref, selected: namesModel(s.current, ref) }, label)));
      const use = h("button", { type: "submit" }, t("firstRunUseModel"));
      const modelForm = h("form", { class: "first-run-choice" }, h("span", {}, t("firstRunOrChoose")), choice, use);
      modelForm.addEventListener("submit", async (ev) => {
        ev.preventDefault();
        use.disabled = true;
        status.textContent = "";
        try {
          await api.call("SetDefaultModel", choice.value);
          window.dispatchEvent(new CustomEvent("models:changed"));
          this.check();
        } catch (err) {
          status.textContent = err.message;
        } finally {
          use.disabled = false;
        }
      });
      parts.push(modelForm);
    }
    parts.push(h("button", { class: "link", onclick: () => this.openSettings() }, t("firstRunSettings")), status);
    return parts;
  }

  // Signed out: the next lawyer to sign in is led again.
  forget() {
    this.dismissed = false;
    this.hide();
  }

  dismiss() {
    this.dismissed = true;
    this.hide();
  }
}
