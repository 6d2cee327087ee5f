// Lexical retrieval helpers of the history search: the tokeniser shared by queries and
// documents, BM25 scoring, snippets around the first match and the relative score floor.
// Stateless and thread-safe. CJK characters (Han, kana, Hangul) are terms by themselves so that
// Chinese text matches without a word segmenter.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::history {

// The terms of `text` in order: every CJK character alone, every maximal run of other letters,
// digits and underscores lower-cased; everything else separates.
std::vector<std::string> Tokens(std::string_view text);
// The distinct tokens of the trimmed query, first occurrence first; fails with "query must
// contain at least one letter or number" when there are none.
Result<std::vector<std::string>> QueryTerms(std::string_view query);

// BM25 with k1 1.2 and b 0.75.
double BM25Score(const std::map<std::string, int64_t>& counts, int64_t length,
                 const std::vector<std::string>& terms, const std::map<std::string, int64_t>& df,
                 int64_t n, double average_length);

// At most `max_chars` code points of `text` (white space collapsed) around the first match,
// with "..." where the window is cut.
std::string MakeSnippet(std::string_view text, std::string_view query,
                        const std::vector<std::string>& terms, size_t max_chars);

// The first result and every later one scoring at least `ratio` times the first.
template <typename T>
std::vector<T> KeepTopRelativeScore(std::vector<T> results, const std::function<double(const T&)>& score,
                                    double ratio) {
  if (results.empty() || ratio <= 0 || score(results.front()) <= 0) return results;
  const double floor = score(results.front()) * ratio;
  std::vector<T> out;
  out.push_back(results.front());
  for (size_t i = 1; i < results.size(); ++i) {
    if (score(results[i]) >= floor) out.push_back(results[i]);
  }
  return out;
}

}  // namespace vusk::history
