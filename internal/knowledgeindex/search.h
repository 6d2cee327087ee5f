// Searching a knowledge folder: every search first brings the folder's index up to date (walking
// the folder only when its change feed cannot vouch that nothing changed), then runs a
// trigram full-text query (BM25 weighted per column) or, when a term is shorter than three
// characters or nothing is found, LIKE conditions over the chunks that the short-term index
// names (the same matches as a scan of every chunk); candidates are re-scored with
// title and heading bonuses, at most two per document are kept, and each carries a snippet and
// a citation. Answers are cached process-wide by folder, revision, normalised query and limit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/knowledgeindex/index.h"

namespace vusk::knowledgeindex {

inline constexpr int64_t kMaxQueryRunes = 500;
inline constexpr size_t kMaxQueryTerms = 32;
inline constexpr int64_t kDefaultResultLimit = 8;
inline constexpr int64_t kMaxResultLimit = 50;
inline constexpr size_t kCacheEntries = 128;
inline constexpr char kBackendFTS[] = "sqlite-fts5";
inline constexpr char kBackendLike[] = "sqlite-like-fallback";

struct SearchOptions {
  int64_t Limit = 0;  // below 1: 8; above 50: 50
  bool ForceSync = false;
};

struct SearchResult {
  std::string Title;
  std::string RelativePath;
  std::optional<std::vector<std::string>> HeadingPath;
  std::string ArticleNumber;
  std::string Snippet;
  double Score = 0;
  std::string Citation;
  std::string ProvenanceID;
  std::string DocumentHash;
  std::string ChunkHash;
  int64_t CharStart = 0;
  int64_t CharEnd = 0;
};

struct SearchResponse {
  std::string Query;
  std::vector<SearchResult> Results;
  std::string Revision;
  std::string Backend;
  bool CacheHit = false;
  std::string IndexedAt;
  SyncDiagnostics Diagnostics;
};

// The answer as JSON with the keys query, results, revision, backend, cacheHit, indexedAt and
// diagnostics; "headingPath" is null for a chunk without headings, "articleNumber" and
// "warnings" are left out when empty.
json::Value ResponseJSON(const SearchResponse& response);

Result<SearchResponse> Search(const Context& ctx, const std::string& root, const std::string& query,
                              const SearchOptions& options, const IndexSettings& settings = {});

// Which way a search finds its chunks. Users get `Best`: the full-text index when every term has
// three characters or more and it finds something, else the LIKE conditions, checked only on the
// chunks the short-term index names; the best two chunks of each document are picked here. The
// others (tests and benchmarks) take one way only, and the last two answer slower, as one
// statement ranking in the database: `LikeScan` checks the LIKE conditions on every chunk (the
// same answers), `FullTextInDatabase` ranks with the index's own bm25(), counting every row of
// each phrase (the same answers but where a phrase in more than 4,000 chunks is weighed by the
// short-term index's estimate of its rows, see rank.h).
enum class SearchPath { Best, FullText, Like, FullTextInDatabase, LikeScan };

struct ChunkMatches {
  std::vector<SearchResult> Results;  // best first, at most two per document, at most the limit
  std::string Backend;
  std::vector<std::string> Notes;  // warnings for the answer
};

// The search of an open, synced index, without the cache.
Result<ChunkMatches> SearchChunks(Database& db, const std::string& query, int64_t limit, SearchPath path);

// Split at white space, joined with single blanks, Unicode lower case.
std::string NormalizeQuery(std::string_view query);
// The distinct normalised pieces of the query split at quotes, parentheses and white space.
std::vector<std::string> QueryTerms(std::string_view query);
// Each piece as a quoted FTS5 phrase (quotes doubled), joined with " AND ".
std::string BuildFTSQuery(std::string_view query);
// "!" -> "!!", "%" -> "!%", "_" -> "!_".
std::string EscapeLike(std::string_view text);

}  // namespace vusk::knowledgeindex
