// Small lexical ranker shared by the memory search and the history search: the tokeniser used
// for queries and documents, term counting, BM25 scoring, snippets around the first match and
// the relative score cut. Stateless and thread-safe; the caller builds its document set per
// query and runs the loop. Every CJK character (Han, kana, Hangul) is a term by itself so that
// Chinese text matches without a word segmenter.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::retrieval {

using TermCounts = std::map<std::string, int64_t>;

// True for a code point of the Han, Hiragana, Katakana or Hangul script.
bool IsCJK(int32_t rune);

// The terms of `text` in order: every CJK character alone, every maximal run of other letters,
// decimal digits and underscores with each code point simply lower-cased; the rest separates.
// Invalid UTF-8 reads as U+FFFD, a separator.
std::vector<std::string> Tokens(std::string_view text);
// The non-empty strings of `in`, each once, first occurrence first.
std::vector<std::string> Unique(const std::vector<std::string>& in);
TermCounts Counts(const std::vector<std::string>& terms);
// Token -> number of the count maps that contain it.
TermCounts DocumentFrequency(const std::vector<TermCounts>& docs);
// The distinct tokens of the trimmed query; fails with "query must contain at least one letter
// or number" when there are none.
Result<std::vector<std::string>> QueryTerms(std::string_view query);

// Okapi BM25 with k1 1.2 and b 0.75; 0 when nothing matches.
double BM25Score(const TermCounts& counts, int64_t length, const std::vector<std::string>& query_terms,
                 const TermCounts& df, int64_t total_docs, double average_length);

// Every run of white space becomes one blank; no blank at either end.
std::string CompactWhitespace(std::string_view text);
// At most `max_runes` code points of the compacted text around the first match of the query
// (or else of its first term that is CJK or longer than one code point), with "..." where cut.
std::string MakeSnippet(std::string_view text, std::string_view query, const std::vector<std::string>& terms,
                        int64_t max_runes);
// The window of `max_runes` code points around byte position `byte_index`, with ellipses.
std::string SnippetAround(std::string_view text, int64_t byte_index, int64_t max_runes);

// The first element (taken as the best) and every later one scoring at least `ratio` times it.
template <typename T>
std::vector<T> KeepTopRelativeScore(std::vector<T> items, double ratio, const std::function<double(const T&)>& score) {
  if (items.empty() || ratio <= 0) return items;
  const double top = score(items.front());
  if (top <= 0) return items;
  const double cutoff = top * ratio;
  size_t kept = 1;
  for (size_t i = 1; i < items.size(); ++i) {
    if (score(items[i]) >= cutoff) {
      if (kept != i) items[kept] = std::move(items[i]);
      ++kept;
    }
  }
  items.resize(kept);
  return items;
}

}  // namespace vusk::retrieval
