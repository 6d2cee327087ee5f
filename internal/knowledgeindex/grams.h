// Which chunks can hold a short term, without reading every chunk. The table chunk_grams keeps,
// for every piece of one or two characters (ASCII letters folded to lower case) of a chunk's
// title, stored heading path and content, the rowids of the chunks that hold it: one record per
// piece and block of 4,096 rowids, a sorted list of offsets or, once dense, a bitmap. A term of one
// character is looked up as itself, a longer one as its pairs of neighbours, so the candidates of
// a query are the chunks holding every piece of every term; the caller checks each against the
// text, so candidates may be too many but never too few:
//   - a trigger names every chunk inserted or changed in chunk_grams_pending, whatever program
//     wrote it, and a pending chunk is a candidate until the next write folds it in;
//   - a chunk with bytes that are not UTF-8 is always a candidate;
//   - a deleted chunk's pieces are cleared from its stored text before it goes (a row deleted by
//     another program leaves pieces behind, which only cost a check).
//
//   GramWriter grams;
//   grams.ForgetRow(rowid, title, heading, content);  // before deleting the row
//   VUSK_TRY(grams.Flush(db));                          // before every commit
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/knowledgeindex/sqlite.h"

namespace vusk::knowledgeindex {

// Whether another program left chunks that the table does not hold yet.
Result<bool> GramsPending(Database& db);

// Creates the tables and the trigger; an index that had chunks but no table yet gets its table
// filled from the stored chunks, in one transaction.
Status EnsureGramIndex(Database& db);

// The distinct piece keys of one chunk, or {kAlwaysCandidate} when a column is not UTF-8.
inline constexpr int64_t kAlwaysCandidate = -1;
std::vector<int64_t> ChunkGrams(std::string_view title, std::string_view heading, std::string_view content);
// The piece keys a term needs, or nullopt when the term is not UTF-8 (then only a scan finds it).
std::optional<std::vector<int64_t>> TermGrams(std::string_view term);

// Collects the pieces of deleted chunks and folds the pending chunks in on Flush. One per write
// transaction; Flush runs inside it.
class GramWriter {
 public:
  void ForgetRow(int64_t rowid, std::string_view title, std::string_view heading, std::string_view content);
  Status Flush(Database& db);

 private:
  Status Write(Database& db);  // applies and forgets the collected changes

  // Offsets to clear and to set, by (piece, block); within one key clears go first.
  struct Change {
    std::vector<uint16_t> clear, set;
  };
  std::map<std::pair<int64_t, int64_t>, Change> changes_;
};

// The candidate rowids of a query's terms in ascending order.
class GramCandidates {
 public:
  // nullopt when a term cannot be looked up.
  static Result<std::optional<GramCandidates>> Find(Database& db, const std::vector<std::string>& terms);
  // Up to `n` more candidates; empty at the end.
  std::vector<int64_t> Next(size_t n);
  // How many candidates there are in all, given or not.
  size_t Count() const;

 private:
  using Bits = std::array<uint64_t, 64>;
  std::map<int64_t, Bits> blocks_;  // only blocks with a candidate
  int64_t next_ = 0;                // the lowest rowid not yet given
};

}  // namespace vusk::knowledgeindex
