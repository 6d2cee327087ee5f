#include "internal/knowledgeindex/hits.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "internal/knowledgeindex/rank.h"
#include "internal/knowledgeindex/search.h"

namespace vusk::knowledgeindex {
namespace {

// The rows of a full-text query, counted up to `limit` (-1: all).
Result<int64_t> MatchedRows(Database& db, const std::string& match, int64_t limit) {
  return db.QueryInt("SELECT count(*) FROM (SELECT 1 FROM chunks_fts WHERE chunks_fts MATCH ? LIMIT ?)", {match, limit});
}

// The short-term index's estimate of how many chunks hold a phrase: those holding every pair of
// its neighbouring characters, which are the chunks holding it unless some hold the pairs apart
// (and, with letters outside ASCII, may miss a few the full-text index folds alike).
std::optional<int64_t> CandidateCount(Database& db, const std::string& piece) {
  auto found = GramCandidates::Find(db, {piece});
  if (!found.ok() || !*found) return std::nullopt;
  return static_cast<int64_t>((*found)->Count());
}

// How many rows hold each phrase, as bm25() counts them (its phrase alone, with the query's
// columns), but that a phrase in more than kCountedPhraseRows rows takes the estimate when it
// may. `read` is how many rows of the query were read, up to its limit: the query ANDs its
// phrases, so each is in at least as many, and a query of one phrase read to the end is its count.
Result<std::vector<int64_t>> PhraseRows(Database& db, const FullTextQuery& q, int64_t read) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < q.pieces.size(); ++i) {
    int64_t rows = 0;
    if (q.pieces.size() == 1 && read < q.limit) {
      rows = read;
    } else if (!q.estimated) {
      rows = VUSK_TRY(MatchedRows(db, q.PhraseMatch(i), -1));
    } else {
      rows = read > kCountedPhraseRows ? read : VUSK_TRY(MatchedRows(db, q.PhraseMatch(i), kCountedPhraseRows + 1));
      if (rows > kCountedPhraseRows) {
        std::optional<int64_t> estimate = CandidateCount(db, q.pieces[i]);
        rows = estimate ? std::max(*estimate, rows) : VUSK_TRY(MatchedRows(db, q.PhraseMatch(i), -1));
      }
    }
    out.push_back(rows);
  }
  return out;
}

}  // namespace

void AddHit(Hits* hits, int64_t rid, double rank, std::string_view path, int64_t index) {
  // A document's chunks have neighbouring rowids, so its hits mostly come one after another.
  size_t document = hits->rows.empty() ? 0 : hits->rows.back().document;
  if (hits->rows.empty() || hits->documents[document] != path) {
    auto it = hits->numbers.find(path);
    if (it == hits->numbers.end()) {
      it = hits->numbers.emplace(std::string(path), hits->documents.size()).first;
      hits->documents.emplace_back(path);
    }
    document = it->second;
  }
  hits->rows.push_back({rid, rank, index, document});
}

int64_t MergeHits(Hits* hits) {
  std::sort(hits->rows.begin(), hits->rows.end(), [](const Hit& a, const Hit& b) {
    return a.rid != b.rid ? a.rid < b.rid : a.rank < b.rank;
  });
  hits->rows.erase(std::unique(hits->rows.begin(), hits->rows.end(), [](const Hit& a, const Hit& b) { return a.rid == b.rid; }),
                   hits->rows.end());
  std::sort(hits->chunkless.begin(), hits->chunkless.end());
  hits->chunkless.erase(std::unique(hits->chunkless.begin(), hits->chunkless.end()), hits->chunkless.end());
  return static_cast<int64_t>(hits->rows.size() + hits->chunkless.size());
}

std::string RowidList(const std::vector<int64_t>& rowids) {
  std::string out = "[";
  for (size_t i = 0; i < rowids.size(); ++i) fmt::format_to(std::back_inserter(out), "{}{}", i ? "," : "", rowids[i]);
  return out + "]";
}

std::string QuotedPhrase(std::string_view piece) {
  std::string phrase = "\"";
  for (char ch : piece) phrase += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return phrase + "\"";
}

