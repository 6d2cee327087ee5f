// What of a redacted bundle the model will read in clear, told before the request goes, with the
// one action to redact the case numbers too (the bundle is then prepared afresh) and the one to
// send it as it stands. The writing panel, the case analysis and the red team's disclosure show
// the same words.
import * as api from "./api.js";
import { append, clear, h, plain } from "./dom.js";
import { t } from "./labels.js";

// Fills `box` with `notice` and its two actions; hides it when there is no notice. `again` runs
// after the switch is set, `accept` when she sends as it is, `fail` with an error of the switch.
export function showLeftInClear(box, root, notice, { again, accept, fail }) {
  clear(box);
  box.hidden = !notice;
  if (!notice) return;
  const redact = h("button", { class: "left-in-clear-redact", onclick: async () => {
    redact.disabled = true;
    try {
      await api.call("SetCaseRedactionCaseNumbers", root, true);
      await again();
    } catch (err) {
      fail(err);
      redact.disabled = false;
    }
  } }, t("writingRedactRest"));
  const send = h("button", { class: "left-in-clear-send", onclick: () => accept() }, t("writingSendAnyway"));
  append(box, [h("p", { class: "form-error" }, plain(notice)), h("div", { class: "card-actions" }, redact, send)]);
}

// What the program is told she chose: it refuses a bundle with findings in clear unless the
// request carries her answer to the very notice she saw. Only asked once she chose to send.
export function leftInClearAnswer(notice) {
  return notice ? { answer: "send", notice } : null;
}
