// A request a case panel sends to a case's conversation (an analysis, a research question):
// drawn at once as the lawyer's line when that conversation is the one shown, since showing it
// again does not read its history again, then submitted. Refused, the line goes again.
import * as api from "./api.js";

export const conversationRequestEvent = "conversation:request";

export async function submitToConversation(tabId, text) {
  const detail = { tabId, text, line: null };
  window.dispatchEvent(new CustomEvent(conversationRequestEvent, { detail }));
  try {
    await api.call("SubmitToTab", tabId, text);
  } catch (err) {
    detail.line?.remove();
    throw err;
  }
}

// A legal workflow request begins with its marker line: the program binds the armed request by
// it and judges an edit by it. It never shows: the request is said in words, its text folded.
const workflowMarkerPattern =
  /^[ \t]*<!-- halvane-legal-workflow preset=([a-z-]+) case_revision=\d+ schedule_revision=\d+ snapshot=[a-f0-9]{64} -->[ \t]*(?:\r?\n|$)/;

// { marker, preset, rest }: the marker line (without its line end), the workflow it names and the
// text after it; no marker: "", "" and the text.
export function splitWorkflowMarker(text) {
  const s = String(text ?? "");
  const m = workflowMarkerPattern.exec(s);
  return m ? { marker: m[0].trim(), preset: m[1], rest: s.slice(m[0].length) } : { marker: "", preset: "", rest: s };
}

// The workflow a request asks for; "" for any other text.
export function workflowOf(text) {
  return splitWorkflowMarker(text).preset;
}
