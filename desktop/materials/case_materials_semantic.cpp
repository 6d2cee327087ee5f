// The derived files of a material that are pure functions of its text: the semantic record
// (entities, parties, key dates, amounts and terms, document type, chunks), the Markdown copy
// and the cleaning of the extraction's warnings for the processing report.
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "desktop/materials/case_materials.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// One row of the extraction table: the pattern finds an entity, the labels are searched for in the
// text just before it, and the label found (or the fallback) becomes the value stored under the
// attribute name.
struct entityKind {
  const char* type;
  // A plain pointer because RE2 objects cannot be copied, while the rows are copied out of the
  // initializer list.
  const RE2* pattern;
  double confidence;
  const char* attribute;
  // Listed by priority: nearbyMaterialLabel returns the first one present, not the one closest to
  // the match.
  std::vector<std::string> labels;
  std::string fallback;
};

// The table is built on the first call and stays allocated until the process ends, so the compiled
// patterns are reused for every material. The order of the rows counts: the row index breaks ties
// when entities are sorted.
const std::vector<entityKind>& EntityKinds() {
  // In the amount pattern a currency mark is required and the unit is optional. RE2 takes the
  // first alternative that fits, so 万元 and 万美元 must stand before the bare 万, or 人民币5万元 would lose
  // its 元.
  static const auto* kinds = new std::vector<entityKind>{
      {"amount", new RE2(R"((?:人民币|￥|¥|RMB|USD|\$|EUR|€)\s*([0-9,.]+)\s*(万元|亿元|元|万美元|欧元|万)?)"), 0.9,
       "amountType", {"合同金额", "总价款", "报酬", "费用", "违约金", "赔偿金", "定金", "标的额"}, "金额"},
      {"date", new RE2(R"((?:[0-9]{4}\s*年\s*[0-9]{1,2}\s*月\s*[0-9]{1,2}\s*日?|[0-9]{4}[-/][0-9]{1,2}[-/][0-9]{1,2}))"),
       0.85, "dateType", {"签署日期", "签订日期", "生效日期", "到期日期", "终止日期", "履行期限", "开庭日期"}, "日期"},
      {"term", new RE2(R"([0-9]+\s*(?:年|个月|月|日|天|个工作日|工作日|周|星期))"), 0.85, "termType",
       {"有效期", "履行期", "租赁期", "保修期", "质保期", "宽限期"}, "期限"},
      {"ratio", new RE2(R"((?:[0-9]+(?:\.[0-9]+)?\s*%|百分之[一二三四五六七八九十百千零]+))"), 0.9, "ratioType",
       {"违约金", "年利率", "月利率", "日利率", "股权比例", "持股比例"}, "比例"},
      {"location", new RE2(R"([\p{Han}]{2,30}(?:人民法院|人民检察院|仲裁委员会|公证处))"), 0.9, "locationType", {}, "司法机构"},
  };
  return *kinds;
}

