// Which chunks a search returns and in which order: term weights from how many chunks hold each
// term, a score per chunk, then a greedy choice that spreads the results over documents and
// positions and penalises chunks matching the same terms as those already chosen.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "desktop/materials/case_search.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// At most this many query terms take part in scoring. It bounds the work, since each term is
// searched for in the text of every chunk.
constexpr size_t kQueryTerms = 32;
constexpr double kPhraseBonus = 12;
// Term length is judged in characters: up to three are short, four or more are long. A repeat
// within a chunk earns 0.3 of the first hit, so with weight 1 four hits of a short term give 1.2 +
// 3 × 0.36 = 2.28.
constexpr double kShortTermWeight = 1.2, kLongTermWeight = 2.4;
constexpr double kCoverageFactor = 12;
// Term weights run from 1 to 4 but are cut to this before the name, heading and keyword boosts, so
// one rare term in a file name adds at most 5 × 2.5 = 12.5.
constexpr double kBoostWeightCap = 2.5;
constexpr double kFileNameBoost = 5, kHeadingBoost = 4, kKeywordBoost = 4;
constexpr double kCosineFactor = 18;
constexpr size_t kCountedTerms = 512;
// Only the best-scoring chunks up to this number reach Rerank, whose cost grows with candidates
// times chosen results.
constexpr size_t kRerankCandidates = 80;
constexpr int kResultsPerDocument = 2;
constexpr int64_t kNearMatchRunes = 160;
constexpr double kSimilarityPenalty = 4;
constexpr int64_t kSnippetBefore = 120, kSnippetFrom = 360;

// Points into the caller's chunk vector and owns no chunk, so that vector must outlive it and must
// not reallocate.
struct scoredChunk {
  const caseSearchChunk* chunk;
  double score = 0;
  std::string rankReason;
  std::vector<std::string> terms;  // matched, sorted
  // Counted in characters of the document, not of the chunk. A value below the chunk's charStart
  // means that nothing matched in its content.
  int64_t matchStart = 0;
};

