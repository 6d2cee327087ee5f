// The full-text rank of knowledge searches: the score of the index's own bm25() (k1 = 1.2,
// b = 0.75, column weights, an IDF per phrase from the number of rows that hold it), bit for bit,
// but without two costs bm25() pays on every search. To find how many rows hold a phrase it walks
// every one of them (a phrase in half of 146,000 chunks: 118 million instructions, more than the
// rest of the search); here a phrase is counted only up to kCountedPhraseRows rows, and the
// search gives an estimate for one found in more (never below what was counted). And it looks
// up each row's size by a statement of its own; here the caller joins the row's record of column
// sizes (the index's table chunks_fts_docsize), read as the index reads it.
//
// The index's function `knowledge_rank_terms` gives, for each row, what the row adds to its
// rank (its size and each phrase's weighted hits) and notes the table's totals; the search
// weighs the phrases once the rows are read (a query whose rows run past the bound needs no
// count at all) and ranks each row with RankValue.
//
//   VUSK_TRY(RegisterRank(db));  // once per connection
//   SELECT f.rowid, knowledge_rank_terms(chunks_fts, ?1, d.sz, 0.0, 4.0, 2.5, 1.0)
//     FROM chunks_fts f LEFT JOIN chunks_fts_docsize d ON d.id = f.rowid WHERE chunks_fts MATCH ?2
//   with ?1 bound to RankTablePointer(&table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/knowledgeindex/sqlite.h"

namespace vusk::knowledgeindex {

inline constexpr char kRankTermsFunction[] = "knowledge_rank_terms";
// As many rows as a search ranks: a phrase in more is common enough that its IDF is small.
inline constexpr int64_t kCountedPhraseRows = 4000;

// The table's totals and the query's number of phrases, noted at the query's first row.
struct RankTable {
  bool noted = false;
  int64_t rows = 0;
  int64_t tokens = 0;
  size_t phrases = 0;
};


// Adds knowledge_rank_terms to the connection's full-text module.
Status RegisterRank(Database& db);

// The value of the function's first argument; `table` must outlive the statement's steps.
SqlPointer RankTablePointer(RankTable* table);

// What one row adds to its rank, from the function's value, appended to `out`: its size in
// tokens, then each phrase's hits weighted by column. False when it is not one for `phrases`.
bool AppendRowTerms(std::string_view value, size_t phrases, std::vector<double>* out);

// bm25()'s weight of a phrase held by `hits` of the table's `rows` rows.
double PhraseIdf(int64_t rows, int64_t hits);

// bm25()'s value for a row (lower ranks higher) from its terms as AppendRowTerms gives them,
// with one IDF per phrase.
double RankValue(const RankTable& table, const std::vector<double>& idf, const double* row);

}  // namespace vusk::knowledgeindex
