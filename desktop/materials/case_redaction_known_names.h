// The parts of detection that know a party by its names rather than by a pattern: the short
// form a document defines for a party ("杭州恒远建材有限公司（以下简称恒远公司）"), the titles
// that are never a party (《中华人民共和国公司法》, a statute named bare before "法"), and every
// occurrence of every known name in whatever form the text writes it (wrapped over a line,
// spaced, full-width), so each party is found whole wherever it stands.
//
//   for (const caseRedactionAlias& a : findCaseRedactionAliases(text)) ...
//   for (const caseRedactionKnownSpan& s : findCaseRedactionKnownNames(text, names)) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::desktop {

// Where a short-form definition opens right after a name ("（以下简称", "（下称", "，下称" …):
// the byte of `text` it starts at, from `from` on; npos for none.
size_t caseRedactionDefinitionAt(std::string_view text, size_t from);
// Where the definition that opens at `at` has said "以下简称": the short form starts there.
size_t caseRedactionDefinitionEnd(std::string_view text, size_t at);

// A short form a text defines: the name before the definition (ending at `ownerEnd`) and the
// short form inside it. Role words ("原告", "甲方", "本公司") are no short form of a party.
struct caseRedactionAlias {
  size_t ownerEnd = 0;
  size_t start = 0, end = 0;  // the short form's bytes
};
std::vector<caseRedactionAlias> findCaseRedactionAliases(std::string_view text);

// Whether the company-shaped name at [start, end) is the title of a law, a regulation or a book
// rather than a party: inside 《》, or followed by "法" (中华人民共和国公司法), or the state's
// own name (中华人民共和国…).
bool caseRedactionTitleName(std::string_view text, size_t start, size_t end);

struct caseRedactionKnownName {
  std::string text;  // as the register or the text writes it
  size_t owner = 0;  // the caller's index of the party it names
};
struct caseRedactionKnownSpan {
  size_t start = 0, end = 0;
  size_t name = 0;  // index into the names
};
// Every occurrence of every name, the longest where several start at one place, never
// overlapping, at most `max`. Names shorter than two characters are passed over.
std::vector<caseRedactionKnownSpan> findCaseRedactionKnownNames(std::string_view text,
                                                                const std::vector<caseRedactionKnownName>& names,
                                                                size_t max);

}  // namespace vusk::desktop