// One element per decoded character, so that indices are character positions. An undecodable one
// becomes U+FFFD instead of being dropped, which keeps later positions in step.
std::u32string Runes(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [rune, n] = DecodeRune(text, i);
    out.push_back(rune < 0 ? U'\uFFFD' : static_cast<char32_t>(rune));
    i += static_cast<size_t>(n);
  }
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): 违约金 has 9 bytes and gives 3.
size_t RuneLength(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// File name, headings and keywords are part of the searched text, so a term found there counts as
// a hit, towards coverage and in the cosine, besides earning its boost in Score.
std::string SearchText(const caseSearchChunk& c) {
  std::string all;
  all.reserve(c.fileName.size() + c.content.size() + 256);
  all += c.fileName;
  all += '\n';
  for (size_t i = 0; i < c.headingPath.size(); ++i) all += (i ? " " : "") + c.headingPath[i];
  all += '\n';
  all += c.articleNumber;
  all += '\n';
  for (size_t i = 0; i < c.keywords.size(); ++i) all += (i ? " " : "") + c.keywords[i];
  all += '\n';
  all += c.content;
  return caseSearchForm(all);
}

// Occurrences do not overlap, as the search resumes behind each hit: "aa" occurs twice in "aaaa".
// It stops early once `most` is reached.
int CountUpTo(std::string_view text, std::string_view term, int most) {
  int n = 0;
  for (size_t at = text.find(term); at != std::string_view::npos && n < most; at = text.find(term, at + term.size())) {
    ++n;
  }
  return n;
}

// Measures the spread between the first occurrences of the terms, in bytes: 120 bytes are 40 Han
// characters. Later occurrences that lie closer together do not count. The overlapping grams of
// one word suffice: 违约金, 违约 and 约金 start at most 3 bytes apart and earn 6.
double Proximity(std::string_view text, const std::vector<std::string>& terms) {
  std::vector<size_t> firsts;
  for (const auto& t : terms) {
    if (size_t at = text.find(t); at != std::string_view::npos) firsts.push_back(at);
  }
  if (firsts.size() < 2) return 0;
  const auto [lo, hi] = std::minmax_element(firsts.begin(), firsts.end());
  const size_t span = *hi - *lo;
  return span <= 120 ? 6 : span > 360 ? 1 : 3;
}

// The character position of the query in the lower-cased content, else the earliest of the
// terms; -1 when none occurs.
int64_t FirstMatchRune(std::string_view content, std::string_view lowered_query, const std::vector<std::string>& terms) {
  // Normalising drops the commas inside amounts, so positions in the searched form run behind
  // those in the content. In 货款386,400元 the 元 is at 8 in the form and at 9 in the content; `kept`
  // leads back from one to the other.
  std::vector<size_t> kept;
  const std::u32string lowered = caseSearchFormRunes(Runes(caseSearchLower(content)), &kept);
  const std::u32string q = Runes(lowered_query);
  auto at_content = [&](size_t at) { return static_cast<int64_t>(at < kept.size() ? kept[at] : at); };
  // The whole query wins even when a single term occurs earlier. An empty query would match at 0,
  // hence the guard.
  if (!q.empty()) {
    if (size_t at = lowered.find(q); at != std::u32string::npos) return at_content(at);
  }
  int64_t best = -1;
  for (const auto& t : terms) {
    const size_t at = lowered.find(Runes(t));
    if (at != std::u32string::npos && (best < 0 || at_content(at) < best)) best = at_content(at);
  }
  return best;
}

// `terms` must be the list `weights` was built from, since at() throws for a missing term. `q` and
// `text` must both have gone through caseSearchForm, or an amount written with commas would not
// match.
scoredChunk Score(std::string_view q, const std::vector<std::string>& terms,
                  const std::unordered_map<std::string, double>& weights, const caseSearchChunk& chunk,
                  const std::string& text) {
  scoredChunk s{&chunk};
  std::vector<std::string> reasons;
  if (text.find(q) != std::string::npos) {
    reasons.push_back("短语匹配");
    s.score = kPhraseBonus;
  }
  std::vector<bool> matched(terms.size(), false);
  double total = 0, covered = 0;
  for (size_t i = 0; i < terms.size(); ++i) {
    const double w = weights.at(terms[i]);
    total += w;
    const int c = CountUpTo(text, terms[i], 4);
    const double per = RuneLength(terms[i]) < 4 ? kShortTermWeight : kLongTermWeight;
    for (int j = 0; j < c; ++j) s.score += per * w * (j == 0 ? 1.0 : 0.3);
    if (c > 0) {
      matched[i] = true;
      covered += w;
    }
  }
  // Coverage is the share of weight, not of terms: with weights 3 and 1, matching just the first
  // gives 75% and 9 points.
  if (total > 0 && covered > 0) {
    reasons.push_back(fmt::format("覆盖{}%", static_cast<int64_t>(std::round(covered / total * 100))));
    s.score += kCoverageFactor * covered / total;
  }
  const std::string name = caseSearchLower(chunk.fileName);
  std::string heading;
  for (const auto& h : chunk.headingPath) heading += (heading.empty() ? "" : " ") + h;
  heading = caseSearchForm(heading + " " + chunk.articleNumber);
  std::vector<std::string> keywords;
  for (const auto& k : chunk.keywords) keywords.push_back(caseSearchLower(k));
  for (size_t i = 0; i < terms.size(); ++i) {
    const double w = std::min(kBoostWeightCap, weights.at(terms[i]));
    if (name.find(terms[i]) != std::string::npos) s.score += kFileNameBoost * w;
    if (heading.find(terms[i]) != std::string::npos) s.score += kHeadingBoost * w;
    // A keyword must equal the term, whereas name and heading need only contain it. Coverage is
    // already summed here, so setting `matched` affects just the term list that Rerank compares.
    if (std::find(keywords.begin(), keywords.end(), terms[i]) != keywords.end()) {
      s.score += kKeywordBoost * w;
      matched[i] = true;
    }
  }
  // Counting stops at the limit of distinct terms, so the end of a long text may not enter the
  // cosine.
  const double cos = caseSearchCounts(text, kCountedTerms).Cosine(terms);
  if (cos > 0) {
    reasons.push_back("关键词向量");
    s.score += kCosineFactor * cos;
  }
  const double p = Proximity(text, terms);
  if (p > 0) {
    reasons.push_back("邻近匹配");
    s.score += p;
  }
  // Shortens the label but not the score: when all four reasons apply, the proximity points stay
  // although their reason is not shown.
  if (reasons.size() > 3) reasons.resize(3);
  s.rankReason = Join(reasons, " · ");
  for (size_t i = 0; i < terms.size(); ++i) {
    if (matched[i]) s.terms.push_back(terms[i]);
  }
  // Jaccard relies on this order, because set_intersection needs sorted ranges.
  std::sort(s.terms.begin(), s.terms.end());
  // A result of -1 becomes charStart - 1, which Rerank recognises as no match. Hits in the file
  // name or headings alone give no position.
  s.matchStart = FirstMatchRune(chunk.content, q, terms) + chunk.charStart;
  return s;
}

// Shared terms over all distinct terms: {a, b, c} and {b, c, d} give 2/4 = 0.5, which costs 2
// points in Rerank. The early return also avoids 0/0.
double Jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return 0;
  std::vector<std::string> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  const size_t uni = a.size() + b.size() - both.size();
  return static_cast<double>(both.size()) / static_cast<double>(uni);
}

