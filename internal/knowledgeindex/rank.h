// The full-text rank of knowledge searches: a function of the full-text index, `knowledge_rank`,
// with the score of the index's own bm25() (k1 = 1.2, b = 0.75, column weights as arguments, an
// IDF per phrase from the number of rows that hold it), bit for bit, but for two costs bm25()
// pays. To find how many rows hold a phrase it walks every one of them (a phrase in half of
// 146,000 chunks: 118 million instructions, more than the rest of the search): given estimates,
// a phrase is counted only up to kCountedPhraseRows rows, and one found in more takes its
// estimate as the count (never below what was counted). And each row's size is looked up by a
// statement of the index's own: the caller joins the row's record of column sizes instead (the
// index's table chunks_fts_docsize), read here as the index reads it; NULL leaves it to the
// index. Without estimates, or for a phrase in fewer rows, nothing differs from bm25().
//
//   VUSK_TRY(RegisterRank(db));  // once per connection
//   SELECT f.rowid, knowledge_rank(chunks_fts, ?1, d.sz, 0.0, 4.0, 2.5, 1.0)
//     FROM chunks_fts f LEFT JOIN chunks_fts_docsize d ON d.id = f.rowid WHERE chunks_fts MATCH ?2
//   with ?1 bound to RankEstimates(&estimates), or to RankEstimates(nullptr) for bm25()'s counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/base/error.h"
#include "internal/knowledgeindex/sqlite.h"

namespace vusk::knowledgeindex {

inline constexpr char kRankFunction[] = "knowledge_rank";
// As many rows as a search ranks: a phrase in more is common enough that its IDF is small.
inline constexpr int64_t kCountedPhraseRows = 4000;

// How many rows hold each phrase of one full-text query, in the order of the query's phrases;
// asked only for a phrase held by more than kCountedPhraseRows rows, and only when the query has
// exactly `Phrases()` phrases (the index drops a phrase it cannot look up, which would shift them).
class PhraseEstimates {
 public:
  virtual ~PhraseEstimates() = default;
  virtual size_t Phrases() const = 0;
  // nullopt: the phrase is counted to its last row.
  virtual std::optional<int64_t> Estimate(size_t phrase) = 0;
};

// Adds the function to the connection's full-text module.
Status RegisterRank(Database& db);

// The value of the function's first argument; `estimates` must outlive the statement's steps.
SqlPointer RankEstimates(PhraseEstimates* estimates);

}  // namespace vusk::knowledgeindex
