// Answers are Markdown from the model: rendered with raw HTML switched off, so a tag in an
// answer shows as text. markdown-it escapes every character of the source it does not turn
// into its own elements, and its link check refuses javascript: and data: addresses.
import MarkdownIt from "markdown-it";
import { unbidi } from "./dom.js";

const md = new MarkdownIt({ html: false, linkify: false, breaks: true });

export function renderMarkdown(el, source) {
  el.innerHTML = md.render(unbidi(String(source ?? "")));
}
