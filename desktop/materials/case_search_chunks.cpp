// Cutting a searched text into heading-aware chunks, and the terms every part of the search
// counts: ASCII words and runs and n-grams of Han characters.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "desktop/materials/case_search.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr size_t kMaxSectionRunes = 2400;
// Offset from a piece's start, so a long section is cut somewhere between its 1,800th and 2,400th
// character.
constexpr size_t kCutWindowFrom = 1800;
constexpr size_t kPieceOverlap = 160;
constexpr size_t kKeywordsPerChunk = 12;
constexpr size_t kCountedTerms = 512;
// A longer Han run is never a term as a whole; it comes out only as its runs of four, three and
// two characters.
constexpr size_t kMaxWholeRun = 12;
constexpr size_t kContextEvery = 4096;

// Each entry has to be 3, 4 or 6 bytes long, because StopWord refuses other lengths before it
// looks here; a longer word added to the list would never match.
constexpr std::array<std::string_view, 16> kStopWords = {"the",  "and",  "for",  "with", "this", "that",
                                                       "from", "以及", "或者", "可以", "应当", "进行",
                                                       "相关", "文件", "材料", "内容"};

// Stop words are ASCII words of 3 or 4 letters or two Han characters (6 bytes).
bool StopWord(std::string_view term) {
  if (term.size() != 3 && term.size() != 4 && term.size() != 6) return false;
  return std::find(kStopWords.begin(), kStopWords.end(), term) != kStopWords.end();
}

struct headingPatterns {
  RE2 markdown{R"(^(#{1,6})\s+(.+)$)"};
  // The groups are the number, the unit, an optional inserted-article suffix and the rest of the
  // line: "第五百八十五条之一 违约金" gives 五百八十五, 条, 之一 and 违约金.
  RE2 article{R"(^第([零〇一二三四五六七八九十百千万两\d]+)(编|章|节|条)(之[零〇一二三四五六七八九十百千万两\d]+)?\s*(.*)$)"};
  RE2 judgment{R"(^(本院认为|本院查明|经审理查明|诉讼请求|事实和理由|事实与理由|事实及理由|上诉请求|上诉理由|答辩意见|答辩理由|仲裁请求|争议焦点|裁判理由|裁判结果|判决如下|裁定如下|判决结果|裁定结果)[：:]?$)"};
  RE2 chineseNumbered{R"(^([一二三四五六七八九十百]+)、\s*(.+)$)"};
  RE2 numbered{R"(^(\d{1,3})[.、]\s*(.+)$)"};
  // Tried only on the title of a Markdown heading, so a plain line "第 3 页" opens no section.
  RE2 page{R"(^第\s*\d+\s*页$)"};
};
// Compiled once; RE2 objects are safe to share between threads.
const headingPatterns& Patterns() {
  // The object is never deleted, so no destructor runs at process exit under a thread that is
  // still matching.
  static const headingPatterns* patterns = new headingPatterns();
  return *patterns;
}

std::string Utf8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(out, static_cast<int32_t>(r));
  return out;
}

std::u32string Runes(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [rune, n] = DecodeRune(text, i);
    // A byte sequence that does not decode becomes one replacement character, so the text keeps a
    // place for it in the character offsets.
    out.push_back(rune < 0 ? U'\uFFFD' : static_cast<char32_t>(rune));
    i += static_cast<size_t>(n);
  }
  return out;
}