// Each round picks the candidate with the best score after its penalty for similarity to those
// chosen so far. The result points into `candidates`, which must stay alive and unchanged.
Result<std::vector<const scoredChunk*>> Rerank(const Context& ctx, const std::vector<scoredChunk>& candidates,
                                               size_t limit) {
  std::vector<const scoredChunk*> remaining, chosen;
  for (const auto& c : candidates) remaining.push_back(&c);
  std::unordered_map<std::string, int> per_document;
  while (chosen.size() < limit && !remaining.empty()) {
    if (auto err = caseSearchContextError(ctx)) return *err;
    std::ptrdiff_t best = -1;
    double best_value = 0;
    for (size_t i = 0; i < remaining.size(); ++i) {
      const scoredChunk& c = *remaining[i];
      const std::string& doc = c.chunk->documentID;
      if (per_document[doc] >= kResultsPerDocument) continue;
      const bool has_match = c.matchStart >= c.chunk->charStart;
      bool near = false;
      double penalty = 0;
      for (const scoredChunk* o : chosen) {
        if (has_match && o->chunk->documentID == doc && o->matchStart >= o->chunk->charStart &&
            std::llabs(o->matchStart - c.matchStart) <= kNearMatchRunes) {
          near = true;
          break;
        }
        penalty += Jaccard(o->terms, c.terms);
      }
      // Skipped rather than removed; it stays excluded in later rounds because `chosen` only
      // grows.
      if (near) continue;
      const double value = c.score - kSimilarityPenalty * penalty;
      // Testing `best` first lets a negative value win when nothing better is left, so the penalty
      // reorders but does not exclude. On a tie the earlier candidate stays.
      if (best < 0 || value > best_value) {
        best = static_cast<std::ptrdiff_t>(i);
        best_value = value;
      }
    }
    // All that remain are barred by the document quota or by nearness, so fewer than `limit` may
    // be returned.
    if (best < 0) break;
    chosen.push_back(remaining[static_cast<size_t>(best)]);
    ++per_document[chosen.back()->chunk->documentID];
    remaining.erase(remaining.begin() + best);
  }
  return chosen;
}

// The chunk without the Markdown copy's own scaffolding: its headings (shown as the hit's path),
// the reading line under the title and the page separators older copies carry. A chunk of
// nothing else keeps its words, without the marks.
std::string WithoutScaffolding(std::string_view content) {
  static const RE2 page(R"(--- Page \d+ ---)");
  std::string kept, marks_only;
  // `<=` lets an empty last line through; `start` then passes the size and ends the loop.
  for (size_t start = 0; start <= content.size();) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = content.substr(start, end - start);
    start = end + 1;
    const std::string_view trimmed = TrimSpace(line);
    const size_t hashes = trimmed.find_first_not_of('#');
    const bool heading = hashes != std::string_view::npos && hashes > 0 && hashes <= 6 && trimmed[hashes] == ' ';
    const bool quote = trimmed.starts_with("> ");
    if (heading || quote || RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), page)) {
      // A page separator has no words worth keeping and adds an empty line here.
      marks_only += std::string(TrimSpace(trimmed.substr(heading ? hashes : quote ? 2 : trimmed.size()))) + "\n";
      continue;
    }
    kept += std::string(line) + "\n";
  }
  return std::string(TrimSpace(kept).empty() ? TrimSpace(marks_only) : TrimSpace(kept));
}

}  // namespace

