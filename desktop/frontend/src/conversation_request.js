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