Result<int64_t> ReadFullText(Database& db, Statement& stmt, const FullTextQuery& q, Hits* hits) {
  RankTable table;
  VUSK_TRY(stmt.Reset({RankTablePointer(&table), q.Match(), q.limit}));
  const size_t first = hits->rows.size();
  std::vector<double> terms;  // each kept row's, one after another
  int64_t read = 0;
  while (VUSK_TRY(stmt.Step())) {
    ++read;
    if (sqlite3_column_type(stmt.raw(), 2) == SQLITE_NULL) {
      hits->chunkless.push_back(stmt.Int(0));
      continue;
    }
    if (!AppendRowTerms(stmt.Bytes(1), table.phrases, &terms)) return Error::New("知识库全文排序数据无效");
    AddHit(hits, stmt.Int(0), 0.0, stmt.Bytes(2), stmt.Int(3));
  }
  if (terms.empty()) return read;
  if (table.phrases != q.pieces.size()) {
    // The index dropped a phrase: the phrases cannot be told apart here, so it weighs them.
    std::map<int64_t, double> ranks;
    Statement bm25 = VUSK_TRY(db.Prepare("SELECT rowid, bm25(chunks_fts,0.0,4.0,2.5,1.0) FROM chunks_fts WHERE "
                                         "chunks_fts MATCH ? LIMIT ?"));
    VUSK_TRY(bm25.Bind({q.Match(), q.limit}));
    while (VUSK_TRY(bm25.Step())) ranks[bm25.Int(0)] = bm25.Double(1);
    for (size_t k = first; k < hits->rows.size(); ++k) hits->rows[k].rank = ranks[hits->rows[k].rid];
    return read;
  }
  std::vector<double> idf;
  for (int64_t rows : VUSK_TRY(PhraseRows(db, q, read))) idf.push_back(PhraseIdf(table.rows, rows));
  for (size_t k = first; k < hits->rows.size(); ++k) {
    hits->rows[k].rank = RankValue(table, idf, terms.data() + (k - first) * (1 + table.phrases));
  }
  return read;
}

// The conditions are tested here, once per column and term: a term without ASCII letters is found
// by a byte search as instr() finds it (the term is UTF-8, so a match never starts inside a
// character), one with letters by the database's LIKE, for its folding.
Result<Hits> CandidateHits(Database& db, GramCandidates& candidates, const std::string& query,
                           const std::vector<std::string>& terms, size_t want) {
  struct Term {
    std::string_view text;
    bool letters;
  };
  std::vector<Term> tests;
  std::string sql = "SELECT rowid, document_path, chunk_index, title, heading_path, content, title LIKE ? ESCAPE '!'";
  std::vector<SqlValue> args{EscapeLike(NormalizeQuery(query))};
  for (const std::string& term : terms) {
    const bool letters = std::any_of(term.begin(), term.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    tests.push_back({term, letters});
    if (!letters) continue;
    sql += ", title LIKE ? ESCAPE '!', heading_path LIKE ? ESCAPE '!', content LIKE ? ESCAPE '!'";
    std::string pattern = "%";
    pattern += EscapeLike(term);
    pattern += '%';
    args.insert(args.end(), {pattern, pattern, pattern});
  }
  sql += " FROM chunks WHERE rowid IN (SELECT value FROM json_each(?)) ORDER BY rowid";
  Statement stmt = VUSK_TRY(db.Prepare(sql));
  auto holds = [](std::string_view text, std::string_view term) {
    return ::memmem(text.data(), text.size(), term.data(), term.size()) != nullptr;
  };
  Hits found;
  for (size_t batch = want; found.rows.size() < want;) {
    const std::vector<int64_t> rowids = candidates.Next(batch);
    if (rowids.empty()) break;
    args.push_back(RowidList(rowids));
    VUSK_TRY(stmt.Reset(args));
    args.pop_back();
    while (found.rows.size() < want && VUSK_TRY(stmt.Step())) {
      int64_t score = stmt.Int(6) != 0 ? 100 : 0;
      bool all = true;
      int column = 7;
      for (const Term& t : tests) {
        bool title = false, heading = false, content = false;
        if (t.letters) {
          title = stmt.Int(column++) != 0;
          heading = stmt.Int(column++) != 0;
          content = stmt.Int(column++) != 0;
        } else {
          title = holds(stmt.Bytes(3), t.text);
          heading = holds(stmt.Bytes(4), t.text);
          content = holds(stmt.Bytes(5), t.text);
        }
        all = all && (content || title || heading);
        score += (title ? 12 : 0) + (heading ? 6 : 0) + (content ? 1 : 0);
      }
      if (all) AddHit(&found, stmt.Int(0), -1.0 * static_cast<double>(score), stmt.Bytes(1), stmt.Int(2));
    }
    const size_t need = want - found.rows.size();
    batch = need + need / 4 + 64;
  }
  return found;
}


}  // namespace vusk::knowledgeindex
