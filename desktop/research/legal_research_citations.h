// The citation check of a manuscript: numbered citations such as [3] or [2-4], the reference
// list under a heading such as 参考文献, and web links. Every cited number must have exactly one
// reference entry, and the entry must name a document among the case's materials; links are
// classified by the kind of source. Only where a citation comes from is checked, never what it
// quotes, and every message says so. Nothing is fetched and nothing is written.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr size_t kMaxCitationManuscript = 200000;
inline constexpr size_t kMaxCitationItems = 500;

struct citationDocument {
  std::string title, relativePath, sourceKind, sourceRelativePath, parsedRelativePath;
  std::u32string normalized;
  std::set<std::u32string> bigrams;
};
// A document ready for matching: the title cut to 500 characters, normalised, its bigrams.
citationDocument makeCitationDocument(std::string title, std::string relative, std::string kind,
                                      std::string source_relative, std::string parsed_relative);

// A material of the case that cannot be read now (its file renamed, removed or changed in the
// case folder, or its parsed copy unreadable): left out of the check and named with why; a
// reference naming it is said to cite a material that is unavailable, not one that is missing.
struct citationLeftOut {
  std::string fileName, reason;
  std::string renamedTo;  // the name its raw file has now, when it was renamed
};

struct citationLocation {
  std::string rawText;
  int64_t line = 0, column = 0;
  std::string context;
};
struct citationReference {
  int64_t index = 0;
  std::string text;
};
struct citationLink {
  std::string label, url;
  int64_t line = 0;
  std::string status, sourceType, details;
};
struct citationMatch {
  const citationDocument* document = nullptr;
  double score = 0;
};

// Each with whether the limit of 500 was passed (the list then holds the first 500).
std::pair<std::vector<citationReference>, bool> extractCitationReferencesLimited(std::string_view text);
std::pair<std::vector<citationLocation>, bool> extractCitationLocationsLimited(std::string_view text);
std::pair<std::vector<citationLink>, bool> extractCitationLinksLimited(std::string_view text);
Result<std::vector<int64_t>> parseCitationIndicesChecked(std::string_view bracket);
std::string citationFilenameTitle(std::string_view text);
std::string citationDocumentTitle(std::string_view name, std::string_view text);
std::u32string normalizeCitationTitle(std::string_view text);
std::vector<std::string> citationSearchQueries(std::string_view entry);
Result<std::optional<citationMatch>> matchCitationDocumentContext(const Context& ctx, std::string_view entry,
                                                                  const std::vector<citationDocument>& documents);
citationLink classifyCitationLink(std::string label, std::string url, int64_t line, std::string_view law_database_host);
std::optional<Error> legalCitationContextError(const Context& ctx);
bool containsString(const std::vector<std::string>& list, std::string_view text);

Result<json::Value> verifyLegalCitationsContext(const Context& ctx, std::string_view manuscript,
                                                const std::vector<citationDocument>& documents,
                                                std::string_view law_database_host,
                                                const std::vector<citationLeftOut>& left_out = {});

}  // namespace vusk::desktop