std::u32string_view TrimRunes(std::u32string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool HanRune(char32_t r) { return r >= 0x3400 && r <= 0x9FFF; }
// Capitals are left out on purpose of the scan's contract: callers pass lower-cased text, and
// "ABC" as it stands would give no term.
bool WordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Every candidate term of a lower-cased text in order (views into it), until `take` answers false.
template <typename Take>
void ForEachCandidate(std::string_view lowered, Take&& take) {
  // All ASCII words are offered before the first Han run, wherever they stand in the text, so a
  // caller with a limit spends it on words first. A refusal from take ends both passes.
  for (size_t i = 0; i < lowered.size();) {
    if (!WordByte(lowered[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lowered.size() && WordByte(lowered[j])) ++j;
    if (j - i >= 2 && !take(lowered.substr(i, j - i))) return;
    i = j;
  }
  // Han runs as byte ranges with the offset of each of their characters.
  std::vector<size_t> starts;
  for (size_t i = 0; i < lowered.size();) {
    starts.clear();
    size_t j = i;
    while (j < lowered.size()) {
      auto [rune, n] = DecodeRune(lowered, j);
      if (rune < 0 || !HanRune(static_cast<char32_t>(rune))) break;
      starts.push_back(j);
      j += static_cast<size_t>(n);
    }
    if (starts.empty()) {
      // Steps over a whole character that is not Han, and by at least one byte, so the loop always
      // moves on.
      i += std::max<size_t>(1, static_cast<size_t>(DecodeRune(lowered, i).second));
      continue;
    }
    const size_t runes = starts.size();
    // One more offset, the end of the run, lets gram measure a piece that reaches the last
    // character.
    starts.push_back(j);
    i = j;
    if (runes < 2) continue;
    auto gram = [&](size_t from, size_t len) {
      return lowered.substr(starts[from], starts[from + len] - starts[from]);
    };
    // A run of two to four characters is offered twice, here and again by the loop below as its
    // own gram, so a taker that wants distinct terms must drop repeats. A run of 13 gives no whole
    // term but 10 grams of four, 11 of three and 12 of two.
    if (runes <= kMaxWholeRun && !take(gram(0, runes))) return;
    for (size_t size : {4u, 3u, 2u}) {
      for (size_t k = 0; k + size <= runes; ++k) {
        if (!take(gram(k, size))) return;
      }
    }
  }
}

// The first characters any heading pattern can begin with: most lines are refused here without
// running a pattern.
bool MayOpenHeading(char32_t r) {
  if (r == U'#' || (r >= U'0' && r <= U'9')) return true;
  // A heading pattern or a judgment title added above needs its first character here as well, or
  // its lines are refused before the pattern is tried.
  return std::u32string_view(U"第一二三四五六七八九十百本经诉事争裁判上答仲").find(r) != std::u32string_view::npos;
}

size_t RuneLength(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes, one for each character of valid text.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A line that ends as a sentence or a clause does is text: a pleading's claim ("一、判令被告…；"),
// or an article's text on its heading's line.
bool EndsAsSentence(std::string_view t) {
  for (std::string_view end : {"。", "；", "，", "！", "？", ";", ",", "!", "?"}) {
    if (t.ends_with(end)) return true;
  }
  return false;
}

// An article's own title is short ("第五百八十五条 【违约金】"); more on its line is its text.
constexpr size_t kMaxArticleTitleRunes = 24;

}  // namespace

std::optional<Error> caseSearchContextError(const Context& ctx) {
  // An empty result means the work may go on. A passed deadline and a cancellation get different
  // texts, since only the first is helped by a shorter query.
  auto err = ctx.Err();
  if (!err) return std::nullopt;
  if (err->Has(kDeadlineCode)) return Error::New("案件检索超时，请缩短检索内容或减少案件材料后重试");
  return Error::New("案件检索已取消");
}

std::string caseSearchLower(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size();) {
    const auto c = static_cast<unsigned char>(out[i]);
    // Text of ASCII and three-byte characters led by E3 to E9 (U+3000 to U+9FFF, which have no
    // case) is lowered in place without decoding.
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + ('a' - 'A'));
      ++i;
    } else if (c >= 0xE3 && c <= 0xE9 && i + 2 < out.size() && (static_cast<unsigned char>(out[i + 1]) & 0xC0) == 0x80 &&
               (static_cast<unsigned char>(out[i + 2]) & 0xC0) == 0x80) {
      i += 3;
    } else {
      // Any other character, such as "é" or the full-width comma, sends the whole original text to
      // the general conversion; what was lowered so far is thrown away.
      return ToLower(text);
    }
  }
  return out;
}

