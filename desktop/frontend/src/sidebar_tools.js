// The tree's folder tools: a case's (or the global workspace's) rename, colour, pin and place
// (RenameProject, SetProjectColor, SetProjectPinned, ReorderProjects through the sidebar), shown
// in place of the folder's row; and a topic's pin (SetTopicPinned). The program answers each
// change with project-tree:changed, and the tree reads itself again.
import * as api from "./api.js";
import { h } from "./dom.js";
import { t } from "./labels.js";
import { attempt } from "./notices.js";

export const colourNames = ["red", "blue", "pink", "teal", "amber", "green", "orange", "purple"];

// The global workspace is named by the empty root in these methods.
const rootOf = (node) => (node.kind === "global_folder" ? "" : node.root || "");

export function folderTools(sidebar, node, row, label) {
  const root = rootOf(node);
  const done = () => sidebar.reload();
  const input = h("input", { value: label, "aria-label": t("renameCase"), maxlength: "200" });
  const rename = h("form", { class: "rename" }, input, h("button", { type: "submit" }, t("renameSave")));
  rename.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    await attempt(() => api.call("RenameProject", root, input.value.trim()));
    done();
  });
  const swatches = h("div", { class: "swatches", role: "group", "aria-label": t("colour") },
    [...colourNames, ""].map((c) => h("button", {
      type: "button", class: c ? `swatch c-${c}${node.projectColor === c ? " chosen" : ""}` : `swatch none${node.projectColor ? "" : " chosen"}`,
      title: c ? t(`colour_${c}`) : t("colourNone"), "aria-label": c ? t(`colour_${c}`) : t("colourNone"),
      "aria-pressed": String((node.projectColor || "") === c),
      onclick: async () => {
        await attempt(() => api.call("SetProjectColor", root, c));
        done();
      } }, c ? "" : "∅")));
  const close = h("button", { type: "button", onclick: done }, t("cancel"));
  const tools = h("div", { class: "folder-tools" }, rename, swatches);
  if (node.kind === "project") {
    tools.append(h("div", { class: "folder-moves" },
      h("button", { type: "button", onclick: async () => {
        await attempt(() => api.call("SetProjectPinned", root, !node.pinned));
        done();
      } }, node.pinned ? t("unpin") : t("pin")),
      h("button", { type: "button", title: t("moveUpHint"), onclick: () => sidebar.move(node, -1) }, t("moveUp")),
      h("button", { type: "button", title: t("moveDownHint"), onclick: () => sidebar.move(node, 1) }, t("moveDown")),
      close));
  } else {
    tools.append(h("div", { class: "folder-moves" }, close));
  }
  tools.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") {
      ev.preventDefault();
      done();
    }
  });
  row.replaceChildren(tools);
  input.focus();
}

export function pinButton(sidebar, node) {
  const pinned = Boolean(node.pinned);
  return h("button", { class: pinned ? "icon pin on" : "icon pin", title: pinned ? t("unpinTopic") : t("pinTopic"),
    "aria-label": pinned ? t("unpinTopic") : t("pinTopic"), "aria-pressed": String(pinned),
    onclick: async () => {
      await attempt(() => api.call("SetTopicPinned", node.topicId || "", !pinned));
      sidebar.reload();
    } }, pinned ? "★" : "☆");
}
