// The legal document model: a lawyer's Markdown (an answer, a progress report) turned into a small,
// format-neutral list of blocks whose text lies in runs with simple formatting. The DOCX and PDF
// writers both render from it, so both formats show the same structure. Only visible text
// survives: hidden HTML content and link targets other than http(s) are dropped, and every size
// is capped before any writer sees it.
//
//   LegalDocument doc = VUSK_TRY(parseLegalDocument(markdown));
//   std::string bytes = VUSK_TRY(buildLegalDocumentDOCXWithMetadata(doc, author, company, app));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

struct LegalRun {
  std::string text;  // may hold "\n": a line break inside the block
  bool bold = false;
  bool italic = false;
  bool underline = false;  // exactly when the run lies inside a link that passed safeDeliveryLink
  bool code = false;
  std::string link;  // a target that passed safeDeliveryLink; empty when none

  bool SameFormat(const LegalRun& other) const {
    return bold == other.bold && italic == other.italic && underline == other.underline &&
           code == other.code && link == other.link;
  }
};

enum class LegalBlockKind { kParagraph = 0, kHeading = 1, kListItem = 2, kQuote = 3, kCode = 4, kRule = 5, kTable = 6 };

using LegalCell = std::vector<LegalRun>;
using LegalRow = std::vector<LegalCell>;

struct LegalBlock {
  LegalBlockKind kind = LegalBlockKind::kParagraph;
  int level = 0;  // 1..6 for a heading
  std::vector<LegalRun> runs;
  int listDepth = 0;
  std::vector<LegalRow> table;  // row 0 is the header; rows may differ in length
  bool tableHead = false;
};

struct LegalDocument {
  std::string title;
  std::vector<LegalBlock> blocks;
};

inline constexpr size_t kLegalMaxCodePoints = 200000;
inline constexpr size_t kLegalMaxBlocks = 5000;
inline constexpr size_t kLegalMaxCells = 5000;
inline constexpr size_t kLegalMaxRowCells = 100;
inline constexpr std::string_view kLegalDefaultTitle = "法律文书";

// Checks the raw text and repairs the structure answers often lack: a short first line becomes
// the title, Chinese numbered lines become headings.
Result<std::string> prepareLegalDocumentMarkdown(std::string_view markdown);
// The one way other code builds the model; runs prepareLegalDocumentMarkdown first.
Result<LegalDocument> parseLegalDocument(std::string_view markdown);

// The runs' text, each link that its text does not already show added in full-width parentheses.
std::string plainLegalRuns(const std::vector<LegalRun>& runs);
// The trimmed target when it is http(s) and at most 2,048 bytes; otherwise empty.
std::string safeDeliveryLink(std::string_view target);
// The visible lines of an HTML block; refuses a hidden element (script, style, …) left open.
Result<std::string> safeVisibleHTMLText(std::string_view html);
// The visible text of inline HTML: text, line breaks, rules and image descriptions.
std::string safeVisibleInlineHTML(std::string_view html);

// The layout patterns both writers test on a block's trimmed plain text. A signature line
// ("律师：张三") is tested first and wins over a salutation line ("此致").
bool isLegalSignatureLine(std::string_view trimmed);
// A salutation or an addressee ("某某人民法院"): flush left.
bool isLegalSalutationLine(std::string_view trimmed);
// "此致": indented two characters, as pleadings set it.
bool isLegalClosingLine(std::string_view trimmed);

}  // namespace vusk::desktop
