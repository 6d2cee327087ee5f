#include "internal/knowledgeindex/search.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/knowledgeindex/grams.h"
#include "internal/knowledgeindex/hits.h"
#include "internal/knowledgeindex/rank.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::knowledgeindex {
namespace {

constexpr int64_t kSnippetRunes = 420;
constexpr int64_t kSnippetLead = 100;

// Ranking is bounded: BM25 is computed for the first `kMaxScoredRows` full-text matches, and a
// LIKE scan stops at its first `kMaxLikeMatches` matches, so a term found in every chunk of a
// large folder costs no more than a rare one (BM25 of 20,000 matches alone took 35 ms). Past the
// bound the answer carries a note. Matches in a document's title, the strongest signal, are
// ranked too wherever they come (up to `kMaxTitleRows`), each with the better of its two
// scores. (Headings hold each article's first line, so they match as often as the text.) The de-duplication works on keys only; the chunks' texts are read for the rows
// returned.
constexpr int64_t kMaxScoredRows = 4000;
constexpr int64_t kMaxTitleRows = 1000;
constexpr int64_t kMaxLikeMatches = 5000;

const char kFTSHits[] =
    "WITH hits AS MATERIALIZED (\n\t\t\tSELECT rid, MIN(rank_value) AS rank_value FROM (\n\t\t\t\tSELECT * FROM "
    "(SELECT rowid AS rid, bm25(chunks_fts,0.0,4.0,2.5,1.0) AS rank_value FROM chunks_fts WHERE chunks_fts MATCH ? "
    "LIMIT ?)\n\t\t\t\tUNION ALL SELECT * FROM (SELECT rowid AS rid, bm25(chunks_fts,0.0,4.0,2.5,1.0) AS rank_value "
    "FROM chunks_fts WHERE chunks_fts MATCH ? LIMIT ?)\n\t\t\t) GROUP BY rid\n\t\t)";
// After a "hits" table of (rid, rank_value): the best two chunks of each document, the first
// `?` of them, with their texts and the number of hits.
const char kRankTail[] =
    ", ranked AS (\n\t\t\tSELECT hits.rid, hits.rank_value, c.document_path, c.chunk_index, ROW_NUMBER() OVER "
    "(PARTITION BY c.document_path ORDER BY hits.rank_value ASC, c.chunk_index ASC) AS document_rank FROM hits JOIN "
    "chunks c ON c.rowid=hits.rid\n\t\t), top AS (\n\t\t\tSELECT rid, rank_value, document_path, chunk_index FROM "
    "ranked WHERE document_rank <= 2 ORDER BY rank_value ASC, document_path ASC, chunk_index ASC LIMIT ?\n\t\t)\n"
    "\t\tSELECT c.title,c.document_path,c.heading_path,c.article_number,c.content,c.document_hash,c.chunk_hash,"
    "c.provenance_id,c.char_start,c.char_end,top.rank_value,(SELECT COUNT(*) FROM hits)\n\t\tFROM top JOIN chunks c "
    "ON c.rowid=top.rid ORDER BY top.rank_value ASC, top.document_path ASC, top.chunk_index ASC";

constexpr char kResultColumns[] =
    "c.title,c.document_path,c.heading_path,c.article_number,c.content,c.document_hash,c.chunk_hash,c.provenance_id,"
    "c.char_start,c.char_end";

std::vector<std::string> Pieces(std::string_view query) {
  std::string replaced(query);
  for (std::string_view mark : {"（", "）"}) {
    for (size_t at; (at = replaced.find(mark)) != std::string::npos;) replaced.replace(at, mark.size(), " ");
  }
  for (char& ch : replaced) {
    if (ch == '"' || ch == '\'' || ch == '(' || ch == ')') ch = ' ';
  }
  std::vector<std::string> out;
  std::string current;
  for (size_t i = 0; i < replaced.size();) {
    auto [r, n] = DecodeRune(replaced, i);
    const size_t width = n < 1 ? 1 : static_cast<size_t>(n);
    if (r >= 0 && IsSpace(static_cast<char32_t>(r))) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(replaced, i, width);
    }
    i += width;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The pieces as the full-text query quotes them, one phrase each.
std::vector<std::string> FTSPieces(std::string_view query) {
  std::vector<std::string> pieces = Pieces(query);
  if (pieces.empty() && !query.empty()) pieces.emplace_back(query);
  return pieces;
}

// 1 for an ASCII byte, 3 for a well-formed character of U+4000 to U+9FFF (most of Chinese text,
// none of them space), 0 for anything else, which DecodeRune reads.
size_t CommonRuneWidth(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  const auto continuation = [&](size_t at) { return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; };
  return c >= 0xE4 && c <= 0xE9 && continuation(i + 1) && continuation(i + 2) ? 3 : 0;
}

int64_t RuneCount(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t width = CommonRuneWidth(s, i);
    if (width == 0) {
      auto [r, w] = DecodeRune(s, i);
      (void)r;
      width = w < 1 ? 1 : static_cast<size_t>(w);
    }
    i += width;
  }
  return n;
}

// Byte offset of the `runes`-th code point (clamped to the end).
size_t ByteOfRune(std::string_view s, int64_t runes) {
  size_t i = 0;
  for (int64_t k = 0; k < runes && i < s.size(); ++k) {
    auto [r, w] = DecodeRune(s, i);
    (void)r;
    i += w < 1 ? 1 : static_cast<size_t>(w);
  }
  return i;
}

std::string MakeSnippet(std::string_view content, std::string_view query) {
  const int64_t total = RuneCount(content);
  if (total <= kSnippetRunes) return std::string(TrimSpace(content));
  const std::string lower = ToLower(content);
  size_t hit = std::string::npos;
  const std::string needle = ToLower(TrimSpace(query));
  if (!needle.empty()) hit = lower.find(needle);
  if (hit == std::string::npos) {
    for (const std::string& term : QueryTerms(query)) {
      hit = lower.find(term);
      if (hit != std::string::npos) break;
    }
  }
  int64_t start = 0;
  if (hit != std::string::npos) start = std::max<int64_t>(0, RuneCount(std::string_view(lower).substr(0, hit)) - kSnippetLead);
  if (start + kSnippetRunes > total) start = total - kSnippetRunes;
  const int64_t end = start + kSnippetRunes;
  const size_t from = ByteOfRune(content, start);
  const size_t to = ByteOfRune(content, end);
  std::string out;
  if (start > 0) out += "…";
  out += TrimSpace(content.substr(from, to - from));
  if (end < total) out += "…";
  return out;
}

std::string JoinLabels(const std::optional<std::vector<std::string>>& labels, std::string_view sep) {
  std::string out;
  if (!labels) return out;
  for (size_t i = 0; i < labels->size(); ++i) {
    if (i) out += sep;
    out += (*labels)[i];
  }
  return out;
}

std::string MakeCitation(const SearchResult& r) {
  std::string location = r.RelativePath;
  if (r.HeadingPath && !r.HeadingPath->empty()) location += " > " + JoinLabels(r.HeadingPath, " > ");
  if (!r.ArticleNumber.empty()) location += "（" + r.ArticleNumber + "）";
  return fmt::format("【知识库：{}；出处 {}；文档哈希 {}；分块哈希 {}】", location, r.ProvenanceID,
                     r.DocumentHash.substr(0, 12), r.ChunkHash.substr(0, 12));
}

double ScoreCandidate(const SearchResult& r, std::string_view content, const std::string& query, double rank) {
  const std::string t = NormalizeQuery(r.Title), h = NormalizeQuery(JoinLabels(r.HeadingPath, " ")),
                    c = NormalizeQuery(content);
  double score = -rank;
  if (t.find(query) != std::string::npos) score += 2.5;
  if (h.find(query) != std::string::npos) score += 1.8;
  if (c.find(query) != std::string::npos) score += 1.2;
  for (const std::string& term : QueryTerms(query)) {
    if (t.find(term) != std::string::npos) score += 0.35;
    if (h.find(term) != std::string::npos) score += 0.2;
    if (c.find(term) != std::string::npos) score += 0.1;
  }
  return score;
}

// A text as the title check compares it: every letter of any script (the full-text index folds
// their case, here they stand for each other) one mark, Chinese characters, other ideographs,
// kana, their punctuation and ASCII non-letters as they are. Nullopt for bytes that are not UTF-8.
std::optional<std::u32string> TitleShape(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    auto [rune, width] = DecodeRune(text, i);
    if (rune < 0) return std::nullopt;
    const bool ascii_letter = (rune >= 'a' && rune <= 'z') || (rune >= 'A' && rune <= 'Z');
    const bool kept = (rune < 0x80 && !ascii_letter) || (rune >= 0x3000 && rune <= 0x9FFF);
    out += kept ? static_cast<char32_t>(rune) : U'\U0010FFFF';
    i += static_cast<size_t>(width);
  }
  return out;
}

