#include "internal/knowledgeindex/rank.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

// The arithmetic below is bm25()'s, operation for operation, so that the same counts give the same
// doubles: this file is built without contracting a multiply and an add into one (CMakeLists).

namespace vusk::knowledgeindex {
namespace {

constexpr char kEstimatesType[] = "vusk_knowledge_phrase_estimates";

// What one query's rows share: computed at its first row, kept by the index with the query.
struct QueryStats {
  std::vector<double> idf;
  std::vector<double> freq;  // the current row's weighted hits per phrase
  double avgdl = 0;
};

struct RowCount {
  int64_t rows = 0;
  int64_t stop_after = std::numeric_limits<int64_t>::max();
};

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  auto* count = static_cast<RowCount*>(user);
  return ++count->rows >= count->stop_after ? SQLITE_DONE : SQLITE_OK;
}

// The rows holding `phrase`: every one counted, or with estimates, at most one past the bound and
// then the estimate.
int PhraseRows(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase, PhraseEstimates* estimates,
               int64_t* rows) {
  RowCount count;
  if (estimates != nullptr) count.stop_after = kCountedPhraseRows + 1;
  int rc = api->xQueryPhrase(fts, phrase, &count, CountRow);
  if (rc != SQLITE_OK || count.rows <= kCountedPhraseRows || estimates == nullptr) {
    *rows = count.rows;
    return rc;
  }
  if (std::optional<int64_t> estimate = estimates->Estimate(static_cast<size_t>(phrase))) {
    *rows = std::max(*estimate, count.rows);
    return SQLITE_OK;
  }
  RowCount all;
  rc = api->xQueryPhrase(fts, phrase, &all, CountRow);
  *rows = all.rows;
  return rc;
}

int Stats(const Fts5ExtensionApi* api, Fts5Context* fts, PhraseEstimates* estimates, QueryStats** out) {
  *out = static_cast<QueryStats*>(api->xGetAuxdata(fts, 0));
  if (*out != nullptr) return SQLITE_OK;
  auto* stats = new (std::nothrow) QueryStats;
  if (stats == nullptr) return SQLITE_NOMEM;
  const int phrases = api->xPhraseCount(fts);
  if (estimates != nullptr && estimates->Phrases() != static_cast<size_t>(phrases)) estimates = nullptr;
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) stats->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    int64_t hits = 0;
    rc = PhraseRows(api, fts, i, estimates, &hits);
    // Below zero for a phrase in more than half the rows: the index takes a tiny weight instead.
    double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    stats->idf.push_back(idf);
  }
  stats->freq.assign(stats->idf.size(), 0.0);
  if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, stats, [](void* p) { delete static_cast<QueryStats*>(p); });
  if (rc != SQLITE_OK) {
    delete stats;
    return rc;
  }
  *out = stats;
  return SQLITE_OK;
}

// The row's size in tokens from its record of column sizes (one varint per column, as the index
// stores them), or false when the record is not one the index itself would read.
bool RowTokens(sqlite3_value* sizes, int columns, int* tokens) {
  if (sizes == nullptr || sqlite3_value_type(sizes) != SQLITE_BLOB) return false;
  const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(sizes));
  const int n = sqlite3_value_bytes(sizes);
  int at = 0, sum = 0;
  for (int column = 0; column < columns; ++column) {
    // Up to three bytes (two million tokens); anything longer is left to the index.
    uint32_t v = 0;
    int len = 0;
    do {
      if (at + len >= n || len == 3) return false;
      v = (v << 7) | (p[at + len] & 0x7f);
    } while ((p[at + len++] & 0x80) != 0);
    at += len;
    sum += static_cast<int>(v);
  }
  if (at != n) return false;
  *tokens = sum;
  return true;
}

// knowledge_rank(table, estimates, sizes, weight of column 0, weight of column 1, ...)
void Rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  auto* estimates = argc > 0 ? static_cast<PhraseEstimates*>(sqlite3_value_pointer(argv[0], kEstimatesType)) : nullptr;
  sqlite3_value* sizes = argc > 1 ? argv[1] : nullptr;
  constexpr int kFirstWeight = 2;
  const int weights = std::max(argc - kFirstWeight, 0);
  QueryStats* stats = nullptr;
  int rc = Stats(api, fts, estimates, &stats);
  int insts = 0;
  if (rc == SQLITE_OK) {
    std::fill(stats->freq.begin(), stats->freq.end(), 0.0);
    rc = api->xInstCount(fts, &insts);
  }
  for (int i = 0; rc == SQLITE_OK && i < insts; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) {
      stats->freq[phrase] += weights > column ? sqlite3_value_double(argv[kFirstWeight + column]) : 1.0;
    }
  }
  double size = 0.0;
  if (rc == SQLITE_OK) {
    int tokens = 0;
    if (!RowTokens(sizes, api->xColumnCount(fts), &tokens)) rc = api->xColumnSize(fts, -1, &tokens);
    size = static_cast<double>(tokens);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  double score = 0.0;
  for (size_t i = 0; i < stats->idf.size(); ++i) {
    const double f = stats->freq[i];
    score += stats->idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * size / stats->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

}  // namespace

Status RegisterRank(Database& db) {
  fts5_api* api = nullptr;
  Statement stmt = VUSK_TRY(db.Prepare("SELECT fts5(?1)"));
  VUSK_TRY(stmt.Bind({SqlPointer{&api, "fts5_api_ptr"}}));
  VUSK_TRY(stmt.Step());
  if (api == nullptr || api->iVersion < 2) return Error::New("知识库全文索引不支持排序函数");
  if (api->xCreateFunction(api, kRankFunction, nullptr, &Rank, nullptr) != SQLITE_OK) {
    return Error::New(sqlite3_errmsg(db.raw()));
  }
  return {};
}

SqlPointer RankEstimates(PhraseEstimates* estimates) { return SqlPointer{estimates, kEstimatesType}; }

}  // namespace vusk::knowledgeindex