// Drops thousands separators so that "1,234,567" and "1234567" compare equal. With kept given,
// kept[i] is the position in lowered of the result's character i: for "1,234" it holds 0, 2, 3, 4,
// which leads a match back to the text it came from.
std::u32string caseSearchFormRunes(std::u32string_view lowered, std::vector<size_t>* kept) {
  auto digit = [&](size_t i) { return i < lowered.size() && lowered[i] >= U'0' && lowered[i] <= U'9'; };
  std::u32string out;
  out.reserve(lowered.size());
  if (kept) kept->clear();
  for (size_t i = 0; i < lowered.size(); ++i) {
    const char32_t r = lowered[i];
    // A separator between a digit and exactly three more: "1,234" but not "1,2345" or "1, 2".
    if ((r == U',' || r == U'\uFF0C') && i > 0 && digit(i - 1) && digit(i + 1) && digit(i + 2) && digit(i + 3) &&
        !digit(i + 4)) {
      continue;
    }
    out.push_back(r);
    if (kept) kept->push_back(i);
  }
  return out;
}

std::string caseSearchForm(std::string_view text) {
  const std::string lowered = caseSearchLower(text);
  // Without either comma there is nothing to drop, which spares the conversion to characters and
  // back.
  if (lowered.find(',') == std::string::npos && lowered.find("\uFF0C") == std::string::npos) return lowered;
  return Utf8(caseSearchFormRunes(Runes(lowered)));
}

std::string caseSearchHash(std::string_view text) { return Sha256Hex(text).substr(0, 24); }

// The order of the patterns matters: Markdown and article lines are tried before the sentence
// test, so "第三条 任何一方违约的，应支付违约金。" still opens an article. Levels run from 1, the outermost, with 0
// above them all for a page. A line that fits nothing returns with heading false.
caseSearchHeading parseCaseSearchHeading(std::u32string_view raw) {
  caseSearchHeading h;
  const std::u32string_view trimmed = TrimRunes(raw);
  if (trimmed.empty() || !MayOpenHeading(trimmed.front())) return h;
  const std::string line = Utf8(trimmed);
  const headingPatterns& p = Patterns();
  std::string a, b, c, d;
  if (RE2::FullMatch(line, p.markdown, &a, &b)) {
    const std::string title(TrimSpace(b));
    // Filled before the next match, which writes over a and b.
    h = {true, static_cast<int>(a.size()), title, ""};
    // A heading that names an article ("## 第三条 违约责任", as every DOCX heading becomes) numbers
    // its chunks as the plain line would.
    if (RE2::FullMatch(title, p.article, &a, &b, &c, &d) && b == "条") h.articleNumber = "第" + a + b + c;
    // An OCR'd file's page heads everything read on it: lines of a page that look like
    // headings ("一、", "15.") never reach over into the next one.
    if (RE2::FullMatch(title, p.page)) h.level = 0;
  } else if (RE2::FullMatch(line, p.article, &a, &b, &c, &d)) {
    const std::string label = "第" + a + b + c;
    const std::string rest(TrimSpace(d));
    const int level = b == "编" ? 1 : b == "章" ? 2 : b == "节" ? 3 : 4;
    // Text that follows the number on the same line stays out of the title but remains in the
    // section's content, so the heading path shows just "第三条".
    const bool titled = !rest.empty() && RuneLength(rest) <= kMaxArticleTitleRunes && !EndsAsSentence(rest);
    h = {true, level, titled ? label + " " + rest : label, b == "条" ? label : ""};
  } else if (RE2::FullMatch(line, p.judgment, &a)) {
    std::string title = line;
    for (;;) {
      if (title.ends_with("：")) {
        // The full-width colon is three bytes of UTF-8.
        title.resize(title.size() - 3);
      } else if (title.ends_with(":")) {
        title.pop_back();
      } else {
        break;
      }
    }
    h = {true, 2, title, ""};
  } else if (EndsAsSentence(line)) {
    // Only the two numbered patterns below are held back by the sentence test, because numbered
    // claims and list items look just like numbered headings.
    return h;
  } else if (RE2::FullMatch(line, p.chineseNumbered, &a, &b)) {
    h = {true, 2, a + "、" + b, ""};
  } else if (RE2::FullMatch(line, p.numbered, &a, &b)) {
    h = {true, 2, a + ". " + b, ""};
  }
  return h;
}

