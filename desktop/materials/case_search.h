// Keyword search over a case's materials, without an index: every search reads the Markdown copy
// of each completed material (or the audited redacted texts it is given), cuts it into chunks
// along its headings (Markdown and the headings of Chinese legal texts), scores the chunks
// against the query's terms and spreads the best ones over documents and positions.
//
//   auto found = VUSK_TRY(searchCaseMaterialsContext(ctx, root, "违约金", 20));
//   for (const auto& r : found.results) show(r.fileName, r.headingPath, r.snippet);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/account/project_access.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr size_t kMaxCaseSearchQueryRunes = 500;
inline constexpr int kDefaultCaseSearchLimit = 20;
inline constexpr int kMaxCaseSearchLimit = 50;
inline constexpr size_t kMaxCaseSearchDocuments = 5000;
inline constexpr size_t kMaxCaseSearchChunks = 12000;
inline constexpr uint64_t kMaxCaseSearchTextBytes = 8ull << 20;
inline constexpr uint64_t kMaxCaseSearchTotalBytes = 64ull << 20;
inline constexpr size_t kMaxCaseSearchSkipped = 5000;
inline constexpr size_t kMaxCaseSearchDirectoryEntries = 25000;

struct caseSearchChunk {
  std::string id, documentID, fileName, sourceKind, sourceRelativePath, parsedRelativePath;
  std::string content;  // trimmed
  std::vector<std::string> keywords, headingPath;
  std::string articleNumber;
  int64_t charStart = 0, charEnd = 0;  // code points of the prepared text, before trimming
};

struct CaseSearchResult {
  std::string id, documentId, fileName;
  std::vector<std::string> headingPath;
  std::string articleNumber, snippet;
  double score = 0;
  std::string rankReason;
  int64_t charStart = 0, charEnd = 0;
  std::string sourceKind, sourceRelativePath, parsedRelativePath;
  bool redacted = false;
};

struct CaseSearchSkippedMaterial {
  std::string fileName, reason;
  // The listing's own words for a material she renamed, removed or changed in the case folder
  // (what the reason's code alone would call a re-import); empty for the search's own skips.
  std::string message;
};

struct CaseSearchResponse {
  std::string query;
  std::vector<CaseSearchResult> results;
  int64_t documentCount = 0, chunkCount = 0, skippedCount = 0;
  std::vector<CaseSearchSkippedMaterial> skipped;
  bool truncated = false;
  std::string searchedAt;
};
json::Value caseSearchResponseJSON(const CaseSearchResponse& response);
json::Value caseSearchResultJSON(const CaseSearchResult& result);

// ---- chunks and terms (case_search_chunks.cpp) ----

// None while the context runs; the search's own time-out or cancel text once it ended.
std::optional<Error> caseSearchContextError(const Context& ctx);
// 24 lower-case hex digits: the first 12 bytes of the text's SHA-256.
std::string caseSearchHash(std::string_view text);

struct caseSearchHeading {
  bool heading = false;
  int level = 0;
  std::string title, articleNumber;
};
caseSearchHeading parseCaseSearchHeading(std::u32string_view line);
// ToLower, with a fast path for the texts a search meets: ASCII and the caseless block of
// U+3000 to U+9FFF (CJK punctuation, kana, Han).
std::string caseSearchLower(std::string_view text);
// A search's form of a text: lower-cased, and an amount's thousands separators dropped
// ("386,400" and "386，400" as "386400"), so that either way of writing it finds the other.
// `kept`, when given, gets for each character of the result the index of its character in the
// text (what a snippet cut from the text needs).
std::string caseSearchForm(std::string_view text);
std::u32string caseSearchFormRunes(std::u32string_view lowered, std::vector<size_t>* kept = nullptr);

struct caseSearchDocument {
  std::string documentID, fileName, sourceKind, sourceRelativePath, parsedRelativePath;
};
Result<std::vector<caseSearchChunk>> chunkCaseSearchDocument(const Context& ctx, const caseSearchDocument& doc,
                                                             std::string_view text);
// The cut for a piece whose window runs from `from` to `to` (characters).
size_t findCaseSearchBoundary(std::u32string_view text, size_t from, size_t to);