// Replaces each occurrence of what, or deletes it when no replacement is given. The searched text
// must not be empty, since an empty one would match without moving the index forward.
std::string RemoveAll(std::string_view text, std::string_view what, std::string_view with = "") {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with(what)) {
      out += with;
      i += what.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool Contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Names the role of a match from the words in front of it, such as 签订日期 before a date. The
// fallback is returned when no label stands there.
std::string nearbyMaterialLabel(std::string_view text, size_t start, const std::vector<std::string>& labels,
                                const std::string& fallback) {
  // The window is 30 bytes, about ten Chinese characters in UTF-8: a match at byte 100 looks at
  // bytes 70 to 99, one at byte 12 looks at 0 to 11. It may begin inside a character, which only
  // hides a label that was cut.
  const size_t from = start > 30 ? start - 30 : 0;
  const std::string_view window = text.substr(from, start - from);
  for (const std::string& l : labels) {
    if (Contains(window, l)) return l;
  }
  return fallback;
}

std::string trailingChineseUnit(std::string_view match) {
  const std::string_view trimmed = TrimSpace(match);
  // Longer units come before those they end with: 10个工作日 also ends with 日, and 3个月 with 月, so the
  // short ones first would give the wrong unit.
  for (const char* unit : {"个工作日", "工作日", "个月", "星期", "年", "月", "日", "天", "周"}) {
    if (trimmed.ends_with(unit)) return unit;
  }
  return "";
}

struct entity {
  std::string type, text, normalized, unit;
  double confidence = 0;
  // Byte offsets into the material's text, with end one past the last byte.
  size_t start = 0, end = 0;
  std::string attributeKey, attributeValue;
  size_t kindOrder = 0;
};

// The record keeps the first entities and key values of a text: a chat log of many megabytes
// holds a date on every line, and a record of all of them would outgrow what a material's
// record may be (its commit would fail every time).
constexpr size_t kMaxEntities = 2000;
// Applies separately to the key dates, amounts and terms, and counts distinct normalized values,
// not occurrences.
constexpr size_t kMaxKeyValues = 100;

// Runs each kind over the whole text on its own, then merges the results by position. Matches of
// different kinds may overlap: 2024年3月5日 is a date, and its 2024年 is also found as a term.
std::vector<entity> extractCaseMaterialEntities(std::string_view text) {
  std::vector<entity> found;
  const auto& kinds = EntityKinds();
  for (size_t k = 0; k < kinds.size(); ++k) {
    const entityKind& kind = kinds[k];
    size_t pos = 0, of_kind = 0;
    re2::StringPiece m;
    // The first of each kind are enough: the record keeps the first of all.
    while (of_kind++ < kMaxEntities && pos <= text.size() &&
           kind.pattern->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      // The match points into the text itself, so subtracting the pointers gives its byte offset.
      const size_t start = static_cast<size_t>(m.data() - text.data());
      const size_t end = start + m.size();
      // The next search begins after this match. An empty match would still move on by one byte,
      // so the loop always ends.
      pos = end > start ? end : start + 1;
      entity e{.type = kind.type, .text = std::string(m.data(), m.size()), .confidence = kind.confidence,
               .start = start, .end = end, .attributeKey = kind.attribute, .kindOrder = k};
      const std::string_view t = e.text;
      if (e.type == "amount") {
        std::string number, unit;
        // The search above asked for the whole match only, so the pattern runs again on the
        // matched text to get the number and unit groups.
        RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), *kind.pattern, &number, &unit);
        // An amount without a unit counts as 元: ￥1,200 is normalized to 1200元, while 人民币1,200万元
        // becomes 1200万元.
        e.unit = unit.empty() ? "元" : unit;
        e.normalized = RemoveAll(number, ",") + e.unit;
      } else if (e.type == "date") {
        // 2024/3/5 becomes 2024-3-5, and blanks inside 2024年 3月 5日 disappear. The two notations
        // are not converted into each other and no zeros are added, so the same day written both
        // ways gives two values.
        e.normalized = RemoveAll(RemoveAll(t, " "), "/", "-");
      } else if (e.type == "term") {
        e.normalized = RemoveAll(t, " ");
        e.unit = trailingChineseUnit(t);
      } else if (e.type == "ratio") {
        e.normalized = RemoveAll(t, " ");
        e.unit = "%";
      } else {
        e.normalized = std::string(TrimSpace(t));
      }
      // The location row has no labels, so its attribute is the fixed fallback.
      e.attributeValue = e.type == "location" ? kind.fallback : nearbyMaterialLabel(text, start, kind.labels, kind.fallback);
      found.push_back(std::move(e));
    }
  }
  // Matches were collected kind by kind; sorting by position makes the cap below keep the earliest
  // of the text. At the same start the shorter match goes first, then the earlier row of the
  // table.
  std::stable_sort(found.begin(), found.end(), [](const entity& a, const entity& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.kindOrder < b.kindOrder;
  });
  std::vector<entity> out;
  std::set<std::string> seen;
  for (entity& e : found) {
    if (out.size() == kMaxEntities) break;
    // The start offset is part of the key, so the same value at two places stays two entities. The
    // key is built before the entity is moved away.
    if (seen.insert(e.type + '\0' + e.normalized + '\0' + std::to_string(e.start)).second) out.push_back(std::move(e));
  }
  return out;
}

// Returns type and subtype by keywords found anywhere in the text. The first test that holds
// decides, so the order is the rule: a text with both 诉讼请求 and 合同 is a complaint, not a contract.
std::pair<std::string, std::string> inferCaseMaterialType(std::string_view t) {
  if (Contains(t, "起诉状") || Contains(t, "诉讼请求")) return {"pleading", "complaint"};
  if (Contains(t, "答辩状") || Contains(t, "答辩意见")) return {"pleading", "answer"};
  if (Contains(t, "判决书") || Contains(t, "本院认为")) return {"judgment", "civil_judgment"};
  if (Contains(t, "证据") && (Contains(t, "清单") || Contains(t, "目录"))) return {"evidence", "evidence_list"};
  if (Contains(t, "中华人民共和国") && Contains(t, "条")) return {"statute", "national_law"};
  // What gets past this line is a contract: it names 合同 or 协议, or has both 甲方 and 乙方. The tests
  // below only choose the subtype.
  if (!Contains(t, "合同") && !Contains(t, "协议") && !(Contains(t, "甲方") && Contains(t, "乙方"))) return {"other", ""};
  if (Contains(t, "买卖") || Contains(t, "购销")) return {"contract", "sales_contract"};
  if (Contains(t, "租赁")) return {"contract", "lease_contract"};
  if (Contains(t, "借款") || Contains(t, "贷款")) return {"contract", "loan_contract"};
  if (Contains(t, "劳动")) return {"contract", "employment_contract"};
  return {"contract", "general_contract"};
}