// Whether some document's title may hold every piece of the query, as the full-text index's
// title query asks: false only when none can.
Result<bool> SomeTitleMayMatch(Database& db, const std::string& query) {
  std::vector<std::u32string> pieces;
  for (const std::string& piece : Pieces(query)) {
    std::optional<std::u32string> shape = TitleShape(piece);
    if (!shape || shape->size() < 3) return true;  // not a plain trigram phrase: ask the index
    pieces.push_back(std::move(*shape));
  }
  if (pieces.empty()) return true;
  // A chunk's title is its document's.
  Statement titles = VUSK_TRY(db.Prepare("SELECT title FROM documents"));
  while (VUSK_TRY(titles.Step())) {
    std::optional<std::u32string> title = TitleShape(titles.Bytes(0));
    if (!title) return true;
    if (std::all_of(pieces.begin(), pieces.end(),
                    [&](const std::u32string& p) { return title->find(p) != std::u32string::npos; })) {
      return true;
    }
  }
  return false;
}

// The labels of a stored heading path, a JSON array (strings only are labels); nullopt for
// anything else. The index writes it compact, so labels without escapes are read here directly.
std::optional<std::vector<std::string>> ReadHeadingPath(std::string_view text) {
  if (text == "[]") return std::vector<std::string>();
  if (text.size() >= 4 && text.front() == '[' && text.back() == ']' && IsValidUtf8(text)) {
    std::vector<std::string> labels;
    for (size_t at = 1;;) {
      const size_t end = text[at] == '"' ? text.find('"', at + 1) : std::string_view::npos;
      if (end == std::string_view::npos || end + 1 >= text.size()) break;
      const std::string_view label = text.substr(at + 1, end - at - 1);
      if (std::any_of(label.begin(), label.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; })) {
        break;
      }
      labels.emplace_back(label);
      if (end + 2 == text.size()) return labels;  // the closing bracket
      if (text[end + 1] != ',') break;
      at = end + 2;
    }
  }
  auto heading = json::Parse(text);
  if (!heading.ok() || !heading->is_array()) return std::nullopt;
  std::vector<std::string> labels;
  for (const auto& l : *heading) {
    if (l.is_string()) labels.push_back(l.get<std::string>());
  }
  return labels;
}

