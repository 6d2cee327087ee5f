// What a case analysis freezes when the case is past one snapshot's limits (500 materials, 1 MB
// of text): the lawyer is told how far over it is and which material alone is, and chooses the
// materials, and of a scan read page by page the pages, with the running total shown. The
// program keeps her choice for the case and checks it again when it freezes.
import { h } from "./dom.js";
import { t } from "./labels.js";

const list = (v) => (Array.isArray(v) ? v : []);

// 1,048,576 bytes as "1 MB", 812,000 as "793 KB", a few bytes as "1 KB" and none as "0 KB".
export function textSize(bytes) {
  const n = Number(bytes) || 0;
  return n >= 1048576 ? t("sizeMB", (n / 1048576).toFixed(2).replace(/\.?0+$/, ""))
    : t("sizeKB", n > 0 ? Math.max(1, Math.round(n / 1024)) : 0);
}

// The chooser for an answer of PrepareCaseAnalysisMaterials that carries `overLimit`; `freeze`
// gets the choice as the program takes it ([{name, from?, to?}]).
export function analysisChooser(answer, freeze) {
  const over = answer.overLimit || {};
  const maxBytes = Number(over.maxBytes) || 1048576, maxMaterials = Number(over.maxMaterials) || 500;
  const rows = list(answer.choices).map((c) => {
    const pages = Number(c.pages) || 0;
    const box = h("input", { type: "checkbox", class: "analysis-choice-box" });
    const from = pages ? h("input", { type: "number", min: "1", max: String(pages), value: "1", class: "analysis-page",
      "aria-label": t("analysisPageFrom") }) : null;
    const to = pages ? h("input", { type: "number", min: "1", max: String(pages), value: String(pages), class: "analysis-page",
      "aria-label": t("analysisPageTo") }) : null;
    const range = () => {
      if (!pages) return null;
      const a = Math.max(1, Math.min(pages, Math.floor(Number(from.value) || 1)));
      const b = Math.max(a, Math.min(pages, Math.floor(Number(to.value) || pages)));
      return a === 1 && b === pages ? null : [a, b];
    };
    // A part of a scan is counted by its share of the pages; the program counts it exactly.
    const bytes = () => {
      const r = range();
      return r ? Math.ceil((Number(c.bytes) || 0) * (r[1] - r[0] + 1) / pages) : Number(c.bytes) || 0;
    };
    const li = h("li", { class: "analysis-choice" },
      h("label", {}, box, " ", h("span", { class: "analysis-choice-name", title: String(c.name ?? "") }, String(c.name ?? ""))), " ",
      h("span", { class: "muted" }, pages ? t("analysisChoiceSizePages", textSize(c.bytes), pages) : textSize(c.bytes)),
      pages ? h("span", { class: "analysis-pages" }, " ", t("analysisPagesFrom"), " ", from, " – ", to, " ", t("analysisPagesTo")) : null,
      c.overAlone ? h("span", { class: "badge warn" }, t(pages ? "analysisOverAlonePages" : "analysisOverAlone")) : null);
    return { c, box, from, to, range, bytes, li };
  });
  const total = h("p", { class: "analysis-chosen" });
  const button = h("button", { class: "primary analysis-freeze-chosen" }, t("analysisFreezeChosen"));
  const update = () => {
    const chosen = rows.filter((r) => r.box.checked);
    const bytes = chosen.reduce((n, r) => n + r.bytes(), 0);
    const fits = chosen.length > 0 && chosen.length <= maxMaterials && bytes <= maxBytes;
    total.textContent = t("analysisChosenTotal", chosen.length, textSize(bytes), textSize(maxBytes));
    total.classList.toggle("over", !fits && chosen.length > 0);
    button.disabled = !fits;
  };
  for (const r of rows) {
    for (const input of [r.box, r.from, r.to]) input?.addEventListener("input", update);
  }
  button.addEventListener("click", () => {
    freeze(rows.filter((r) => r.box.checked).map((r) => {
      const range = r.range();
      return range ? { name: r.c.name, from: range[0], to: range[1] } : { name: r.c.name };
    }));
  });
  // Hundreds of materials are chosen by their names, not box by box: the rows her words name
  // are shown, and all of those shown ticked (or every tick taken back) at once.
  const filter = h("input", { type: "search", class: "analysis-choice-filter", "aria-label": t("analysisChoiceFilter"),
    placeholder: t("analysisChoiceFilterHint") });
  const shown = () => rows.filter((r) => !r.li.hidden);
  filter.addEventListener("input", () => {
    const words = filter.value.trim().split(/\s+/).filter(Boolean);
    for (const r of rows) r.li.hidden = !words.every((w) => String(r.c.name ?? "").includes(w));
  });
  const tick = (rowsOf, on) => {
    for (const r of rowsOf) r.box.checked = on;
    update();
  };
  update();
  return h("div", { class: "analysis-chooser" },
    h("p", { class: "analysis-over" }, t("analysisOverLimit", Number(over.materials) || 0, textSize(over.bytes), textSize(maxBytes), maxMaterials)),
    h("div", { class: "analysis-choice-tools" }, filter,
      h("button", { type: "button", class: "link", onclick: () => tick(shown(), true) }, t("analysisChooseShown")),
      h("button", { type: "button", class: "link", onclick: () => tick(rows, false) }, t("analysisChooseNone"))),
    h("ul", { class: "plain analysis-choices" }, rows.map((r) => r.li)), total,
    h("div", { class: "card-actions" }, button));
}