std::string makeCaseSearchSnippet(std::string_view raw_content, std::string_view lowered_query,
                                  const std::vector<std::string>& terms) {
  const std::string content = WithoutScaffolding(raw_content);
  const std::u32string runes = Runes(content);
  const int64_t length = static_cast<int64_t>(runes.size());
  // The match is sought again in the stripped text, so matchStart cannot be used. Without one, the
  // window starts at 0. A match at 300 in a long text shows characters 180 to 660.
  const int64_t p = std::max<int64_t>(0, FirstMatchRune(content, lowered_query, terms));
  const int64_t from = p <= kSnippetBefore ? 0 : p - kSnippetBefore;
  const int64_t to = std::min(p + kSnippetFrom, length);
  std::string window;
  for (int64_t i = from; i < to; ++i) AppendRune(window, static_cast<int32_t>(runes[static_cast<size_t>(i)]));
  std::string out;
  // Runs of white space collapse after the cut, so the snippet can be shorter than the window.
  for (std::string_view field : SplitFields(window)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  if (from > 0) out = "..." + out;
  if (to < length) out += "...";
  return out;
}

Result<std::vector<CaseSearchResult>> rankCaseSearchChunks(const Context& ctx, const std::vector<caseSearchChunk>& chunks,
                                                           std::string_view query, int limit) {
  const std::vector<std::string> terms = caseSearchQueryTerms(query, kQueryTerms);
  if (terms.empty()) return std::vector<CaseSearchResult>{};
  const std::string q = caseSearchForm(query);
  // Kept parallel to `chunks`: the same index is used for both when scoring.
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const auto& c : chunks) texts.push_back(SearchText(c));

  std::unordered_map<std::string, double> weights;
  const double n = static_cast<double>(std::max<size_t>(chunks.size(), 1));
  for (const auto& t : terms) {
    size_t d = 0;
    for (const auto& text : texts) {
      if (auto err = caseSearchContextError(ctx)) return *err;
      d += text.find(t) != std::string::npos;
    }
    // With 99 chunks, a term held by 9 weighs 1 + ln(100/10) ≈ 3.3, and one held by all weighs 1.
    // The added ones prevent a division by zero for a term that no chunk holds.
    weights[t] = std::max(1.0, std::min(4.0, 1 + std::log((n + 1) / (static_cast<double>(d) + 1))));
  }

  std::vector<scoredChunk> kept;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (auto err = caseSearchContextError(ctx)) return *err;
    scoredChunk s = Score(q, terms, weights, chunks[i], texts[i]);
    if (s.score > 0) kept.push_back(std::move(s));
  }
  // File name and position settle equal scores; chunks equal in all three keep their input order.
  std::stable_sort(kept.begin(), kept.end(), [](const scoredChunk& a, const scoredChunk& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.chunk->fileName != b.chunk->fileName) return a.chunk->fileName < b.chunk->fileName;
    return a.chunk->charStart < b.chunk->charStart;
  });
  if (kept.size() > kRerankCandidates) kept.resize(kRerankCandidates);
  // `chosen` points into `kept`, which must not change from here on. A negative limit counts as 0
  // and gives no results.
  const auto chosen = VUSK_TRY(Rerank(ctx, kept, static_cast<size_t>(std::max(limit, 0))));

  std::vector<CaseSearchResult> out;
  // Results follow the order of choice but carry the score before penalties, so a later result can
  // show a higher score than an earlier one.
  for (const scoredChunk* s : chosen) {
    const caseSearchChunk& c = *s->chunk;
    out.push_back({.id = c.id,
                   .documentId = c.documentID,
                   .fileName = c.fileName,
                   .headingPath = c.headingPath,
                   .articleNumber = c.articleNumber,
                   .snippet = makeCaseSearchSnippet(c.content, q, terms),
                   .score = std::round(s->score * 100) / 100,
                   .rankReason = s->rankReason,
                   .charStart = c.charStart,
                   .charEnd = c.charEnd,
                   .sourceKind = c.sourceKind,
                   .sourceRelativePath = c.sourceRelativePath,
                   .parsedRelativePath = c.parsedRelativePath});
  }
  return out;
}

}  // namespace vusk::desktop