// A result from the ten columns of kResultColumns, read from column 0 on.
SearchResult ReadResult(const Statement& stmt, const std::string& query, const std::string& normalised, double rank) {
  SearchResult r;
  r.Title = stmt.Text(0);
  r.RelativePath = stmt.Text(1);
  r.HeadingPath = ReadHeadingPath(stmt.Bytes(2));
  r.ArticleNumber = stmt.Text(3);
  const std::string content = stmt.Text(4);
  r.DocumentHash = stmt.Text(5);
  r.ChunkHash = stmt.Text(6);
  r.ProvenanceID = stmt.Text(7);
  r.CharStart = stmt.Int(8);
  r.CharEnd = stmt.Int(9);
  r.Snippet = MakeSnippet(content, query);
  r.Score = ScoreCandidate(r, content, normalised, rank);
  r.Citation = MakeCitation(r);
  return r;
}

Result<std::vector<SearchResult>> ScanResults(Statement& stmt, const std::string& query, int64_t* matched) {
  std::vector<SearchResult> out;
  const std::string normalised = NormalizeQuery(query);
  while (VUSK_TRY(stmt.Step())) {
    *matched = stmt.Int(11);
    out.push_back(ReadResult(stmt, query, normalised, stmt.Double(10)));
  }
  return out;
}

