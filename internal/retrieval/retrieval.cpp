/*
 * Turns text into search terms, scores documents against a query with BM25 and cuts a snippet
 * around the match. Queries and documents must both go through Tokens, because scoring and snippet
 * search compare terms as exact strings. A caller counts the terms of each document, derives the
 * document frequencies from those counts and passes both to BM25Score. Snippets search a
 * lower-cased copy but cut from the compacted text, so a match position is carried over by
 * counting code points, not bytes.
 */
#include "internal/retrieval/retrieval.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::retrieval {
namespace {

// Combining marks and non-decimal numbers are not listed, so they separate words: an "e" followed
// by U+0301 ends its word there.
bool IsWordRune(int32_t r) {
  if (r == '_') return true;
  const int8_t type = u_charType(r);
  return type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
         type == U_MODIFIER_LETTER || type == U_OTHER_LETTER || type == U_DECIMAL_DIGIT_NUMBER;
}

// The width is at least 1 even when decoding fails, so the loops that advance by it end. `i` must
// lie inside `s`.
int32_t RuneAt(std::string_view s, size_t i, int* width) {
  auto [r, n] = DecodeRune(s, i);
  *width = n < 1 ? 1 : n;
  return r < 0 ? 0xFFFD : r;
}

std::vector<int32_t> Runes(std::string_view s) {
  std::vector<int32_t> out;
  int n = 0;
  for (size_t i = 0; i < s.size(); i += static_cast<size_t>(n)) out.push_back(RuneAt(s, i, &n));
  return out;
}

// Simple lower-case mapping per code point; an invalid sequence becomes U+FFFD. Code point
// positions stay those of the original, byte positions need not (OriginalOffset).
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int n = 0;
  // u_tolower gives one code point for one, while full string mapping may give two (U+0130), which
  // would shift the positions that OriginalOffset counts.
  for (size_t i = 0; i < s.size(); i += static_cast<size_t>(n)) AppendRune(out, u_tolower(RuneAt(s, i, &n)));
  return out;
}

// The byte offset in `text` of the code point found at byte `at` of `lower` = Lower(text): the
// Kelvin sign lower-cases to one byte, a byte that is not UTF-8 reads as three.
size_t OriginalOffset(std::string_view text, std::string_view lower, size_t at) {
  // Example: in a Kelvin sign followed by "甲x", the x is at byte 4 of the lower-cased text. Two
  // code points precede it, and they take 3 + 3 bytes in the original, so the result is 6.
  size_t runes = Runes(lower.substr(0, at)).size();
  size_t i = 0;
  int n = 0;
  for (; i < text.size() && runes > 0; i += static_cast<size_t>(n), --runes) RuneAt(text, i, &n);
  return i;
}

}  // namespace

// Characters shared between scripts, such as U+30FC or CJK punctuation, have the script Common and
// give false.
bool IsCJK(int32_t rune) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(rune, &status);
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
         script == USCRIPT_HANGUL;
}

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it must be cleared before reuse.
    word.clear();
  };
  int n = 0;
  for (size_t i = 0; i < text.size(); i += static_cast<size_t>(n)) {
    const int32_t r = RuneAt(text, i, &n);
    if (IsCJK(r)) {
      // Ends the word in progress first, so that "ab法" yields "ab" before "法".
      flush();
      std::string glyph;
      AppendRune(glyph, r);
      out.push_back(std::move(glyph));
    } else if (IsWordRune(r)) {
      AppendRune(word, u_tolower(r));
    } else {
      flush();
    }
  }
  // A word that reaches the end of the text has no separator to flush it.
  flush();
  return out;
}

std::vector<std::string> Unique(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  // The views refer to strings in `in`, which stay put; views into `out` would dangle when it
  // grows.
  std::set<std::string_view> seen;
  for (const std::string& s : in) {
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  }
  return out;
}

TermCounts Counts(const std::vector<std::string>& terms) {
  TermCounts out;
  for (const std::string& t : terms) ++out[t];
  return out;
}

TermCounts DocumentFrequency(const std::vector<TermCounts>& docs) {
  TermCounts out;
  for (const TermCounts& d : docs) {
    // Map keys are unique, so a document adds one per term however often it repeats it.
    for (const auto& entry : d) ++out[entry.first];
  }
  return out;
}

