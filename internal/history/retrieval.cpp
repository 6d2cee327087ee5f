/*
 * Splits text into tokens, ranks documents against query terms with BM25 and cuts a snippet around
 * the best place to look. Queries and documents have to go through the same Tokens function, since
 * the scorer looks terms up by exact text. The caller supplies the counts and averages; nothing is
 * kept between calls.
 */
#include "internal/history/retrieval.h"

#include <set>

#include <utf8proc.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::history {
namespace {

// Characters in these ranges become tokens of their own, because Chinese and Japanese are written
// without blanks between words. The middle dot 0x30FB falls between two Katakana ranges on purpose
// of the split: it separates tokens. A negative value is in no range.
bool IsCJK(int32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) ||
         (r >= 0x20000 && r <= 0x323AF) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0x2F800 && r <= 0x2FA1F) || r == 0x3005 || r == 0x3007 || (r >= 0x3021 && r <= 0x3029) ||
         (r >= 0x3038 && r <= 0x303B) || (r >= 0x2E80 && r <= 0x2FDF) ||  // Han
         (r >= 0x3041 && r <= 0x309F) || (r >= 0x1B001 && r <= 0x1B11F) ||  // Hiragana
         (r >= 0x30A1 && r <= 0x30FA) || (r >= 0x30FD && r <= 0x30FF) || (r >= 0x31F0 && r <= 0x31FF) ||
         (r >= 0x32D0 && r <= 0x32FE) || (r >= 0x3300 && r <= 0x3357) || (r >= 0xFF66 && r <= 0xFF6F) ||
         (r >= 0xFF71 && r <= 0xFF9D) ||  // Katakana
         (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0x1100 && r <= 0x11FF) || (r >= 0x3131 && r <= 0x318E) ||
         (r >= 0xA960 && r <= 0xA97C) || (r >= 0xD7B0 && r <= 0xD7FB) || (r >= 0xFFA0 && r <= 0xFFDC);  // Hangul
}

// The underscore is punctuation to Unicode and needs its own test, so that read_file stays one
// token. Negative values mark undecodable bytes and therefore separate words.
bool IsWordRune(int32_t r) {
  if (r == '_') return true;
  if (r < 0) return false;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// Undecodable input becomes U+FFFD, so every entry can be encoded again when the snippet is built.
std::vector<int32_t> Runes(std::string_view s) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    out.push_back(r < 0 ? 0xFFFD : r);
    i += n;
  }
  return out;
}

std::string Encode(const std::vector<int32_t>& runes, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) AppendRune(out, runes[i]);
  return out;
}

// Index of `needle` in `hay` (both rune lists), or npos.
size_t FindRunes(const std::vector<int32_t>& hay, const std::vector<int32_t>& needle) {
  // An empty needle counts as not found, so a blank query does not pin the snippet to the start
  // before the terms were tried.
  if (needle.empty() || needle.size() > hay.size()) return std::string::npos;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<std::ptrdiff_t>(i))) return i;
  }
  return std::string::npos;
}

// Maps one rune to one rune, so a position found in the lowered list is also valid in the
// original; MakeSnippet relies on that.
std::vector<int32_t> LowerRunes(const std::vector<int32_t>& runes) {
  std::vector<int32_t> out;
  out.reserve(runes.size());
  for (int32_t r : runes) out.push_back(utf8proc_tolower(r));
  return out;
}

}  // namespace

// Collects word characters into a run and lowers it when the run ends: "Fix read_file, v2!" gives
// fix, read_file and v2.
std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) out.push_back(ToLower(run));
    run.clear();
  };
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text, i);
    const std::string_view glyph = text.substr(i, static_cast<size_t>(n));
    i += n;
    if (IsCJK(r)) {
      flush();
      out.emplace_back(glyph);
    } else if (IsWordRune(r)) {
      run += glyph;
    } else {
      flush();
    }
  }
  // Text that ends in a word has no separator after it, so the last run is stored here.
  flush();
  return out;
}

Result<std::vector<std::string>> QueryTerms(std::string_view query) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& t : Tokens(TrimSpace(query))) {
    // The set takes its copy before the string is moved out. Dropping repeats matters because
    // BM25Score adds a share for each entry, so "zebra zebra" would otherwise count double.
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  if (out.empty()) return Error::New("query must contain at least one letter or number");
  return out;
}

double BM25Score(const std::map<std::string, int64_t>& counts, int64_t length,
                 const std::vector<std::string>& terms, const std::map<std::string, int64_t>& df,
                 int64_t n, double average_length) {
  if (length <= 0 || n <= 0) return 0;
  // Keeps the division below from dividing by zero.
  if (average_length <= 0) average_length = 1;
  constexpr double k1 = 1.2, b = 0.75;
  double score = 0;
  for (const std::string& term : terms) {
    auto c = counts.find(term);
    auto d = df.find(term);
    if (c == counts.end() || c->second <= 0 || d == df.end() || d->second <= 0) continue;
    const double tf = static_cast<double>(c->second);
    const double dfv = static_cast<double>(d->second);
    // The 1 inside the logarithm keeps the weight positive for a term found in every document:
    // with n = 1 and df = 1 it is log(1 + 0.5 / 1.5), about 0.288.
    const double idf = std::log(1 + (static_cast<double>(n) - dfv + 0.5) / (dfv + 0.5));
    // Repeats help less and less. At average length one occurrence gives a factor of 2.2 / 2.2 =
    // 1, and two give 4.4 / 3.2 = 1.375; longer documents get less.
    score += idf * tf * (k1 + 1) /
             (tf + k1 * (1 - b + b * static_cast<double>(length) / average_length));
  }
  return score;
}

std::string MakeSnippet(std::string_view text, std::string_view query,
                        const std::vector<std::string>& terms, size_t max_chars) {
  // Collapse white space runs into single blanks and trim.
  std::string collapsed;
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text, i);
    if (r >= 0 && IsSpace(static_cast<char32_t>(r))) {
      space = true;
    } else {
      // The blank is written only when more text follows, which drops white space at both ends.
      if (space && !collapsed.empty()) collapsed.push_back(' ');
      space = false;
      collapsed.append(text.substr(i, static_cast<size_t>(n)));
    }
    i += n;
  }
  const std::vector<int32_t> runes = Runes(collapsed);
  if (runes.size() <= max_chars) return collapsed;
  const std::vector<int32_t> lower = LowerRunes(runes);
  // The whole query is tried first; after that the first term in query order that occurs wins,
  // even if another stands earlier in the text.
  size_t at = FindRunes(lower, LowerRunes(Runes(TrimSpace(query))));
  if (at == std::string::npos) {
    for (const std::string& term : terms) {
      const std::vector<int32_t> t = Runes(term);
      // A single such character may occur in many unrelated places and says little about where the
      // match is.
      if (t.size() == 1 && IsCJK(t[0])) continue;
      at = FindRunes(lower, t);
      if (at != std::string::npos) break;
    }
  }
  if (at == std::string::npos) at = 0;
  // Centres the window without going below 0. With 100 runes and max_chars 20, a match at 50 gives
  // 40 to 60, and one at 95 gives 85, moved back to 80 below so that the window stays full.
  size_t start = at > max_chars / 2 ? at - max_chars / 2 : 0;
  if (start + max_chars > runes.size()) start = runes.size() - max_chars;
  const size_t end = start + max_chars;
  std::string out;
  // The dots come on top of max_chars, so a cut on both sides adds 6 characters.
  if (start > 0) out += "...";
  out += Encode(runes, start, end);
  if (end < runes.size()) out += "...";
  return out;
}

}  // namespace vusk::history