// The rank tail done here instead of by the database, with the same order: the database sorts
// every hit by document for the window and again by rank, where only the best two per document
// and at most `pool` of them are needed, and only those rows' texts are read.
Result<std::vector<SearchResult>> RankHits(Database& db, Hits hits, int64_t pool, const std::string& query) {
  // Documents by number in the order of their paths.
  std::vector<size_t> by_path(hits.documents.size());
  for (size_t i = 0; i < by_path.size(); ++i) by_path[i] = i;
  std::sort(by_path.begin(), by_path.end(), [&](size_t a, size_t b) { return hits.documents[a] < hits.documents[b]; });
  std::vector<size_t> place(by_path.size());
  for (size_t i = 0; i < by_path.size(); ++i) place[by_path[i]] = i;
  std::vector<Hit>& rows = hits.rows;
  for (Hit& h : rows) h.document = place[h.document];
  std::sort(rows.begin(), rows.end(), [](const Hit& a, const Hit& b) {
    if (a.document != b.document) return a.document < b.document;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.index < b.index;
  });
  std::vector<Hit> top;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i >= 2 && rows[i - 2].document == rows[i].document) continue;  // a third chunk of one document
    top.push_back(rows[i]);
  }
  const size_t kept = std::min(top.size(), static_cast<size_t>(std::max<int64_t>(pool, 0)));
  std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(kept), top.end(), [](const Hit& a, const Hit& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.document != b.document) return a.document < b.document;
    return a.index < b.index;
  });
  top.resize(kept);
  std::vector<int64_t> rowids;
  for (const Hit& h : top) rowids.push_back(h.rid);
  std::map<int64_t, SearchResult> read;
  {
    Statement stmt = VUSK_TRY(db.Prepare(std::string("SELECT ") + kResultColumns +
                                         ",c.rowid FROM chunks c WHERE c.rowid IN (SELECT value FROM json_each(?))"));
    VUSK_TRY(stmt.Bind({RowidList(rowids)}));
    const std::string normalised = NormalizeQuery(query);
    std::map<int64_t, double> rank;
    for (const Hit& h : top) rank[h.rid] = h.rank;
    while (VUSK_TRY(stmt.Step())) {
      const int64_t rid = stmt.Int(10);
      read.emplace(rid, ReadResult(stmt, query, normalised, rank[rid]));
    }
  }
  std::vector<SearchResult> out;
  for (const Hit& h : top) {
    if (auto it = read.find(h.rid); it != read.end()) out.push_back(std::move(it->second));
  }
  return out;
}

// The full-text hits of a query: its first kMaxScoredRows + 1 matches in rowid order and, when
// some title may hold it, its matches in titles wherever they come (up to kMaxTitleRows).
Result<std::vector<SearchResult>> RunFullText(Database& db, const std::string& query, int64_t pool, int64_t* matched) {
  Statement stmt = VUSK_TRY(db.Prepare(
      std::string("SELECT chunks_fts.rowid, ") + kRankTermsFunction +
      "(chunks_fts, ?, d.sz, 0.0, 4.0, 2.5, 1.0), c.document_path, c.chunk_index FROM chunks_fts LEFT JOIN chunks c ON "
      "c.rowid=chunks_fts.rowid LEFT JOIN chunks_fts_docsize d ON d.id=chunks_fts.rowid WHERE chunks_fts MATCH ? "
      "LIMIT ?"));
  Hits hits;
  const std::vector<std::string> pieces = FTSPieces(query);
  *matched = VUSK_TRY(ReadFullText(db, stmt, {pieces, "", kMaxScoredRows + 1, true}, &hits));
  if (VUSK_TRY(SomeTitleMayMatch(db, query))) {
    // Title hits are few: their phrases are counted to the end, as bm25() counts them.
    VUSK_TRY(ReadFullText(db, stmt, {pieces, "{title}", kMaxTitleRows, false}, &hits));
    *matched = MergeHits(&hits);
  }
  return RankHits(db, std::move(hits), pool, query);
}

// The LIKE conditions of a query: the score of a chunk and the condition that it holds every
// term, each with its arguments.
struct LikeQuery {
  std::string score, condition;
  std::vector<SqlValue> score_args, condition_args;
};

