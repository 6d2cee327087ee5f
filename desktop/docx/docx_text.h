// The text of a DOCX: the main document, then the headers, footers, footnotes and endnotes its
// relationships name, each part parsed with DTDs and entity declarations ignored (nothing is
// expanded) and only the text of text runs kept; paragraph ends, breaks and tabs become line
// feeds and tabs, and a table row one line of its cells, tab-separated. Every size is bounded before a part is decompressed. Also the
// text normalisation shared with the OCR route.
//
//   docxText read = VUSK_TRY(extractDOCXTextFile(fd));   // checks, opens and reads
#pragma once

#include <string>
#include <string_view>

#include "desktop/docx/docx_archive.h"
#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr uint64_t kMaxDOCXFileBytes = 209715200;  // 200 MiB
inline constexpr uint64_t kMaxDOCXRelationshipsBytes = 1048576;
inline constexpr uint64_t kMaxDOCXTextBytes = 20971520;

// Codes of a text that is not there or too much, beside the archive's own (docx_archive.h).
inline constexpr std::string_view kDOCXNoTextCode = "docx_no_text";
inline constexpr std::string_view kDOCXTextTooLargeCode = "docx_text_too_large";

struct docxText {
  std::string text;
  // A part declared entities (a DTD): none was expanded, so a reference such as "&name;" stands
  // in the text as written.
  bool entitiesDeclared = false;
};
struct docxTextOptions {
  // Paragraphs of Word's heading styles begin with their Markdown mark ("## 事实与理由").
  bool headings = false;
};
// A regular file of 1 byte to 200 MiB: preflight, open, entry check, then the text.
Result<docxText> extractDOCXTextFile(int fd, const docxTextOptions& options = {});
// The text of an archive that passed both checks.
Result<std::string> extractDOCXTextFiles(const docxArchive& archive);
// word/footnotes.xml, word/endnotes.xml and word/header*.xml, word/footer*.xml directly in word.
bool docxAllowedTextPart(std::string_view name);
// Line ends unified, tab pairs halved, lines trimmed, leading blank lines dropped and runs of
// blank lines made one, the whole trimmed.
std::string normalizeMaterialText(std::string_view text);

}  // namespace vusk::desktop