// The query's terms in order: ASCII words, then each Chinese run (when short) and its 4-, 3- and
// 2-character n-grams; never a stop word, a single character or a repeat.
std::vector<std::string> caseSearchQueryTerms(std::string_view query, size_t most);
std::map<std::string, int> caseSearchTermFrequency(std::string_view text, size_t most);
// The term counts of a text as caseSearchTermFrequency counts them (case_search_counts.cpp).
// Han n-grams of 2 to 4 characters, most of the candidates, are counted under a packed integer
// key in a flat table; ASCII words and longer runs under their text.
class caseSearchCounts {
 public:
  caseSearchCounts(std::string_view text, size_t most);
  size_t size() const { return words_.size() + grams_; }
  // Every term with its count, in no particular order.
  std::vector<std::pair<std::string, int>> Entries() const;
  // The counts of the terms over the product of the roots of the number of terms and of the
  // sum of squared counts (at least 1).
  double Cosine(const std::vector<std::string>& terms) const;

 private:
  int CountOf(std::string_view term) const;
  bool Add(std::string_view word);  // false once the limit ended the counting
  bool AddGram(uint64_t key);
  size_t Slot(uint64_t key) const;
  void Grow();

  size_t most_;
  bool full_ = false;
  std::unordered_map<std::string, int> words_;
  std::vector<uint64_t> keys_;  // 0: empty
  std::vector<int> counts_;
  size_t grams_ = 0;
};

std::vector<std::string> extractCaseSearchKeywords(std::string_view text, size_t wanted);

// ---- ranking (case_search_rank.cpp) ----

Result<std::vector<CaseSearchResult>> rankCaseSearchChunks(const Context& ctx, const std::vector<caseSearchChunk>& chunks,
                                                           std::string_view query, int limit);
std::string makeCaseSearchSnippet(std::string_view content, std::string_view lowered_query,
                                  const std::vector<std::string>& terms);

// ---- the searches (case_search.cpp) ----

Result<CaseSearchResponse> searchCaseMaterialsContext(const Context& ctx, const std::string& case_root,
                                                      std::string_view query, int limit);
// Over redacted texts, labelled "脱敏材料 k". A text that cannot be searched fails the search,
// except one that is too large, which is skipped as the original would be.
Result<CaseSearchResponse> searchAuditedCaseMaterialsContext(const Context& ctx, std::string_view query, int limit,
                                                             const std::vector<std::string>& texts);

struct caseSearchDirectory {
  std::vector<std::string> names;  // the system's order; "." and ".." left out
  bool cut = false;                // stopped at 25,000 entries
};
Result<caseSearchDirectory> readCaseSearchDirectory(const Context& ctx, const std::string& folder);

// At most two calls of SearchCaseMaterials search at once in the process; a waiting one leaves
// when its context ends.
class caseSearchAdmission {
 public:
  explicit caseSearchAdmission(size_t n) : free_(n) {}
  bool Acquire(const Context& ctx);
  void Release();
  size_t Available();
  // Searches waiting for a slot.
  size_t Waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
  size_t waiting_ = 0;
};
caseSearchAdmission& caseSearchSlots();

inline constexpr std::chrono::milliseconds kCaseSearchLimit{15000};

// The bound methods' jobs: one search per case root (a newer one cancels the older), each
// bounded by `limit` (15 s unless a test lengthens it), waiting for admission included.
class caseSearchJobs {
 public:
  explicit caseSearchJobs(std::chrono::milliseconds limit = kCaseSearchLimit) : limit_(limit) {}
  Result<CaseSearchResponse> Search(const AuthSession& session, const Context& parent, std::string_view root,
                                    std::string_view query, int limit);
  // Whether a running search of the case (same account, sign-in and case) was cancelled.
  Result<bool> Cancel(const AuthSession& session, std::string_view root);

 private:
  struct job {
    std::function<void()> cancel;
    ownedProjectAccess access;
  };
  const std::chrono::milliseconds limit_;
  std::mutex mu_;  // guards jobs_ only; never held while searching
  std::map<std::string, std::shared_ptr<job>> jobs_;
};

}  // namespace vusk::desktop