LikeQuery BuildLike(const std::string& query, const std::vector<std::string>& terms) {
  std::vector<std::string> scores{"CASE WHEN title LIKE ? ESCAPE '!' THEN 100 ELSE 0 END"};
  LikeQuery out;
  out.score_args.push_back(EscapeLike(NormalizeQuery(query)));
  std::vector<std::string> conditions;
  for (const std::string& term : terms) {
    // LIKE folds ASCII letters only, so a term without them is found the same by a plain
    // byte search, which reads a chunk several times faster than LIKE's character walk.
    const bool letters = std::any_of(term.begin(), term.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    auto has = [&](const char* column) {
      return letters ? std::string(column) + " LIKE ? ESCAPE '!'" : "instr(" + std::string(column) + ", ?) > 0";
    };
    const std::string pattern = letters ? "%" + EscapeLike(term) + "%" : term;
    scores.push_back("CASE WHEN " + has("title") + " THEN 12 ELSE 0 END");
    scores.push_back("CASE WHEN " + has("heading_path") + " THEN 6 ELSE 0 END");
    scores.push_back("CASE WHEN " + has("content") + " THEN 1 ELSE 0 END");
    out.score_args.insert(out.score_args.end(), {pattern, pattern, pattern});
    conditions.push_back("(" + has("content") + " OR " + has("title") + " OR " + has("heading_path") + ")");
    out.condition_args.insert(out.condition_args.end(), {pattern, pattern, pattern});
  }
  auto join = [](const std::vector<std::string>& parts, std::string_view sep) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? std::string(sep) : "") + parts[i];
    return joined;
  };
  out.score = join(scores, " + ");
  out.condition = join(conditions, " AND ");
  return out;
}

Result<std::vector<SearchResult>> RunLike(Database& db, const std::string& query, int64_t pool, bool scan,
                                          int64_t* matched) {
  const std::vector<std::string> terms = QueryTerms(query);
  const LikeQuery like = BuildLike(query, terms);
  const size_t want = kMaxLikeMatches + 1;
  std::optional<GramCandidates> candidates;
  if (!scan) candidates = VUSK_TRY(GramCandidates::Find(db, terms));
  if (!candidates) {
    // Every chunk scanned, ranked by the database.
    std::vector<SqlValue> args = like.score_args;
    const std::string sql = "WITH hits AS MATERIALIZED (\n\t\t\tSELECT rowid AS rid, -1.0 * (" + like.score +
                            ") AS rank_value\n\t\t\tFROM chunks WHERE " + like.condition + " LIMIT ?\n\t\t)";
    args.insert(args.end(), like.condition_args.begin(), like.condition_args.end());
    args.push_back(static_cast<int64_t>(want));
    Statement stmt = VUSK_TRY(db.Prepare(sql + kRankTail));
    args.push_back(pool);
    VUSK_TRY(stmt.Bind(args));
    return ScanResults(stmt, query, matched);
  }
  Hits found = VUSK_TRY(CandidateHits(db, *candidates, query, terms, want));
  *matched = static_cast<int64_t>(found.rows.size());
  return RankHits(db, std::move(found), pool, query);
}

Result<ChunkMatches> MatchChunks(Database& db, const std::string& query, int64_t limit, SearchPath path) {
  const std::vector<std::string> terms = QueryTerms(query);
  const int64_t pool = std::clamp<int64_t>(12 * limit, 60, 300);
  ChunkMatches found;
  const bool trigram_ok =
      std::all_of(terms.begin(), terms.end(), [](const std::string& t) { return RuneCount(t) >= 3; });
  const bool full_text_only = path == SearchPath::FullText || path == SearchPath::FullTextInDatabase;
  if (full_text_only || (path == SearchPath::Best && trigram_ok)) {
    auto run = [&]() -> Result<std::vector<SearchResult>> {
      int64_t matched = 0;
      Result<std::vector<SearchResult>> results = std::vector<SearchResult>();
      if (path == SearchPath::FullTextInDatabase) {
        const std::string fts = BuildFTSQuery(query);
        Statement stmt = VUSK_TRY(db.Prepare(std::string(kFTSHits) + kRankTail));
        VUSK_TRY(stmt.Bind({fts, kMaxScoredRows + 1, "{title} : (" + fts + ")", kMaxTitleRows, pool}));
        results = ScanResults(stmt, query, &matched);
      } else {
        results = RunFullText(db, query, pool, &matched);
      }
      if (results.ok() && matched > kMaxScoredRows) {
        found.Notes.push_back(fmt::format(
            "命中分块过多：仅对最先命中的 {} 个分块排序，结果可能不完整；请补充检索词缩小范围", kMaxScoredRows));
      }
      return results;
    };
    auto got = run();
    if (!got.ok()) return Error::Wrap("执行知识库全文检索失败", got.error());
    found.Results = std::move(*got);
    found.Backend = kBackendFTS;
  }
  if (!full_text_only && found.Results.empty()) {
    int64_t matched = 0;
    found.Results = VUSK_TRY(RunLike(db, query, pool, path == SearchPath::LikeScan, &matched));
    found.Backend = kBackendLike;
    found.Notes.clear();
    if (matched > kMaxLikeMatches) {
      found.Notes.push_back(fmt::format(
          "检索词过短且命中过多：仅在最先命中的 {} 个分块中排序，结果可能不完整；请使用三个字以上的检索词", kMaxLikeMatches));
    }
  }
  std::stable_sort(found.Results.begin(), found.Results.end(), [](const SearchResult& a, const SearchResult& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.RelativePath < b.RelativePath;
  });
  std::vector<SearchResult> kept;
  std::map<std::string, int> per_document;
  for (SearchResult& r : found.Results) {
    if (static_cast<int64_t>(kept.size()) >= limit) break;
    if (per_document[r.RelativePath]++ >= 2) continue;
    kept.push_back(std::move(r));
  }
  found.Results = std::move(kept);
  return found;
}

}  // namespace