// The format must take exactly one int. Four digits are a minimum width: 7 gives chunk-0007, and
// 12345 keeps all its digits.
std::string Numbered(const char* format, size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, static_cast<int>(n));
  return buf;
}

// Gathers lines into chunks, starting a new one at a heading and ending one that has grown long
// enough. Lines are kept whole.
json::Value chunkCaseMaterial(std::string_view text) {
  static const RE2 heading(R"(^(?:第[一二三四五六七八九十百0-9]+[章节条]|[一二三四五六七八九十]+[、.]|[0-9]+[、.)．])\s*(.*)$)");
  json::Value chunks = json::Value::array();
  std::string chunk, title;
  size_t chunk_start = 0, offset = 0;
  auto close = [&] {
    const std::string trimmed(TrimSpace(chunk));
    if (!trimmed.empty()) {
      json::Value c = {{"id", Numbered("chunk-%04d", chunks.size() + 1)}};
      if (!title.empty()) c["title"] = title;
      c["text"] = trimmed;
      c["start"] = chunk_start;
      c["end"] = chunk_start + trimmed.size();
      chunks.push_back(std::move(c));
      // A title belongs to one chunk only: when a long section is cut by size, the part that
      // follows has no title unless it begins with a heading.
      title.clear();
    }
    chunk.clear();
  };
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const std::string_view trimmed = TrimSpace(line);
    // The length limit keeps a long numbered paragraph from being taken for a heading.
    const bool is_heading = RuneCount(trimmed) <= 80 &&
                            RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), heading);
    // The old chunk must be closed before the start and title are set, or it would be stored under
    // the new heading.
    if (is_heading && !chunk.empty()) close();
    // An empty line leaves the chunk empty, so the start moves past empty lines at its beginning.
    if (chunk.empty()) chunk_start = offset;
    if (is_heading) title = std::string(trimmed);
    if (!chunk.empty()) chunk += '\n';
    chunk += line;
    // Checked after a whole line is added, so a chunk can exceed 1800 characters by the rest of
    // its last line.
    if (RuneCount(chunk) >= 1800) close();
    // One more byte for the line break: after a first line abc, the second begins at offset 4.
    offset += line.size() + 1;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Stores what remains after the last line; for an empty text there is nothing, and the array
  // stays empty.
  close();
  return chunks;
}

json::Value EntityJSON(const entity& e, size_t n) {
  json::Value v = {{"id", Numbered("e%04d", n)}, {"type", e.type}, {"text", e.text}, {"normalized", e.normalized}};
  if (!e.unit.empty()) v["unit"] = e.unit;
  v["confidence"] = e.confidence;
  v["start"] = e.start;
  v["end"] = e.end;
  v["attributes"] = json::Value{{e.attributeKey, e.attributeValue}};
  return v;
}

std::string joinMaterialEntityValues(const json::Value& entities) {
  std::vector<std::string> values;
  for (const json::Value& e : entities) values.push_back(e["normalized"].get<std::string>());
  return Join(values, "、");
}

}  // namespace

// Entities are numbered from 1 in text order. The key lists hold copies with the same ids, so a
// key date can be traced to its entity; ratios and locations appear among the entities only.
json::Value buildCaseMaterialSemantic(std::string_view document_id, std::string_view file_name, std::string_view text) {
  json::Value dates = json::Value::array(), amounts = json::Value::array(),
              terms = json::Value::array(), entities = json::Value::array();
  std::set<std::string> date_values, amount_values, term_values;
  const std::vector<entity> found = extractCaseMaterialEntities(text);
  for (size_t i = 0; i < found.size(); ++i) {
    const entity& e = found[i];
    const json::Value v = EntityJSON(e, i + 1);
    entities.push_back(v);
    auto key = [&](std::set<std::string>& values, json::Value& list) {
      // The first occurrence of a value represents it: 2024-3-5 written three times gives three
      // entities and one key date.
      if (values.size() < kMaxKeyValues && values.insert(e.normalized).second) list.push_back(v);
    };
    if (e.type == "date") key(date_values, dates);
    if (e.type == "amount") key(amount_values, amounts);
    if (e.type == "term") key(term_values, terms);
  }
  const auto [type, subtype] = inferCaseMaterialType(text);
  json::Value out = {{"version", 1}, {"documentId", document_id}, {"fileName", file_name}, {"documentType", type}};
  if (!subtype.empty()) out["subtype"] = subtype;
  out["parties"] = caseMaterialParties(text);
  out["keyDates"] = dates;
  out["keyAmounts"] = amounts;
  out["keyTerms"] = terms;
  out["entities"] = entities;
  out["chunks"] = chunkCaseMaterial(text);
  return out;
}

