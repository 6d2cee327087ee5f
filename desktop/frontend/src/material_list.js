// The list of a case's materials on the case page: each completed material with its type and a
// way to show its file, then each one the lawyer changed in the case folder outside the program,
// as what it is now (renamed, removed, changed, or a file no import placed) with what can be
// done: 重新关联 to its renamed file, 移除 of what the program derived from it. The healthy
// materials stay listed and usable whatever became of one of them.
import * as api from "./api.js";
import { h } from "./dom.js";
import { t } from "./labels.js";
import { revealButton } from "./materials.js";
import { attempt, showInfo } from "./notices.js";
import { confirmDialog } from "./sessions.js";

// The parser's document types in the lawyer's words; an unknown one as it came.
function documentTypeLabel(type) {
  const label = t(`documentType_${type}`);
  return label === `documentType_${type}` ? type : label;
}

const removable = new Set(["renamed", "missing", "changed", "unfinished"]);

// One changed material: its name, what became of it and its actions; `changed` reads the case
// record again once an action is done.
function changedMaterial(root, item, changed) {
  const name = typeof item.fileName === "string" ? item.fileName : "";
  const act = async (method, ask) => {
    if (ask && !(await confirmDialog(t("materialRemoveTitle"), t("materialRemoveAsk", name), t("materialDismiss")))) return;
    const done = await attempt(() => api.call(method, root, name));
    if (done && typeof done.message === "string") showInfo(done.message);
    if (done) changed();
  };
  const actions = [];
  // Each button names its material for a reader that hears the button alone.
  if (item.kind === "renamed") {
    actions.push(h("button", { class: "link material-relink", "aria-label": t("materialRelinkNamed", name),
      onclick: () => act("RelinkCaseMaterial", false) }, t("materialRelink")));
  }
  if (removable.has(item.kind)) {
    actions.push(h("button", { class: "link material-remove", "aria-label": t("materialRemoveNamed", name),
      onclick: () => act("RemoveCaseMaterial", true) }, t("materialDismiss")));
  }
  return h("li", { class: "material-changed", "data-kind": item.kind || "" },
    h("span", { class: "material-name", title: name }, name), " ",
    h("span", { class: "badge warn" }, t(`materialKind_${item.kind || "unfinished"}`)), " ",
    h("span", { class: "muted" }, typeof item.message === "string" ? item.message : ""), " ", ...actions);
}

// The materials of a case snapshot: an element for the materials section.
export function materialList(root, snap, changed) {
  const documents = Array.isArray(snap?.documents) ? snap.documents : [];
  const unavailable = Array.isArray(snap?.unavailable) ? snap.unavailable : [];
  const listed = documents.length
    ? h("ul", { class: "plain case-documents" }, documents.map((doc) => h("li", {},
      doc.fileName || doc.id || "", doc.documentType ? h("span", { class: "muted" }, " · " + documentTypeLabel(doc.documentType)) : null,
      doc.reviewNeeded ? h("span", { class: "badge" }, t("reviewNeeded")) : null,
      doc.rawPath ? revealButton(root, doc.rawPath) : null)))
    : h("p", { class: "muted" }, t("none"));
  if (!unavailable.length) return listed;
  return h("div", {}, listed,
    h("p", { class: "material-changed-title" }, t("materialChangedTitle", unavailable.length)),
    h("ul", { class: "plain material-changed-list" }, unavailable.map((item) => changedMaterial(root, item, changed))));
}
