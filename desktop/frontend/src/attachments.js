// Files and images put into the composer: dropped on it (AttachDropped with the dropped file's
// path; a file the page only has the bytes of goes as SavePastedImage / SavePastedFile), pasted
// (an image or file on the clipboard; SaveClipboardImage when the page is given no bytes) or
// taken from the clipboard with the button. Each is shown as a chip, an image with its thumbnail
// (AttachmentDataURL), until it is sent with the prompt as an "@path" reference or removed.
import * as api from "./api.js";
import { clear, h, plain } from "./dom.js";
import { t } from "./labels.js";
import { attempt, showError } from "./notices.js";

// The program's own limits (10 MB images, 25 MB other files); checked here too so that a huge
// file is not read into the page for nothing.
const imageLimit = 10 * 1024 * 1024;
const fileLimit = 25 * 1024 * 1024;
const imageExt = /\.(png|jpe?g|gif|webp|bmp)$/i;
// An "@" reference ends at white space and loses trailing punctuation: a path like that cannot be
// named in place ("起诉状 第二稿.docx").
const unnameable = /\s|[.,;!?)\]}]$/;

function readDataURL(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error(t("attachReadFailed")));
    reader.readAsDataURL(file);
  });
}

// file:///home/a/%E5%90%88%E5%90%8C.docx -> /home/a/合同.docx; anything but a local file: none.
export function pathOfFileURI(uri) {
  const text = String(uri ?? "").trim();
  if (!text.startsWith("file://")) return "";
  let rest = text.slice("file://".length);
  if (rest.startsWith("localhost/")) rest = rest.slice("localhost".length);
  if (!rest.startsWith("/")) return "";
  try {
    return decodeURIComponent(rest);
  } catch {
    return "";
  }
}

function baseName(path) {
  const parts = String(path).split(/[\\/]/);
  return parts[parts.length - 1] || String(path);
}

export class Attachments {
  constructor(composer, input) {
    this.input = input;
    this.items = [];
    // The case of the tab shown, and whether its redaction is on: there an image is not sent to
    // the model (its text cannot be redacted), and she is told so beside it.
    this.caseRoot = "";
    this.redacted = false;
    this.el = h("div", { class: "attachments", hidden: true, "aria-label": t("attachmentsLabel") });
    this.pasteButton = h("button", { class: "link", title: t("attachClipboardHint"), onclick: () => this.fromClipboard() }, t("attachClipboard"));
    input.addEventListener("paste", (ev) => this.paste(ev));
    composer.addEventListener("dragover", (ev) => {
      if ([...(ev.dataTransfer?.types || [])].some((type) => type === "Files" || type === "text/uri-list")) {
        ev.preventDefault();
        composer.classList.add("drop-target");
      }
    });
    composer.addEventListener("dragleave", () => composer.classList.remove("drop-target"));
    composer.addEventListener("drop", (ev) => this.drop(ev, composer));
  }

  clear() {
    this.items = [];
    this.render();
  }

  setCase(root) {
    this.caseRoot = typeof root === "string" ? root : "";
    this.redacted = false;
  }

  async checkRedaction() {
    const root = this.caseRoot;
    if (!root || !this.items.some((i) => i.image)) return;
    let on = true;  // unknown is told as on: the engine withholds images of a redacted case anyway
    try {
      on = (await api.call("GetCaseRedactionSettings", root))?.enabled === true;
    } catch {}
    if (root !== this.caseRoot) return;
    this.redacted = on;
    this.render();
  }

  // The references the prompt carries, one per attachment.
  references() {
    return this.items.map((a) => "@" + a.path);
  }

  names() {
    return this.items.map((a) => a.name);
  }

  add(path, name, image, preview = "") {
    if (typeof path !== "string" || !path) return;
    const item = { path, name: plain(name) || plain(baseName(path)), image, preview };
    this.items.push(item);
    this.render();
    if (image) this.checkRedaction();
    // The program reads the stored image back for the thumbnail.
    if (image && !preview) {
      api.call("AttachmentDataURL", path).then((url) => {
        if (typeof url === "string" && url.startsWith("data:image/")) {
          item.preview = url;
          this.render();
        }
      }, () => {});
    }
  }