Result<ChunkMatches> SearchChunks(Database& db, const std::string& query, int64_t limit, SearchPath path) {
  // One read transaction: the candidates, the hits and the texts come from one state of the file.
  VUSK_TRY(db.Exec("SAVEPOINT knowledge_search"));
  Result<ChunkMatches> got = MatchChunks(db, query, limit, path);
  (void)db.Exec("RELEASE knowledge_search");
  return got;
}

namespace {

struct CacheEntry {
  SearchResponse response;
  std::chrono::steady_clock::time_point used;
};

std::mutex cache_mu;
std::map<std::string, CacheEntry>& Cache() {
  static auto* cache = new std::map<std::string, CacheEntry>();
  return *cache;
}

std::optional<SearchResponse> CacheGet(const std::string& key) {
  std::lock_guard<std::mutex> guard(cache_mu);
  auto it = Cache().find(key);
  if (it == Cache().end()) return std::nullopt;
  it->second.used = std::chrono::steady_clock::now();
  return it->second.response;
}

void CachePut(const std::string& key, const SearchResponse& response) {
  std::lock_guard<std::mutex> guard(cache_mu);
  auto& cache = Cache();
  cache[key] = {response, std::chrono::steady_clock::now()};
  if (cache.size() > kCacheEntries) {
    auto oldest = std::min_element(cache.begin(), cache.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    cache.erase(oldest);
  }
}

}  // namespace

std::string NormalizeQuery(std::string_view query) {
  // The words (runs of runes that are not space) joined with single blanks, each rune in lower
  // case; most Chinese text is copied as it stands.
  std::string out;
  out.reserve(query.size());
  const auto byte = [&](size_t at) { return at < query.size() ? static_cast<unsigned char>(query[at]) : 0u; };
  const auto continuation = [&](size_t at) { return (byte(at) & 0xC0) == 0x80; };
  bool gap = false;                             // space since the last word
  size_t kept = std::string_view::npos;         // start of the bytes to copy as they are
  auto copy_kept = [&](size_t to) {
    if (kept != std::string_view::npos) out.append(query.substr(kept, to - kept));
    kept = std::string_view::npos;
  };
  for (size_t i = 0; i < query.size();) {
    const unsigned char c = byte(i);
    size_t width = 0;
    bool space = false, caseless = false;
    if (c < 0x80) {
      width = 1;
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else if (c >= 0xE3 && c <= 0xE9 && continuation(i + 1) && continuation(i + 2)) {
      // U+3000 to U+9FFF: no case; U+3000 is space.
      width = 3;
      space = c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80;
      caseless = true;
    } else if (c == 0xEF && continuation(i + 2) &&
               ((byte(i + 1) == 0xBC && (byte(i + 2) <= 0xA0 || byte(i + 2) >= 0xBB)) || byte(i + 1) == 0xBD ||
                byte(i + 1) == 0xBE)) {
      // Full-width punctuation and half-width forms, but for the full-width capitals.
      width = 3;
      caseless = true;
    } else {
      auto [r, n] = DecodeRune(query, i);
      width = n < 1 ? 1 : static_cast<size_t>(n);
      space = r >= 0 && IsSpace(static_cast<char32_t>(r));
    }
    if (space) {
      copy_kept(i);
      gap = !out.empty();
    } else {
      if (gap) {
        copy_kept(i);
        out += ' ';
        gap = false;
      }
      if (caseless || (width == 1 && c < 0x80 && (c < 'A' || c > 'Z'))) {
        if (kept == std::string_view::npos) kept = i;
      } else {
        copy_kept(i);
        if (width == 1 && c < 0x80) {
          out.push_back(static_cast<char>(c + ('a' - 'A')));
        } else {
          out += ToLower(query.substr(i, width));
        }
      }
    }
    i += width;
  }
  copy_kept(query.size());
  return out;
}

std::vector<std::string> QueryTerms(std::string_view query) {
  const std::vector<std::string> pieces = Pieces(query);
  if (pieces.empty()) {
    if (TrimSpace(query).empty()) return {};
    return {NormalizeQuery(query)};
  }
  std::vector<std::string> out;
  for (const std::string& p : pieces) {
    std::string term = NormalizeQuery(p);
    if (!term.empty() && std::find(out.begin(), out.end(), term) == out.end()) out.push_back(std::move(term));
  }
  return out;
}

std::string BuildFTSQuery(std::string_view query) {
  std::string out;
  for (const std::string& p : FTSPieces(query)) out += (out.empty() ? "" : " AND ") + QuotedPhrase(p);
  return out;
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '!' || ch == '%' || ch == '_') out += '!';
    out += ch;
  }
  return out;
}

