// The writing request that the case page's writing panel arms and puts into the case
// conversation's composer. One form for every document, a heading per part, in this order:
//
//   # 文书写作任务        what to write, and that the whole document comes back as the answer
//   ## 文书类型           the kind, with the parts such a document usually has
//   ## 文书模板           the chosen case template between its markers, or that none was chosen
//   ## 律师的写作要求     the lawyer's instructions as she typed them
//   ## 案件材料           with redaction on: the audited redacted copies between their markers,
//                         the only material the turn may use (its tools are all denied); off: where
//                         in the case folder the model reads the materials itself
//
// The program binds the exact text to the tab and refuses any other, so it is built here once,
// never edited on the page, and starts and ends without white space (the composer trims what it
// sends).
import { t } from "./labels.js";

// The document kinds the panel offers, in the lawyer's words, each with the parts such a
// document has.
export const writingKinds = ["complaint", "defence", "appeal", "representation", "lawyerLetter", "legalOpinion"];

export function writingKindName(kind) {
  return t(`writingKind_${kind}`);
}

// `kind`: one of writingKinds; `template`: {name, content} of a prepared case template or null;
// `instructions`: the lawyer's text; `materials`: {content, fileCount} of the redacted copies
// with redaction on, null with it off.
export function writingPrompt({ kind, template, instructions, materials }) {
  const name = writingKindName(kind);
  const lines = [
    t("writingPromptTask"),
    t("writingPromptTaskText", name),
    "",
    t("writingPromptKind"),
    name,
    t("writingPromptKindParts", t(`writingKindParts_${kind}`)),
    "",
    t("writingPromptTemplate"),
  ];
  if (template) {
    lines.push(t("writingPromptTemplateUse", String(template.name ?? "")), t("writingPromptTemplateBegin"),
      String(template.content ?? "").trim(), t("writingPromptTemplateEnd"));
  } else {
    lines.push(t("writingPromptTemplateNone"));
  }
  const asked = String(instructions ?? "").trim();
  lines.push("", t("writingPromptInstructions"), asked || t("writingPromptInstructionsNone"), "", t("writingPromptMaterials"));
  if (materials) {
    // The bundle goes in exactly as the program prepared it: the program checks that the request
    // holds it once, byte for byte.
    lines.push(t("writingPromptRedacted", Number(materials.fileCount) || 0), t("writingPromptMaterialsBegin"),
      String(materials.content ?? ""), t("writingPromptMaterialsEnd"));
  } else {
    lines.push(t("writingPromptCaseFolder"));
  }
  return lines.join("\n");
}