  render() {
    clear(this.el);
    this.el.hidden = this.items.length === 0;
    if (this.redacted && this.items.some((i) => i.image)) this.el.append(h("p", { class: "card-note attach-withheld" }, t("attachImageWithheld")));
    for (const item of this.items) {
      const thumb = item.image && item.preview ? h("img", { class: "thumb", src: item.preview, alt: "" })
        : h("span", { class: "thumb file" }, item.image ? t("attachImage") : t("attachFile"));
      this.el.append(h("span", { class: "attachment", title: item.name }, thumb,
        h("span", { class: "attachment-name" }, item.name),
        h("button", { class: "icon", "aria-label": t("attachRemove", item.name), title: t("attachRemove", item.name),
          onclick: () => {
            this.items = this.items.filter((i) => i !== item);
            this.render();
          } }, "×")));
    }
  }

  async saveFile(file) {
    const image = file.type.startsWith("image/");
    if (file.size === 0 || file.size > (image ? imageLimit : fileLimit)) {
      showError(t(image ? "attachImageTooLarge" : "attachFileTooLarge"));
      return;
    }
    let url;
    try {
      url = await readDataURL(file);
    } catch (err) {
      showError(err);
      return;
    }
    const name = file.name || (image ? t("attachPastedImage") : t("attachFile"));
    const path = await attempt(() => (image ? api.call("SavePastedImage", url) : api.call("SavePastedFile", name, url)));
    if (typeof path === "string") this.add(path, name, image, image ? url : "");
  }

  // Pasted text is left to the composer; files and images become attachments.
  async paste(ev) {
    const data = ev.clipboardData;
    const files = [...(data?.files || [])];
    if (files.length) {
      ev.preventDefault();
      for (const file of files) await this.saveFile(file);
      return;
    }
    const types = [...(data?.types || [])];
    if (types.some((type) => type.startsWith("text/"))) return;
    // An image the web view does not hand over as bytes: the program reads the clipboard.
    if (types.some((type) => type.startsWith("image/"))) {
      ev.preventDefault();
      await this.fromClipboard();
      return;
    }
    // The web view told nothing of the clipboard: its own paste goes first, and when it brought
    // no text, what the clipboard holds is an image for the program to read.
    const before = this.input.value;
    setTimeout(() => {
      if (this.input.value === before) this.fromClipboard();
    }, 0);
  }

  async fromClipboard() {
    const path = await attempt(() => api.call("SaveClipboardImage"));
    if (typeof path === "string") this.add(path, t("attachPastedImage"), true);
  }

  async drop(ev, composer) {
    composer.classList.remove("drop-target");
    const transfer = ev.dataTransfer;
    if (!transfer) return;
    const paths = String(transfer.getData("text/uri-list") || "").split(/\r?\n/)
      .filter((line) => line && !line.startsWith("#")).map(pathOfFileURI).filter(Boolean);
    const files = [...(transfer.files || [])];
    if (!paths.length && !files.length) return;
    ev.preventDefault();
    // The window hands the program the dropped paths; the page names them back.
    if (paths.length) {
      for (const path of paths) {
        const item = await attempt(() => api.call("AttachDropped", path));
        if (!item || typeof item !== "object" || typeof item.path !== "string") continue;
        if (item.kind === "workspace" && unnameable.test(item.path)) {
          // A copy under a name of the program's own is referenced instead, when the drop has the bytes.
          const file = item.isDir === true ? null : files.find((f) => f.name === baseName(path));
          if (file) await this.saveFile(file);
          else showError(t("attachUnnameable", baseName(path)));
          continue;
        }
        const image = item.kind === "attachment" && imageExt.test(item.path);
        this.add(item.path, baseName(path), image, typeof item.previewUrl === "string" && item.previewUrl.startsWith("data:image/") ? item.previewUrl : "");
      }
      return;
    }
    for (const file of files) await this.saveFile(file);
  }
}
