// The hits of a knowledge search before they are ranked: the chunks that a full-text query or
// the short-term index's candidates give, each with its rank value (lower ranks higher), its
// document and its chunk index. The search (search.cpp) keeps the best two of each document and
// reads the texts of the best; the ranks are those the database would give.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/knowledgeindex/grams.h"
#include "internal/knowledgeindex/sqlite.h"

namespace vusk::knowledgeindex {

// A chunk hit, and the hits of one search: each document's path is kept once and hits name it
// by number.
struct Hit {
  int64_t rid;
  double rank;
  int64_t index;
  size_t document;
};
struct Hits {
  std::vector<Hit> rows;
  std::vector<std::string> documents;
  std::map<std::string, size_t, std::less<>> numbers;  // of documents
  std::vector<int64_t> chunkless;                       // hits whose chunk row is gone
};

// Adds a hit; a document's path is looked up only when it is not the last hit's.
void AddHit(Hits* hits, int64_t rid, double rank, std::string_view path, int64_t index);

// Hits read by more than one statement: each chunk once, with the better of its ranks (as
// MIN(rank_value) ... GROUP BY rid has it). Returns how many chunks were hit, those without a
// row included.
int64_t MergeHits(Hits* hits);

// Rowids as a JSON array, for json_each().
std::string RowidList(const std::vector<int64_t>& rowids);

// A piece of a query as the full-text query quotes it (quotes doubled).
std::string QuotedPhrase(std::string_view piece);

// One full-text query of the pieces, ANDed, within the columns `columns` names ("" for all).
struct FullTextQuery {
  std::vector<std::string> pieces;
  std::string columns;
  int64_t limit;
  bool estimated;  // a phrase in more than kCountedPhraseRows rows may take the estimate
  std::string Match() const {
    std::string out;
    for (const std::string& p : pieces) out += (out.empty() ? "" : " AND ") + QuotedPhrase(p);
    return columns.empty() ? out : columns + " : (" + out + ")";
  }
  std::string PhraseMatch(size_t i) const {
    return columns.empty() ? QuotedPhrase(pieces[i]) : columns + " : " + QuotedPhrase(pieces[i]);
  }
};

// Reads the rows of one full-text query into `hits`, ranked as bm25() ranks them but that a
// phrase in more than kCountedPhraseRows rows may be weighed by the short-term index's estimate
// (rank.h); `stmt` is the hits statement of search.cpp. Returns how many rows it read.
Result<int64_t> ReadFullText(Database& db, Statement& stmt, const FullTextQuery& q, Hits* hits);

// The first `want` chunks among the short-term index's candidates that hold every term, in rowid
// order as a scan finds them, each ranked by the LIKE conditions' score.
Result<Hits> CandidateHits(Database& db, GramCandidates& candidates, const std::string& query,
                           const std::vector<std::string>& terms, size_t want);

}  // namespace vusk::knowledgeindex