Result<std::vector<std::string>> QueryTerms(std::string_view query) {
  // Duplicates must go, since BM25Score adds a term's share once per occurrence in the query.
  std::vector<std::string> out = Unique(Tokens(TrimSpace(query)));
  if (out.empty()) return Error::New("query must contain at least one letter or number");
  return out;
}

double BM25Score(const TermCounts& counts, int64_t length, const std::vector<std::string>& query_terms,
                 const TermCounts& df, int64_t total_docs, double average_length) {
  if (length < 1 || total_docs < 1) return 0;
  // Written as a negation so that NaN is replaced as well as zero and negative averages.
  if (!(average_length > 0)) average_length = 1;
  double score = 0;
  for (const std::string& term : query_terms) {
    auto c = counts.find(term);
    if (c == counts.end() || c->second == 0) continue;
    auto d = df.find(term);
    if (d == df.end() || d->second == 0) continue;
    const auto tf = static_cast<double>(c->second);
    const auto n = static_cast<double>(d->second);
    // The 1 inside the logarithm keeps common terms from scoring negative: with 2 documents that
    // both hold the term, log(1 + 0.5 / 2.5) is 0.182.
    const double idf = std::log(1 + (static_cast<double>(total_docs) - n + 0.5) / (n + 0.5));
    // 2.2 is k1 + 1 and 0.25 is 1 - b. Two occurrences at average length give 4.4 / 3.2 = 1.375
    // times idf, not double, and the factor stays below 2.2.
    score += idf * (tf * 2.2) / (tf + 1.2 * (0.25 + 0.75 * static_cast<double>(length) / average_length));
  }
  return score;
}

std::string CompactWhitespace(std::string_view text) {
  std::string out;
  bool pending = false;
  int n = 0;
  for (size_t i = 0; i < text.size(); i += static_cast<size_t>(n)) {
    const int32_t r = RuneAt(text, i, &n);
    if (u_isUWhiteSpace(r)) {
      pending = true;
      continue;
    }
    // The blank is written only when more text follows, which drops white space at both ends.
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    // Copies the original bytes, so invalid UTF-8 survives until SnippetAround decodes it.
    out.append(text.substr(i, static_cast<size_t>(n)));
  }
  return out;
}

std::string SnippetAround(std::string_view text, int64_t byte_index, int64_t max_runes) {
  size_t pos = static_cast<size_t>(std::clamp<int64_t>(byte_index, 0, static_cast<int64_t>(text.size())));
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  const std::vector<int32_t> runes = Runes(text);
  const auto total = static_cast<int64_t>(runes.size());
  const auto p = static_cast<int64_t>(Runes(text.substr(0, pos)).size());
  int64_t start = std::max<int64_t>(0, p - max_runes / 2);
  int64_t end = start + max_runes;
  // A window past the end slides back to keep its full width: with 300 code points, a hit at 280
  // and a width of 260, 150..410 becomes 40..300. The ellipses come on top of the width.
  if (end > total) {
    end = total;
    start = std::max<int64_t>(0, end - max_runes);
  }
  std::string out;
  if (start > 0) out += "...";
  for (int64_t i = start; i < end; ++i) AppendRune(out, runes[static_cast<size_t>(i)]);
  if (end < total) out += "...";
  return out;
}

std::string MakeSnippet(std::string_view text, std::string_view query, const std::vector<std::string>& terms,
                        int64_t max_runes) {
  const std::string compact = CompactWhitespace(text);
  if (max_runes <= 0 || static_cast<int64_t>(Runes(compact).size()) <= max_runes) return compact;
  const std::string lower = Lower(compact);
  size_t hit = std::string::npos;
  const std::string needle = Lower(TrimSpace(query));
  // Searching for an empty needle would report a hit at 0 and skip the terms.
  if (!needle.empty()) hit = lower.find(needle);
  if (hit == std::string::npos) {
    for (const std::string& term : terms) {
      const std::vector<int32_t> runes = Runes(term);
      // A lone letter or digit would match inside unrelated words. The order of the terms decides,
      // not their position in the text.
      if (runes.size() == 1 && !IsCJK(runes[0])) continue;
      hit = lower.find(term);
      if (hit != std::string::npos) break;
    }
  }
  const size_t at = hit == std::string::npos ? 0 : OriginalOffset(compact, lower, hit);
  return SnippetAround(compact, static_cast<int64_t>(at), max_runes);
}

}  // namespace vusk::retrieval
