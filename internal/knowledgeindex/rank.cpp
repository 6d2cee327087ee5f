#include "internal/knowledgeindex/rank.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

// The arithmetic below is bm25()'s, operation for operation, so that the same counts give the same
// doubles: this file is built without contracting a multiply and an add into one (CMakeLists).

namespace vusk::knowledgeindex {
namespace {

constexpr char kTableType[] = "vusk_knowledge_rank_table";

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

// knowledge_rank_terms(table, rank table, sizes, weight of column 0, weight of column 1, ...):
// the row's size and each phrase's weighted hits, as doubles.
void RankTerms(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  constexpr int kFirstWeight = 2;
  auto* table = argc > 0 ? static_cast<RankTable*>(sqlite3_value_pointer(argv[0], kTableType)) : nullptr;
  if (table == nullptr || argc < kFirstWeight) {
    sqlite3_result_error(ctx, "knowledge_rank_terms: no rank table", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!table->noted) {
    sqlite3_int64 rows = 0, tokens = 0;
    rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    table->rows = rows;
    table->tokens = tokens;
    table->phrases = static_cast<size_t>(std::max(api->xPhraseCount(fts), 0));
    table->noted = rc == SQLITE_OK;
  }
  // [size, hits of phrase 0, hits of phrase 1, ...], on the stack for the queries a search makes.
  std::array<double, 64> small{};
  std::vector<double> large;
  double* terms = small.data();
  if (1 + table->phrases > small.size()) {
    large.assign(1 + table->phrases, 0.0);
    terms = large.data();
  }
  const int weights = argc - kFirstWeight;
  int insts = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &insts);
  for (int i = 0; rc == SQLITE_OK && i < insts; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK && phrase >= 0 && static_cast<size_t>(phrase) < table->phrases) {
      terms[1 + phrase] += weights > column ? sqlite3_value_double(argv[kFirstWeight + column]) : 1.0;
    }
  }
  if (rc == SQLITE_OK) {
    int tokens = 0;
    if (!RowTokens(argv[1], api->xColumnCount(fts), &tokens)) rc = api->xColumnSize(fts, -1, &tokens);
    terms[0] = static_cast<double>(tokens);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_blob(ctx, terms, static_cast<int>((1 + table->phrases) * sizeof(double)), SQLITE_TRANSIENT);
}

}  // namespace

Status RegisterRank(Database& db) {
  fts5_api* api = nullptr;
  Statement stmt = VUSK_TRY(db.Prepare("SELECT fts5(?1)"));
  VUSK_TRY(stmt.Bind({SqlPointer{&api, "fts5_api_ptr"}}));
  VUSK_TRY(stmt.Step());
  if (api == nullptr || api->iVersion < 2) return Error::New("知识库全文索引不支持排序函数");
  if (api->xCreateFunction(api, kRankTermsFunction, nullptr, &RankTerms, nullptr) != SQLITE_OK) {
    return Error::New(sqlite3_errmsg(db.raw()));
  }
  return {};
}

SqlPointer RankTablePointer(RankTable* table) { return SqlPointer{table, kTableType}; }

bool AppendRowTerms(std::string_view value, size_t phrases, std::vector<double>* out) {
  if (value.size() != (1 + phrases) * sizeof(double)) return false;
  const size_t at = out->size();
  out->resize(at + 1 + phrases);
  std::memcpy(out->data() + at, value.data(), value.size());
  return true;
}

double PhraseIdf(int64_t rows, int64_t hits) {
  // Below zero for a phrase in more than half the rows: the index takes a tiny weight instead.
  double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

double RankValue(const RankTable& table, const std::vector<double>& idf, const double* row) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  const double avgdl = static_cast<double>(table.tokens) / static_cast<double>(table.rows);
  const double size = row[0];
  double score = 0.0;
  for (size_t i = 0; i < idf.size(); ++i) {
    const double f = row[1 + i];
    score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * size / avgdl)));
  }
  return -1.0 * score;
}

}  // namespace vusk::knowledgeindex