// The kind of separator counts before its place: with "。" at offset 10 of the window and a line
// break at offset 500, a window from 1,800 is cut at 2,301, just after the line break. Without any
// separator the cut falls at to.
size_t findCaseSearchBoundary(std::u32string_view text, size_t from, size_t to) {
  static const std::array<std::u32string_view, 8> separators = {U"\n\n", U"\n", U"。", U"；", U";", U"！", U"？", U". "};
  const std::u32string_view window = text.substr(from, to - from);
  for (std::u32string_view sep : separators) {
    const size_t at = window.find(sep);
    if (at != std::u32string_view::npos) return from + at + sep.size();
  }
  return to;
}

namespace {

struct section {
  // Half-open range of character offsets, not bytes, into the prepared text.
  size_t start = 0, end = 0;
  std::vector<std::string> headingPath;
  std::string articleNumber;
};

// Sections follow one another without gaps or overlap, and each starts with its own heading line.
// Text before the first heading forms a section with an empty path.
Result<std::vector<section>> SplitSections(const Context& ctx, std::u32string_view text) {
  std::vector<section> out;
  struct stackItem {
    int level;
    std::string label;
  };
  std::vector<stackItem> stack;
  size_t start = 0;
  std::vector<std::string> path;
  std::string article;
  size_t next_check = 0;
  for (size_t pos = 0; pos < text.size();) {
    if (pos >= next_check) {
      if (auto err = caseSearchContextError(ctx)) return *err;
      // The next check comes at the first line that starts at or beyond the next multiple of
      // 4,096, so many short lines do not each ask the context.
      next_check = (pos / kContextEvery + 1) * kContextEvery;
    }
    size_t end = text.find(U'\n', pos);
    if (end == std::u32string_view::npos) end = text.size();
    const caseSearchHeading h = parseCaseSearchHeading(text.substr(pos, end - pos));
    if (h.heading) {
      // Closes the section before with the path and article it was opened under; the test avoids
      // an empty section when the text begins with a heading.
      if (start < pos) out.push_back({start, pos, path, article});
      while (!stack.empty() && stack.back().level >= h.level) stack.pop_back();
      // Headings of the same or a deeper level have just been popped, so levels on the stack
      // strictly rise. After "第一章" (2) and "第三条" (4), "第二章" (2) removes both; a page at level 0
      // empties the stack.
      stack.push_back({h.level, h.title});
      path.clear();
      for (const auto& item : stack) path.push_back(item.label);
      start = pos;
      // Also clears the number when the new heading is no article.
      article = h.articleNumber;
    }
    pos = end + 1;
  }
  if (start < text.size()) out.push_back({start, text.size(), path, article});
  return out;
}

Result<std::vector<std::pair<size_t, size_t>>> SplitPieces(const Context& ctx, std::u32string_view text, size_t s,
                                                           size_t e) {
  if (e - s <= kMaxSectionRunes) return std::vector<std::pair<size_t, size_t>>{{s, e}};
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t a = s; a < e;) {
    if (auto err = caseSearchContextError(ctx)) return *err;
    const size_t hi = std::min(a + kMaxSectionRunes, e);
    // The rest fits in one piece; stopping here keeps the overlap from producing a last piece that
    // only repeats the end.
    if (hi == e) {
      out.emplace_back(a, e);
      break;
    }
    // A section of 5,000 characters without any separator gives 0 to 2,400, 2,240 to 4,640 and
    // 4,480 to 5,000.
    const size_t cut = findCaseSearchBoundary(text, std::min(a + kCutWindowFrom, e), hi);
    out.emplace_back(a, std::max(cut, a + 1));
    // The next piece starts 160 characters back, so a phrase broken by the cut is whole in one of
    // the two. The cut lies at least 1,800 beyond a, so every round advances.
    a = std::max(a + 1, cut - kPieceOverlap);
  }
  return out;
}

}  // namespace