namespace {

// How the text was read, in the lawyer's words; the report keeps the engine's own name.
std::string ReadingLabel(std::string_view engine) {
  if (engine == "direct_read") return "直接读取文本";
  if (engine == "docx_xml") return "读取 DOCX 文字";
  // An engine name may mention both tools, so the combined case has to be tested before either one
  // alone.
  const bool layer = Contains(engine, "pymupdf"), ocr = Contains(engine, "tesseract");
  if (layer && ocr) return "读取 PDF 文字层并识别扫描页（tesseract）";
  if (layer) return "读取 PDF 文字层";
  if (ocr) return "文字识别（tesseract）";
  return "文字识别";
}

// The keys are the types inferCaseMaterialType returns; a type without a row here is shown as
// 其他材料.
std::string DocumentTypeLabel(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"contract", "合同"},          {"pleading", "诉讼文书"}, {"judgment", "裁判文书"},
      {"evidence", "证据材料"},      {"statute", "法律法规"},  {"other", "其他材料"}};
  for (const auto& [key, label] : kLabels) {
    if (key == type) return std::string(label);
  }
  return "其他材料";
}

}  // namespace

std::string buildCaseMaterialMarkdown(std::string_view name, const caseMaterialExtraction& extraction,
                                      const json::Value& semantic) {
  std::string md = "# " + std::string(name) + "\n\n";
  md += "> 读取方式：" + ReadingLabel(extraction.Engine) + "；文书类型：" +
        DocumentTypeLabel(semantic["documentType"].get<std::string>());
  if (extraction.OCRPerformed) {
    md += "；OCR：是";
    // A confidence of zero is left out instead of being shown as 0%; 0.87 is shown as 87%.
    if (extraction.Confidence > 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "（置信度 %.0f%%）", extraction.Confidence * 100);
      md += buf;
    }
  }
  if (extraction.ReviewNeeded) md += "；建议人工复核";
  md += "\n\n";
  const json::Value& parties = semantic["parties"];
  const json::Value& dates = semantic["keyDates"];
  const json::Value& amounts = semantic["keyAmounts"];
  // The heading is written only when at least one of the three lists has something to show under
  // it.
  if (!parties.empty() || !dates.empty() || !amounts.empty()) {
    md += "## 自动提取要素\n\n";
    if (!parties.empty()) {
      std::vector<std::string> names;
      for (const json::Value& p : parties) {
        const std::string n = p["name"].get<std::string>();
        names.push_back(p.contains("role") ? n + "（" + p["role"].get<std::string>() + "）" : n);
      }
      md += "- 当事人：" + Join(names, "、") + "\n";
    }
    if (!dates.empty()) md += "- 日期：" + joinMaterialEntityValues(dates) + "\n";
    if (!amounts.empty()) md += "- 金额：" + joinMaterialEntityValues(amounts) + "\n";
    md += "\n";
  }
  md += "## 解析正文\n\n" + extraction.Text + "\n";
  return md;
}

// Keeps warnings that are short, printable and free of path marks. The others are replaced
// together by one general line at the end, however many were dropped.
std::vector<std::string> safeCaseMaterialWarnings(const std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  bool dropped = false;
  for (const std::string& w : warnings) {
    const std::string t(TrimSpace(w));
    // A slash or backslash anywhere drops the warning, so file paths do not reach the report; a
    // harmless and/or is dropped too.
    if (validCaseMaterialFailureMetadata(t, 1000) && !Contains(t, "/") && !Contains(t, "\\") &&
        !Contains(ToLower(t), "file:")) {
      out.push_back(t);
    } else {
      dropped = true;
    }
  }
  if (dropped) out.push_back("处理引擎报告需律师复核");
  return out;
}

}  // namespace vusk::desktop