Result<SearchResponse> Search(const Context& ctx, const std::string& root, const std::string& query,
                              const SearchOptions& options, const IndexSettings& settings) {
  const std::string canonical = VUSK_TRY(CanonicalRoot(root));
  RootLock root_lock = VUSK_TRY(LockRoot(ctx, canonical));
  const std::string trimmed(TrimSpace(query));
  if (trimmed.empty()) return Error::New("知识库检索词不能为空");
  if (RuneCount(trimmed) > kMaxQueryRunes) return Error::New(fmt::format("知识库检索词不能超过 {} 个字符", kMaxQueryRunes));
  if (QueryTerms(trimmed).size() > kMaxQueryTerms) return Error::New("知识库检索词组不能超过 32 个");
  OpenIndex index = VUSK_TRY(OpenIndexAt(ctx, settings, canonical));
  int64_t limit = options.Limit;
  if (limit < 1) limit = kDefaultResultLimit;
  if (limit > kMaxResultLimit) limit = kMaxResultLimit;
  auto attempt = [&]() -> Result<SearchResponse> {
    SyncResult sync = VUSK_TRY(SyncUnlessUnchanged(ctx, index.db(), canonical, options.ForceSync, settings));
    std::string key = sessionaudit::Sha256Hex(canonical);
    for (const std::string& part : {sync.Status.Revision, NormalizeQuery(trimmed), std::to_string(limit),
                                    std::string(kRetrieverVersion)}) {
      key += '\0';
      key += part;
    }
    if (auto hit = CacheGet(key)) {
      hit->CacheHit = true;
      hit->Diagnostics = sync.Diagnostics;
      return *hit;
    }
    ChunkMatches found = VUSK_TRY(SearchChunks(index.db(), trimmed, limit, SearchPath::Best));
    SyncDiagnostics diagnostics = sync.Diagnostics;
    diagnostics.Warnings.insert(diagnostics.Warnings.end(), found.Notes.begin(), found.Notes.end());
    SearchResponse response{trimmed, std::move(found.Results), sync.Status.Revision, found.Backend, false,
                            sync.Status.IndexedAt, std::move(diagnostics)};
    CachePut(key, response);
    return response;
  };
  Result<SearchResponse> got = attempt();
  if (!got.ok() && IsDamaged(got.error())) {
    // Damage past the header shows only when a page is read: the index is dropped and built
    // again from the folder once, as for a damaged header.
    log::Warn("knowledgeindex", "damaged index rebuilt", {{"root", canonical}, {"error", got.error().Text()}});
    VUSK_TRY(index.Recreate());
    got = attempt();
  }
  return got;
}

}  // namespace vusk::knowledgeindex
