// A small dialog over the page, for every screen that needs one.
import { h } from "./dom.js";
import { t } from "./labels.js";

// A small dialog over the page; `body` fills it, close() removes it.
export function dialog(title, onDismiss) {
  const body = h("div", { class: "dialog-body" });
  const close = () => overlay.remove();
  const titleText = document.createTextNode(title);
  const overlay = h("div", { class: "overlay" }, h("div", { class: "dialog", role: "dialog", "aria-label": title },
    h("div", { class: "dialog-title" }, titleText,
      h("button", { class: "icon", "aria-label": t("cancel"), onclick: () => { close(); onDismiss?.(); } }, "×")),
    body));
  document.body.append(overlay);
  return { body, close, overlay, setTitle: (text) => (titleText.data = text) };
}