Result<std::vector<caseSearchChunk>> chunkCaseSearchDocument(const Context& ctx, const caseSearchDocument& doc,
                                                             std::string_view text) {
  std::string prepared;
  prepared.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // NUL characters and the carriage return of a CRLF go before anything is measured, so all
    // offsets count characters of this prepared text.
    if (text[i] == '\0') continue;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    prepared.push_back(text[i]);
  }
  const std::u32string runes = Runes(prepared);
  prepared.clear();
  prepared.shrink_to_fit();
  const std::vector<section> sections = VUSK_TRY(SplitSections(ctx, runes));
  std::vector<caseSearchChunk> out;
  for (const section& sec : sections) {
    if (auto err = caseSearchContextError(ctx)) return *err;
    const auto pieces = VUSK_TRY(SplitPieces(ctx, runes, sec.start, sec.end));
    for (const auto& [from, to] : pieces) {
      if (auto err = caseSearchContextError(ctx)) return *err;
      const std::u32string_view content = TrimRunes(std::u32string_view(runes).substr(from, to - from));
      if (content.empty()) continue;
      caseSearchChunk c;
      c.content = Utf8(content);
      // The chunk's number keeps ids apart when the same text occurs twice in a document. Blank
      // pieces are skipped and take no number.
      c.id = caseSearchHash(doc.documentID + ":" + std::to_string(out.size()) + ":" + c.content);
      c.documentID = doc.documentID;
      c.fileName = doc.fileName;
      c.sourceKind = doc.sourceKind;
      c.sourceRelativePath = doc.sourceRelativePath;
      c.parsedRelativePath = doc.parsedRelativePath;
      // The file name is counted along with the content, so its words can become keywords of every
      // chunk.
      c.keywords = extractCaseSearchKeywords(doc.fileName + "\n" + c.content, kKeywordsPerChunk);
      c.headingPath = sec.headingPath;
      c.articleNumber = sec.articleNumber;
      // The range is that of the piece before trimming, so it may include white space that content
      // lacks.
      c.charStart = static_cast<int64_t>(from);
      c.charEnd = static_cast<int64_t>(to);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<std::string> caseSearchQueryTerms(std::string_view query, size_t most) {
  // With a limit of 0 a leading stop word would end the scan before any term was kept.
  most = std::max<size_t>(most, 1);
  std::vector<std::string> out;
  // Holds views into lowered, which must stay unchanged while the scan runs; out keeps copies. For
  // "违约金" the result is 违约金, 违约, 约金.
  std::unordered_set<std::string_view> held;
  const std::string lowered = caseSearchForm(query);
  ForEachCandidate(lowered, [&](std::string_view term) {
    if (!term.empty() && !StopWord(term) && held.insert(term).second) out.emplace_back(term);
    return out.size() < most;
  });
  return out;
}

std::map<std::string, int> caseSearchTermFrequency(std::string_view text, size_t most) {
  const caseSearchCounts counts(text, most);
  std::map<std::string, int> out;
  for (auto& [term, count] : counts.Entries()) out.emplace(std::move(term), count);
  return out;
}

std::vector<std::string> extractCaseSearchKeywords(std::string_view text, size_t wanted) {
  // Kept in a local because the ranked views below point into its strings.
  const std::vector<std::pair<std::string, int>> entries = caseSearchCounts(text, kCountedTerms).Entries();
  struct ranked {
    std::string_view term;
    int count;
    size_t runes;
  };
  std::vector<ranked> all;
  all.reserve(entries.size());
  for (const auto& [term, count] : entries) {
    const size_t runes = RuneLength(term);
    if (runes >= 2) all.push_back({term, count, runes});
  }
  const size_t keep = std::min(wanted, all.size());
  // Orders only the first keep entries: by count, then longer terms, then byte order, so equal
  // input always gives the same keywords. With equal counts 违约金 comes before 违约.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                    [](const ranked& a, const ranked& b) {
                      if (a.count != b.count) return a.count > b.count;
                      if (a.runes != b.runes) return a.runes > b.runes;
                      return a.term < b.term;
                    });
  std::vector<std::string> out;
  for (size_t i = 0; i < keep; ++i) out.emplace_back(all[i].term);
  return out;
}

}  // namespace vusk::desktop
