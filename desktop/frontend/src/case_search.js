// The case page's material search: the lawyer's query goes to SearchCaseMaterials (limit 20);
// each hit shows its material, the headings above it and a snippet; materials the search could
// not read are named with the reason in words. A newer query supersedes an answer still on its way;
// a running search can be cancelled, and then ends with the program's words for it.
import * as api from "./api.js";
import { clear, h, plain } from "./dom.js";
import { labelOf, t } from "./labels.js";
import { mark, markShown } from "./timing.js";

export class CaseSearch {
  constructor() {
    this.root = "";
    this.seq = 0;
  }

  element(root) {
    this.root = root;
    this.seq += 1;
    const query = h("input", { type: "search", "aria-label": t("searchMaterials"), placeholder: t("searchPlaceholder"),
      maxlength: "500" });
    this.results = h("div", { class: "case-search-results" });
    this.cancelButton = h("button", { type: "button", class: "case-search-cancel", hidden: true,
      onclick: () => this.cancel() }, t("searchCancel"));
    const form = h("form", { class: "case-search" }, query, h("button", { type: "submit" }, t("search")), this.cancelButton);
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.run(query.value.trim());
    });
    return h("div", {}, form, this.results);
  }

  async run(q) {
    if (!q) return;
    const seq = ++this.seq;
    const root = this.root;
    mark("search-start");
    clear(this.results).append(h("p", { class: "muted" }, t("searching")));
    this.cancelButton.hidden = false;
    let answer;
    try {
      answer = await api.call("SearchCaseMaterials", root, q, 20);
    } catch (err) {
      if (seq === this.seq) clear(this.results).append(h("p", { class: "form-error" }, plain(err.message)));
      return;
    } finally {
      if (seq === this.seq) this.cancelButton.hidden = true;
    }
    if (seq !== this.seq) return;
    this.render(answer);
    markShown("search-shown");
  }

  async cancel() {
    const seq = this.seq;
    this.cancelButton.disabled = true;
    try {
      await api.call("CancelCaseSearch", this.root);
    } catch (err) {
      if (seq === this.seq) this.results.append(h("p", { class: "form-error" }, plain(err.message)));
    } finally {
      this.cancelButton.disabled = false;
    }
  }

  render(answer) {
    const hits = Array.isArray(answer?.results) ? answer.results : [];
    const skipped = Array.isArray(answer?.skipped) ? answer.skipped : [];
    clear(this.results);
    if (hits.length === 0) this.results.append(h("p", { class: "muted" }, t("noHits")));
    if (hits.length) {
      this.results.append(h("ol", { class: "plain hits" }, hits.map((hit) => {
        const path = Array.isArray(hit.headingPath) ? hit.headingPath.map(plain).filter(Boolean) : [];
        return h("li", { class: "hit" },
          h("div", { class: "hit-head" }, h("strong", {}, plain(hit.fileName)),
            hit.articleNumber ? h("span", { class: "badge" }, plain(hit.articleNumber)) : null),
          path.length ? h("div", { class: "hit-path muted" }, path.join(" › ")) : null,
          h("p", { class: "hit-snippet" }, plain(hit.snippet)));
      })));
    }
    const count = Number(answer?.skippedCount) || 0;
    if (count > 0) {
      this.results.append(h("div", { class: "hit-skipped" },
        h("p", { class: "muted" }, t("searchSkipped", count)),
        h("ul", { class: "plain" }, skipped.map((s) => h("li", {}, plain(s.fileName) + "：" +
          labelOf("skip", s.reason, t("skip_other")))))));
    }
    if (answer?.truncated) this.results.append(h("p", { class: "muted" }, t("searchTruncated")));
  }
}
