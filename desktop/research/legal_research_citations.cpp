/*
 * Checks the numbered citations of a manuscript against the materials of a case, and sorts its
 * external links by host without opening them. VerifyLegalCitations registers a job under a time
 * limit, loads the materials and hands them to verifyLegalCitationsContext, which extracts
 * citations, reference entries and links, looks up each cited number among the entries and scores
 * that entry against the loaded titles. The first reference-list heading splits the manuscript:
 * citations are read above it and entries below it. Titles are compared in a normalized form, and
 * a score of 0.7 divides a match from a weak one. Long loops poll the context, so a cancelled or
 * expired job ends in an error.
 */
#include "desktop/research/legal_research_citations.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <filesystem>
#include <locale.h>
#include <map>
#include <memory>
#include <mutex>

#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_domain.h"
#include "desktop/research/legal_research.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/netclient/url.h"

namespace vusk::desktop {
namespace {

// The largest index has seven digits. The parsers below therefore turn away longer digit strings
// before calling std::stoll, which would throw on a number too big for it.
constexpr int64_t kMaxCitationIndex = 1000000;
constexpr size_t kMaxRangeSpan = 500;
// Counted over the whole manuscript, with ranges expanded: [1-500] uses up 500 of it.
constexpr size_t kMaxCitedNumbers = 1200;
constexpr size_t kMaxTitleChars = 500;
constexpr size_t kMaxEntryChars = 2000;
constexpr size_t kMaxDocuments = 5000;
// 8 << 20 is 8 MiB for one parsed copy and 64 << 20 is 64 MiB for all of them, so eight copies of
// full size fill the total.
constexpr int64_t kMaxDocumentBytes = 8 << 20;
constexpr int64_t kMaxDocumentsBytes = 64 << 20;
constexpr auto kCitationLimit = std::chrono::seconds(15);

// Deliberately loose: "[ ]" and "[1,,2]" match as well, and are then reported as invalid by
// parseCitationIndicesChecked instead of passing unnoticed. A tag such as "[M]" holds a letter and
// does not match.
const RE2& Bracket() {
  static const RE2 re("\\[[0-9\\s,，—-]+\\]");
  return re;
}
const RE2& Range() {
  static const RE2 re("^([0-9]+)\\s*[-—]\\s*([0-9]+)$");
  return re;
}
const RE2& Heading() {
  static const RE2 re("^\\s*(?:#{1,6}\\s*)?(?:参考文献|引用文献|主要参考资料)\\s*[：:]?\\s*$");
  return re;
}
// Accepts "[3] title", "3. title" and "3、 title". The whitespace after the marker is required, so
// a line opening with "3.5" is no entry. The number lands in the first or the second group,
// depending on the form.
const RE2& Entry() {
  static const RE2 re("^\\s*(?:\\[([0-9]+)\\]|([0-9]+)[.、])\\s+(.{2,})\\s*$");
  return re;
}
// The leading letter keeps a bracketed number such as "[2020]" in the title, while "[M]" or
// "[J/OL]" ends it.
const RE2& KindTag() {
  static const RE2 re("\\[[A-Za-z][^\\]]*\\]");
  return re;
}
// Plain http is matched on purpose here and in BareLink, so that classifyCitationLink can report
// such a link as invalid.
const RE2& MarkdownLink() {
  static const RE2 re("\\[([^\\]\\n]{1,200})\\]\\((https?://[^\\s)]+)\\)");
  return re;
}
const RE2& BareLink() {
  static const RE2 re("https?://[^\\s<>()\\]）】]+");
  return re;
}

// The same patterns with the whole match as the first group, compiled once.
const RE2& Grouped(const RE2& re) {
  // The cache is keyed by address, so it may be given only patterns that live for the whole
  // program, like the function statics above. Entries are never erased, which keeps the returned
  // reference valid after the lock is released. Callers need the extra group because
  // FindAndConsume hands back groups, not the position of the whole match.
  static std::mutex mu;
  static std::map<const RE2*, std::unique_ptr<RE2>> grouped;
  std::lock_guard lock(mu);
  auto& g = grouped[&re];
  if (!g) g = std::make_unique<RE2>("(" + re.pattern() + ")");
  return *g;
}

// Titles that name a kind of document and no particular one. A material called just 合同 would
// otherwise fully match any reference that says no more than that; the matcher caps such an
// equality at 0.65.
const std::vector<std::u32string>& DocumentTypeWords() {
  static const std::vector<std::u32string> words = {U"合同", U"证据", U"材料", U"判决", U"裁定",
                                                    U"起诉状", U"答辩状", U"笔录", U"附件"};
  return words;
}
bool IsDocumentTypeWord(const std::u32string& s) {
  const auto& w = DocumentTypeWords();
  return std::find(w.begin(), w.end(), s) != w.end();
}

// A byte that starts no valid sequence becomes one U+FFFD and decoding resumes at the next byte,
// so malformed text neither stops the loop nor is dropped.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = ValidUtf8SequenceLength(s, i);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
    char32_t c = n == 1 ? p[0]
                 : n == 2 ? ((p[0] & 0x1F) << 6) | (p[1] & 0x3F)
                 : n == 3 ? ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)
                          : ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Counts code points, so the cut cannot fall inside a UTF-8 sequence; text within the limit comes
// back byte for byte.
std::string CutChars(std::string_view s, size_t n) {
  std::u32string u = Decode(s);
  if (u.size() <= n) return std::string(s);
  u.resize(n);
  return Encode(u);
}

// Counts the bytes that are not UTF-8 continuation bytes. In "见合同[1]" the bracket is at byte 9 and
// the result is 3, which is also its index in the decoded line.
size_t CharsBefore(std::string_view line, size_t byte) {
  size_t n = 0;
  for (size_t i = 0; i < byte && i < line.size(); ++i) n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  return n;
}

// Returns views into text, which must outlive them. There is at least one line, even for empty
// text, and a "\r" before the break stays on its line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// The first heading wins, and both extractors rely on this one choice, so a line is never read as
// citation text and as an entry at once.
std::optional<size_t> HeadingLine(const std::vector<std::string_view>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (RE2::FullMatch(re2::StringPiece(lines[i].data(), lines[i].size()), Heading())) return i;
  }
  return std::nullopt;
}

std::string BeforeTag(std::string_view s) {
  re2::StringPiece in(s.data(), s.size()), m;
  if (RE2::PartialMatch(in, Grouped(KindTag()), &m)) return std::string(s.substr(0, m.data() - s.data()));
  return std::string(s);
}

// Works on bytes: "。" takes three in UTF-8 and "." takes one. The loop also clears mixed endings
// such as "。.".
std::string TrimTrailingStops(std::string s) {
  while (true) {
    if (!s.empty() && s.back() == '.') {
      s.pop_back();
    } else if (s.size() >= 3 && s.compare(s.size() - 3, 3, "。") == 0) {
      s.resize(s.size() - 3);
    } else {
      return s;
    }
  }
}

// The extension of a name: from the last "." after the last "/".
std::string_view Extension(std::string_view s) {
  const size_t slash = s.rfind('/');
  const size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return s.substr(dot);
}

// A set, so a repeated pair counts once. A title of a single character has no pair and stands for
// itself; otherwise it could never share anything.
std::set<std::u32string> Bigrams(const std::u32string& s) {
  std::set<std::u32string> out;
  if (s.size() == 1) out.insert(s);
  for (size_t i = 0; i + 1 < s.size(); ++i) out.insert(s.substr(i, 2));
  return out;
}

// Shared pairs over all distinct pairs. 买卖合同 and 租赁合同 have three pairs each and share 合同, which
// gives 1 / (3 + 3 - 1) = 0.2. Two empty sets give 0 instead of dividing by zero.
double Jaccard(const std::set<std::u32string>& a, const std::set<std::u32string>& b) {
  if (a.empty() && b.empty()) return 0;
  size_t shared = 0;
  for (const auto& x : a) shared += b.count(x);
  return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

double Ratio(size_t a, size_t b) { return static_cast<double>(a) / static_cast<double>(b < 2 ? 1 : b); }

json::Value MatchedJSON(const citationMatch& m) {
  json::Value v = {{"title", m.document->title}, {"relativePath", m.document->relativePath}, {"sourceKind", m.document->sourceKind}};
  if (!m.document->sourceRelativePath.empty()) v["sourceRelativePath"] = m.document->sourceRelativePath;
  if (!m.document->parsedRelativePath.empty()) v["parsedRelativePath"] = m.document->parsedRelativePath;
  v["score"] = m.score;
  return v;
}

}  // namespace

bool containsString(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Empty while the job may go on. A passed deadline and a cancellation get different messages,
// because only the first is helped by splitting the manuscript.
std::optional<Error> legalCitationContextError(const Context& ctx) {
  auto err = ctx.Err();
  if (!err) return std::nullopt;
  if (err->Has(kDeadlineCode)) return Error::New("引用核验超时，请拆分文稿或减少案件材料后重试");
  return Error::New("引用核验已取消");
}

std::u32string normalizeCitationTitle(std::string_view text) {
  // Created once and kept for the life of the process, so that the result does not hang on the
  // global locale; the global one serves only when this one cannot be created. Punctuation and
  // spaces are dropped and letters lowered, so "Lease (A)" becomes "leasea".
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out;
  for (char32_t c : Decode(text)) {
    const auto w = static_cast<wint_t>(c);
    if (utf8 != nullptr ? iswalnum_l(w, utf8) : std::iswalnum(w)) {
      out.push_back(static_cast<char32_t>(utf8 != nullptr ? towlower_l(w, utf8) : std::towlower(w)));
    }
  }
  return out;
}

// The normalized title and its pairs are worked out here once, because every reference is scored
// against every document. They come from the shortened title, so that is also what matching sees.
citationDocument makeCitationDocument(std::string title, std::string relative, std::string kind,
                                      std::string source_relative, std::string parsed_relative) {
  citationDocument d;
  d.title = CutChars(title, kMaxTitleChars);
  d.relativePath = std::move(relative);
  d.sourceKind = std::move(kind);
  d.sourceRelativePath = std::move(source_relative);
  d.parsedRelativePath = std::move(parsed_relative);
  d.normalized = normalizeCitationTitle(d.title);
  d.bigrams = Bigrams(d.normalized);
  return d;
}

// Strips known extensions one after another: "合同.docx.pdf" becomes "合同.docx" and then "合同". An
// unknown ending stops the loop, so the dot in "第1.2条" does no harm.
std::string citationFilenameTitle(std::string_view text) {
  std::string s(text);
  static const std::vector<std::string> exts = {".md", ".doc", ".docx", ".pdf", ".png", ".txt", ".jpg", ".jpeg"};
  while (true) {
    const std::string ext = ToLowerASCII(Extension(s));
    if (ext.empty() || !containsString(exts, ext)) return s;
    s = std::string(TrimSpace(std::string_view(s).substr(0, s.size() - ext.size())));
  }
}

// Only the first non-blank line can supply a title, and only as a level-one Markdown heading; a
// heading further down belongs to the body, so the file name is used instead.
std::string citationDocumentTitle(std::string_view name, std::string_view text) {
  for (std::string_view line : Lines(text)) {
    const std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    if (t.rfind("# ", 0) == 0) return std::string(TrimSpace(t.substr(2)));
    break;
  }
  std::string title(name.substr(0, name.size() - Extension(name).size()));
  // One extension is already gone by now. This pass removes the one beneath it, as in "合同.pdf.md",
  // which becomes "合同.pdf" and then "合同".
  for (std::string_view ext : {".pdf", ".docx", ".doc", ".txt", ".png", ".jpg", ".jpeg"}) {
    if (title.size() >= ext.size() && title.compare(title.size() - ext.size(), ext.size(), ext) == 0) {
      title.resize(title.size() - ext.size());
    }
  }
  return title;
}

// Gives no query for a blank entry and otherwise exactly one. From "作者. 合同法研究[M]. 北京" it takes
// what follows the first stop and precedes the tag: "合同法研究".
std::vector<std::string> citationSearchQueries(std::string_view entry) {
  const std::string e(TrimSpace(entry));
  if (e.empty()) return {};
  const std::string head(TrimSpace(TrimTrailingStops(BeforeTag(e))));
  const std::string file = citationFilenameTitle(head);
  // A change means the entry ended in a known extension, so it is a file name and must not be
  // split at its dots. If nothing but an extension was there, the text is kept as it was.
  if (file != head) return {file.empty() ? head : file};
  std::string_view part = e;
  // The window is 120 bytes, not characters. It may end inside a character, which is harmless
  // because only complete stops are searched for; a stop further on is not taken as the end of an
  // author's name.
  const size_t window = std::min<size_t>(e.size(), 120);
  size_t dot = std::string_view(e).substr(0, window).find('.');
  size_t wide = std::string_view(e).substr(0, window).find("．");
  if (wide != std::string::npos && (dot == std::string::npos || wide < dot)) {
    part = std::string_view(e).substr(wide + 3);
  } else if (dot != std::string::npos) {
    part = std::string_view(e).substr(dot + 1);
  }
  std::string candidate(TrimSpace(TrimTrailingStops(BeforeTag(part))));
  if (candidate.empty()) candidate = e;
  return {candidate};
}

// The flag is true when the list was cut at the limit. Without a heading there are no entries, and
// every well-formed citation then ends as not_found.
std::pair<std::vector<citationReference>, bool> extractCitationReferencesLimited(std::string_view text) {
  std::vector<citationReference> out;
  const auto lines = Lines(text);
  const auto heading = HeadingLine(lines);
  if (!heading) return {out, false};
  for (size_t i = *heading + 1; i < lines.size(); ++i) {
    std::string a, b, rest;
    if (!RE2::FullMatch(re2::StringPiece(lines[i].data(), lines[i].size()), Entry(), &a, &b, &rest)) continue;
    const std::string digits = a.empty() ? b : a;
    // Tested before std::stoll. Leading zeros count too, so the eight digits of 00000001 are
    // skipped although the value is in range.
    if (digits.size() > 7) continue;
    const int64_t n = std::stoll(digits);
    const std::string t(TrimSpace(rest));
    if (n < 1 || n > kMaxCitationIndex || t.empty()) continue;
    // Tested before the insertion, so exactly kMaxCitationItems entries are still fine and the
    // flag is raised by the one after them.
    if (out.size() == kMaxCitationItems) return {out, true};
    out.push_back({n, CutChars(t, kMaxEntryChars)});
  }
  return {out, false};
}

// Reads up to the heading, or the whole text when there is none. Lines are counted from 1 and
// columns from 0, in characters.
std::pair<std::vector<citationLocation>, bool> extractCitationLocationsLimited(std::string_view text) {
  std::vector<citationLocation> out;
  const auto lines = Lines(text);
  const size_t end = HeadingLine(lines).value_or(lines.size());
  for (size_t i = 0; i < end; ++i) {
    const std::string_view line = lines[i];
    re2::StringPiece in(line.data(), line.size()), m;
    while (RE2::FindAndConsume(&in, Grouped(Bracket()), &m)) {
      if (out.size() == kMaxCitationItems) return {out, true};
      const size_t start_byte = static_cast<size_t>(m.data() - line.data());
      const std::u32string u = Decode(line);
      const size_t start = CharsBefore(line, start_byte);
      const size_t stop = CharsBefore(line, start_byte + m.size());
      // Up to 50 characters on either side, in code points so that no character is split. Dots
      // mark a side where the line goes on.
      const size_t from = start > 50 ? start - 50 : 0;
      const size_t to = std::min(u.size(), stop + 50);
      std::string context = (start > 50 ? "..." : "") + Encode(u.substr(from, to - from)) + (to < u.size() ? "..." : "");
      out.push_back({std::string(m.data(), m.size()), static_cast<int64_t>(i + 1), static_cast<int64_t>(start), context});
    }
  }
  return {out, false};
}

// Starts from the invalid verdict and returns it unless the URL parses, uses https and has a host
// but no user part. An "@" anywhere rejects the link, even one in the path.
citationLink classifyCitationLink(std::string label, std::string url, int64_t line, std::string_view law_database_host) {
  citationLink link{std::move(label), std::move(url), line, "invalid", "other",
                    "链接格式不安全或不是 HTTPS，不能作为已核验来源。"};
  auto parsed = netclient::ParseURL(link.url);
  if (!parsed.ok() || parsed->scheme != "https" || parsed->host.empty() || !parsed->user.empty() || parsed->has_password ||
      link.url.find('@') != std::string::npos) {
    return link;
  }
  // Host names ignore case and may end in a root dot, so both are evened out before comparing.
  std::string host = ToLowerASCII(parsed->host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  auto under = [&](std::string_view domain) {
    return !domain.empty() && (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                                  host[host.size() - domain.size() - 1] == '.'));
  };
  // The first match wins, so a narrower domain must stand before its parent: wenshu.court.gov.cn
  // before court.gov.cn, and the whole table before the general gov.cn test below.
  const std::vector<std::tuple<std::string, std::string, std::string>> sources = {
      {std::string(law_database_host), "国家法律法规数据库", "official"},
      {"npc.gov.cn", "全国人大", "official"},
      {"wenshu.court.gov.cn", "中国裁判文书网", "judicial"},
      {"court.gov.cn", "最高人民法院", "judicial"},
      {"moj.gov.cn", "司法部", "official"},
      {"samr.gov.cn", "国家市场监督管理总局", "official"}};
  for (const auto& [domain, name, type] : sources) {
    if (under(domain)) {
      link.status = "authoritative_unchecked";
      link.sourceType = type;
      link.details = name + "权威来源已识别；尚未访问并逐字核对原文。";
      return link;
    }
  }
  if (under("gov.cn")) {
    link.status = "authoritative_unchecked";
    link.sourceType = "official";
    link.details = "政府官方网站已识别；尚未访问并逐字核对原文。";
  } else if (under("pkulaw.com")) {
    link.status = "secondary_unchecked";
    link.sourceType = "commercial";
    link.details = "法律数据库来源已识别；请确认账号可访问并核对原文版本。";
  } else {
    link.status = "untrusted";
    link.sourceType = "other";
    link.details = "非官方来源，建议用法规数据库、司法机关或政府官网交叉核验。";
  }
  return link;
}

std::pair<std::vector<citationLink>, bool> extractCitationLinksLimited(std::string_view text) {
  // Classified later by the caller's host table; here only label, URL and line.
  std::vector<citationLink> out;
  std::set<std::string> seen;
  const auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Byte ranges of the Markdown links on this line. The bare pattern finds the same URLs again
    // inside them, and those hits are skipped.
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<std::pair<std::string, std::string>> found;
    {
      re2::StringPiece in(line.data(), line.size()), whole, label, url;
      while (RE2::FindAndConsume(&in, Grouped(MarkdownLink()), &whole, &label, &url)) {
        const size_t at = static_cast<size_t>(whole.data() - line.data());
        spans.emplace_back(at, at + whole.size());
        found.emplace_back(std::string(label), std::string(url));
      }
    }
    {
      re2::StringPiece in(line.data(), line.size()), m;
      while (RE2::FindAndConsume(&in, Grouped(BareLink()), &m)) {
        const size_t at = static_cast<size_t>(m.data() - line.data());
        bool inside = false;
        for (auto [a, b] : spans) inside = inside || (at >= a && at < b);
        if (inside) continue;
        std::string url(m.data(), m.size());
        // Repeats until a pass removes nothing, since taking one mark away can uncover another: a
        // URL followed by "。." loses both.
        while (true) {
          bool cut = false;
          for (std::string_view stop : {".", ",", ";", ":", "。", "；", "："}) {
            if (url.size() >= stop.size() && url.ends_with(stop)) {
              url.resize(url.size() - stop.size());
              cut = true;
            }
          }
          if (!cut) break;
        }
        found.emplace_back(url, url);
      }
    }
    for (auto& [label, url] : found) {
      // A URL is kept once, with the label and line of its first appearance, so repeats do not
      // count towards the limit.
      if (!seen.insert(url).second) continue;
      if (out.size() == kMaxCitationItems) return {out, true};
      out.push_back({label, url, static_cast<int64_t>(i + 1), "", "", ""});
    }
  }
  return {out, false};
}

// Returns the numbers ascending and without repeats: "[3,1-2,2]" gives 1, 2, 3. One bad item fails
// the whole bracket, so no partial list is ever checked.
Result<std::vector<int64_t>> parseCitationIndicesChecked(std::string_view bracket) {
  std::string_view s = TrimSpace(bracket);
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  if (TrimSpace(s).empty()) return Error::New("空引用序号");
  std::string text(s);
  text = [&] {
    std::string r;
    for (size_t i = 0; i < text.size();) {
      // The full-width comma is three bytes long in UTF-8. Turning it into "," first lets a single
      // separator serve the split below.
      if (text.compare(i, 3, "，") == 0) {
        r.push_back(',');
        i += 3;
      } else {
        r.push_back(text[i++]);
      }
    }
    return r;
  }();
  std::set<int64_t> numbers;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string item(TrimSpace(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    // Also catches a leading or trailing comma, as in "1," where the second item is empty.
    if (item.empty()) return Error::New("引用序号列表包含空项");
    std::string a, b;
    if (RE2::FullMatch(item, Range(), &a, &b)) {
      if (a.size() > 7 || b.size() > 7) return Error::New(fmt::format("引用序号必须在 1 至 {} 之间", kMaxCitationIndex));
      int64_t x = std::stoll(a), y = std::stoll(b);
      if (x < 1 || y < 1 || x > kMaxCitationIndex || y > kMaxCitationIndex) {
        return Error::New(fmt::format("引用序号必须在 1 至 {} 之间", kMaxCitationIndex));
      }
      // A reversed range is accepted: 5-3 means 3, 4, 5. Both ends count towards the span, so
      // 1-500 passes and 1-501 is refused before anything is inserted.
      if (x > y) std::swap(x, y);
      if (static_cast<size_t>(y - x + 1) > kMaxRangeSpan) return Error::New(fmt::format("单个引用范围不能超过 {} 个序号", kMaxRangeSpan));
      for (int64_t n = x; n <= y; ++n) numbers.insert(n);
    } else {
      const bool digits = !item.empty() && item.size() <= 7 && std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; });
      const int64_t n = digits ? std::stoll(item) : 0;
      if (!digits || n < 1 || n > kMaxCitationIndex) {
        return Error::New(fmt::format("引用序号 \"{}\" 无效，必须是 1 至 {} 的整数", item, kMaxCitationIndex));
      }
      numbers.insert(n);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return std::vector<int64_t>(numbers.begin(), numbers.end());
}

// An empty optional means that nothing reached 0.5; an error means that the context has ended. The
// match points into documents, so that vector must outlive the result and must not grow meanwhile.
Result<std::optional<citationMatch>> matchCitationDocumentContext(const Context& ctx, std::string_view entry,
                                                                  const std::vector<citationDocument>& documents) {
  const auto queries = citationSearchQueries(entry);
  if (queries.empty()) return std::optional<citationMatch>{};
  const std::u32string q = normalizeCitationTitle(CutChars(queries[0], kMaxEntryChars));
  const auto qb = Bigrams(q);
  std::vector<citationMatch> candidates;
  for (size_t i = 0; i < documents.size(); ++i) {
    if (i % 32 == 0) {
      if (auto err = legalCitationContextError(ctx)) return *err;
    }
    const citationDocument& doc = documents[i];
    const std::u32string& d = doc.normalized;
    double score = q.empty() || d.empty() ? 0 : q == d ? 1 : Jaccard(qb, doc.bigrams);
    if (q == d && d.size() >= 2) {
      score = IsDocumentTypeWord(d) ? 0.65 : 1;
    } else if (!d.empty() && !q.empty() && !IsDocumentTypeWord(d)) {
      // The reference contains the material's title. Short titles must fill more of it, because
      // they turn up by chance: 设备采购合同 in 某某公司设备采购合同 has 6 of 10 characters, 0.6, and passes,
      // while a title of four characters fits a reference of at most five.
      if (q.find(d) != std::u32string::npos &&
          ((d.size() > 5 && Ratio(d.size(), q.size()) >= 0.45) || (d.size() > 3 && Ratio(d.size(), q.size()) >= 0.7))) {
        score = std::max(score, 0.95);
      }
      // The reverse, where the reference abbreviates the title: four characters within six give
      // 0.67 and pass, within seven 0.57 and do not.
      if (d.find(q) != std::u32string::npos && q.size() > 3 && Ratio(q.size(), d.size()) >= 0.65) {
        score = std::max(score, 0.95);
      }
    }
    if (score >= 0.5) candidates.push_back({&doc, score});
  }
  if (candidates.empty()) return std::optional<citationMatch>{};
  // Equal scores are ordered by path, so the result does not depend on the order in which the
  // materials were listed.
  std::stable_sort(candidates.begin(), candidates.end(), [](const citationMatch& a, const citationMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.document->relativePath < b.document->relativePath;
  });
  citationMatch best = candidates[0];
  // Two titles this close leave it open which one is meant. With 1 and 0.95 the gap is 0.05, so
  // the best drops to 0.65 and is reported as a weak match for a person to decide; with 1 and 0.9
  // it stands.
  if (candidates.size() >= 2 && best.score >= 0.7 && best.score - candidates[1].score < 0.08) best.score = 0.65;
  return std::optional<citationMatch>(best);
}

Result<json::Value> verifyLegalCitationsContext(const Context& ctx, std::string_view manuscript,
                                                const std::vector<citationDocument>& documents,
                                                std::string_view law_database_host,
                                                const std::vector<citationLeftOut>& left_out) {
  auto [entries, many_entries] = extractCitationReferencesLimited(manuscript);
  auto [locations, many_citations] = extractCitationLocationsLimited(manuscript);
  auto [links, many_links] = extractCitationLinksLimited(manuscript);
  // An overflow in any of the three lists refuses the whole run, since a check of a shortened list
  // would look complete.
  if (many_entries || many_citations || many_links) {
    return Error::New(fmt::format("单次最多核验 {} 处编号引用、{} 条参考文献和 {} 个外部链接，请拆分文稿后重试",
                                  kMaxCitationItems, kMaxCitationItems, kMaxCitationItems));
  }
  // Keeps every text given for a number, so that a number used twice is seen as a conflict and not
  // silently settled by the last entry.
  std::map<int64_t, std::vector<std::string>> byNumber;
  for (const auto& e : entries) byNumber[e.index].push_back(e.text);
  // The names a reference may give a left-out material: the one it was imported under, and the
  // one she renamed its file to, without the extension a reference leaves out too.
  std::vector<citationDocument> gone;
  // Runs parallel to gone: one left-out material may add two names, and the position of a matched
  // name leads back to its material. Each push to one must be paired with a push to the other.
  std::vector<const citationLeftOut*> goneOf;
  for (const citationLeftOut& l : left_out) {
    for (const std::string* name : {&l.fileName, &l.renamedTo}) {
      if (name->empty()) continue;
      const std::string title = citationFilenameTitle(*name);
      gone.push_back(makeCitationDocument(title.empty() ? *name : title, *name, "unavailable", "", ""));
      goneOf.push_back(&l);
    }
  }

  json::Value checks = json::Value::array();
  size_t verified = 0, not_found = 0, mismatch = 0, invalid = 0, unavailable = 0, cited = 0;
  // Called once per bracket with its final status, so the totals count citations in the text and
  // not the numbers inside them.
  auto count = [&](const std::string& status) {
    if (status == "verified") ++verified;
    if (status == "not_found") ++not_found;
    if (status == "content_mismatch") ++mismatch;
    if (status == "invalid") ++invalid;
    if (status == "unavailable") ++unavailable;
  };
  for (const auto& loc : locations) {
    if (auto err = legalCitationContextError(ctx)) return *err;
    json::Value check = {{"rawText", loc.rawText}, {"indices", nullptr}, {"line", loc.line}, {"column", loc.column},
                         {"context", loc.context}, {"status", "invalid"}};
    auto numbers = parseCitationIndicesChecked(loc.rawText);
    if (!numbers.ok() || numbers->empty()) {
      check["details"] = "引用序号格式无效：" + (numbers.ok() ? std::string("未包含可识别的正整数序号") : numbers.error().Text());
      count("invalid");
      checks.push_back(std::move(check));
      continue;
    }
    // The bracket that would pass the limit is reported as invalid and ends the loop; later
    // brackets get no check at all.
    if (cited + numbers->size() > kMaxCitedNumbers) {
      check["details"] = fmt::format("单次核验最多处理 {} 个引用序号，请拆分文稿后继续核验。", kMaxCitedNumbers);
      count("invalid");
      checks.push_back(std::move(check));
      break;
    }
    cited += numbers->size();
    check["indices"] = *numbers;
    // The status can only get worse as the numbers are visited, in the order verified,
    // content_mismatch, unavailable, not_found, invalid. If [1-3] has a match, a weak match and a
    // missing entry, the bracket ends as not_found, while the notes still tell of all three.
    std::string status = "verified";
    std::vector<std::string> notes;
    std::optional<citationMatch> matched;
    for (int64_t n : *numbers) {
      if (auto err = legalCitationContextError(ctx)) return *err;
      auto it = byNumber.find(n);
      if (it == byNumber.end()) {
        if (status != "invalid") status = "not_found";
        notes.push_back(fmt::format("参考文献列表中缺少 [{}] 对应条目。", n));
      } else if (it->second.size() > 1) {
        status = "invalid";
        notes.push_back(fmt::format("参考文献列表中 [{}] 出现 {} 次，编号冲突，未任选其中一项。", n, it->second.size()));
      } else {
        auto m = matchCitationDocumentContext(ctx, it->second[0], documents);
        if (!m.ok()) return legalCitationContextError(ctx).value_or(m.error());
        // The material it names best decides: one left out, when that one is the better match.
        if (!gone.empty()) {
          auto g = matchCitationDocumentContext(ctx, it->second[0], gone);
          if (!g.ok()) return legalCitationContextError(ctx).value_or(g.error());
          // Needs a firm match and a strictly higher score than the loaded materials reach; a tie
          // goes to the loaded one.
          if (*g && (*g)->score >= 0.7 && (!*m || (*g)->score > (*m)->score)) {
            const citationLeftOut& l = *goneOf[static_cast<size_t>((*g)->document - gone.data())];
            if (status == "verified" || status == "content_mismatch") status = "unavailable";
            notes.push_back(fmt::format("[{}] 对应的材料“{}”当前不可用（{}），未纳入本次核验。", n, l.fileName, l.reason));
            continue;
          }
        }
        if (!*m) {
          if (status != "invalid") status = "not_found";
          notes.push_back(fmt::format("[{}] 在当前案件材料中未找到对应源文件。", n));
          continue;
        }
        if ((*m)->score < 0.7) {
          if (status == "verified") status = "content_mismatch";
          notes.push_back(fmt::format("[{}] 仅与“{}”弱匹配（{:.0f}%），请人工核对。", n, (*m)->document->title, (*m)->score * 100));
        } else {
          notes.push_back(fmt::format("[{}] 已在本案材料中匹配“{}”；这只验证来源归属，具体引文仍需逐字核对。", n, (*m)->document->title));
        }
        // One bracket shows one document, the best over all its numbers, and the first of them on
        // a tie. A weak match can be shown here too.
        if (!matched || (*m)->score > matched->score) matched = **m;
      }
    }
    check["status"] = status;
    if (matched) check["matchedDocument"] = MatchedJSON(*matched);
    std::string details;
    for (const auto& note : notes) details += (details.empty() ? "" : " ") + note;
    check["details"] = details;
    count(status);
    checks.push_back(std::move(check));
  }
  if (auto err = legalCitationContextError(ctx)) return *err;

  json::Value link_checks = json::Value::array();
  for (auto& l : links) {
    const citationLink c = classifyCitationLink(l.label, l.url, l.line, law_database_host);
    link_checks.push_back({{"label", c.label}, {"url", c.url}, {"line", c.line}, {"status", c.status},
                           {"sourceType", c.sourceType}, {"details", c.details}});
  }
  json::Value recommendations = json::Value::array();
  if (not_found > 0) recommendations.push_back(fmt::format("有 {} 条编号引用缺少可匹配的本案源文件，请补充材料或替换来源。", not_found));
  if (mismatch > 0) recommendations.push_back(fmt::format("有 {} 条引用仅弱匹配，请核对标题和实际内容。", mismatch));
  if (invalid > 0) recommendations.push_back(fmt::format("有 {} 处引用序号格式无效或参考文献编号冲突，请先修正文稿。", invalid));
  if (unavailable > 0) {
    recommendations.push_back(fmt::format("有 {} 条编号引用对应的材料当前不可用，请在“材料”中重新关联或移除后再核验。", unavailable));
  }
  if (!left_out.empty()) {
    recommendations.push_back(fmt::format("本案有 {} 份材料当前不可用，未纳入本次核验；以上结果只对照其余 {} 份材料。",
                                          left_out.size(), documents.size()));
  }
  if (verified > 0) recommendations.push_back(fmt::format("有 {} 条编号引用已完成本案材料来源匹配；尚不等同于引文内容逐字一致。", verified));
  if (!links.empty()) recommendations.push_back("外部链接只做来源类型识别，打开原文并核对时效性、条文和发布日期后才能作为已核验引用。");
  // Reached only with no checks, no links and no material left out, because each of those adds a
  // line above.
  if (recommendations.empty()) recommendations.push_back("没有发现可识别的编号引用或外部链接。");
  json::Value left = json::Value::array();
  for (const citationLeftOut& l : left_out) left.push_back({{"fileName", l.fileName}, {"reason", l.reason}});
  return json::Value{{"stats", {{"totalCitations", checks.size()}, {"verified", verified}, {"notFound", not_found},
                                {"contentMismatch", mismatch}, {"invalid", invalid}, {"unavailable", unavailable},
                                {"externalLinks", links.size()}}},
                     {"checks", checks},
                     {"leftOut", std::move(left)},
                     {"links", link_checks},
                     {"recommendations", recommendations},
                     {"documentCount", documents.size()},
                     {"checkedAt", FormatRFC3339Fixed(std::chrono::system_clock::now(), 0)}};
}

namespace {

// A parsed Markdown copy, read only when it is a regular file within the per-document cap; the
// error says why a material is left out.
Result<std::string> ReadCitationMarkdown(const std::string& path) {
  const Error unreadable = Error::New("解析结果无法读取，需重新导入");
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a named
  // pipe from blocking the open. The type and size are then taken from the open descriptor, so
  // they describe the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unreadable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unreadable;
  }
  if (st.st_size > kMaxDocumentBytes) {
    ::close(fd);
    return Error::New(fmt::format("解析结果超过 {} MB 安全上限", kMaxDocumentBytes >> 20));
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return less than asked for, hence the loop. If the file has shrunk since fstat, the
  // buffer is cut to what arrived.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (TrimSpace(out).empty() || !IsValidUtf8(out) || out.find('\0') != std::string::npos) {
    return Error::New("解析结果内容无效，需重新导入");
  }
  return out;
}

struct citationSources {
  std::vector<citationDocument> documents;
  std::vector<citationLeftOut> leftOut;
};

// With redaction on, the originals are never consulted: a missing hook or a failed audit is an
// error, not a reason to fall back to them. Otherwise an unreadable material is set aside and
// named, while exceeding a total limit fails the load.
Result<citationSources> loadCitationDocuments(const Context& ctx, const CaseAppHooks& hooks,
                                              const std::string& case_path, bool redaction) {
  citationSources out;
  std::vector<citationDocument>& docs = out.documents;
  if (redaction) {
    auto copies = hooks.redactedWritingMaterials ? hooks.redactedWritingMaterials(case_path, kRedactedSearchBudget)
                                                 : Result<caseRedactedWritingMaterials>(Error::New("脱敏副本不可用"));
    if (!copies.ok()) return Error::WithCause("引用核验已阻止：脱敏副本未通过完整审计: " + copies.error().Text(), copies.error());
    for (size_t i = 0; i < copies->texts.size(); ++i) {
      if (auto err = legalCitationContextError(ctx)) return *err;
      // A running number from 1 stands in for the file name, and the source and parsed paths stay
      // empty, so the result carries no original name.
      const std::string label = fmt::format("脱敏材料 {}", i + 1);
      docs.push_back(makeCitationDocument(citationDocumentTitle(label, copies->texts[i]), label, "redacted", "", ""));
    }
    return out;
  }
  if (!hooks.listCompletedCaseMaterials) return Error::New("核验引用材料完成状态: 案件材料清单不可用");
  auto listed = hooks.listCompletedCaseMaterials(case_path);
  if (!listed.ok()) return Error::Wrap("核验引用材料完成状态", listed.error());
  // What she renamed, removed or changed in the case folder is named and left out; the check
  // goes on over the others.
  for (const unavailableCaseMaterial& u : listed->unavailable) {
    const std::string reason(TrimSpace(u.Message).empty() ? "材料不可用" : TrimSpace(u.Message));
    out.leftOut.push_back({.fileName = u.FileName, .reason = reason,
                           .renamedTo = u.Kind == kMaterialRenamed ? u.RenamedTo : ""});
  }
  int64_t total = 0;
  const std::filesystem::path materials("案件材料");
  for (const auto& m : listed->completed) {
    if (auto err = legalCitationContextError(ctx)) return *err;
    if (docs.size() >= kMaxDocuments) return Error::New(fmt::format("引用材料超过 {} 份安全上限", kMaxDocuments));
    // A parsed copy gone or changed since the listing is one more material left out.
    auto md = ReadCitationMarkdown(m.MarkdownPath);
    if (!md.ok()) {
      out.leftOut.push_back({.fileName = m.FileName, .reason = md.error().Text()});
      continue;
    }
    // Only copies that were really read count towards the total, and the one that crosses it is
    // named in the error.
    total += static_cast<int64_t>(md->size());
    if (total > kMaxDocumentsBytes) return Error::New(fmt::format("引用材料 \"{}\" 超过安全上限", m.FileName));
    const std::string parsed = (materials / "解析结果" / (m.FileName + ".md")).string();
    const std::string source = (materials / "原始材料" / m.FileName).string();
    docs.push_back(makeCitationDocument(citationDocumentTitle(m.FileName, *md), parsed, "original", source, parsed));
  }
  return out;
}

size_t Chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Access is checked again after each step that can take time, waiting, loading and matching, so no
// result goes out for a project whose access has lapsed in between. The empty and over-long
// manuscripts are turned away before a job is registered.
Result<json::Value> LegalResearch::VerifyLegalCitations(const std::string& root, const std::string& manuscript) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(deps_.session, root));
  VUSK_TRY(revalidateOwnedProject(deps_.session, access));
  const bool redaction = VUSK_TRY(caseAnalysisRedactionEnabled(access.Root));
  if (TrimSpace(manuscript).empty()) return Error::New("请粘贴需要核验的文稿");
  if (Chars(manuscript) > kMaxCitationManuscript) {
    return Error::New(fmt::format("文稿不能超过 {} 个字符", kMaxCitationManuscript));
  }
  // The clock starts before the wait for a slot, so queueing uses up the same 15 seconds as the
  // work.
  auto [ctx, cancel] = Context::WithTimeout(deps_.parent, kCitationLimit);
  auto job = std::make_shared<LegalJobRegistry::Job>(LegalJobRegistry::Job{cancel, access});
  citationJobs_.Register(access.Root, job);
  // Cancels and unregisters on every return path. It is declared before the slot guard and
  // therefore runs after it: the slot is given back first.
  struct Leave {
    std::function<void()> fn;
    ~Leave() { fn(); }
  } leave{[&] {
    cancel();
    citationJobs_.Remove(access.Root, job);
  }};
  // Counts on Acquire failing only when the context has ended, which is when there is an error to
  // dereference.
  if (!citationSlots_.Acquire(ctx)) return *legalCitationContextError(ctx);
  // Declared after the slot has been obtained, so a failed wait does not release one it never
  // held.
  struct Slot {
    ContextSlots& slots;
    ~Slot() { slots.Release(); }
  } slot{citationSlots_};
  VUSK_TRY(revalidateOwnedProject(deps_.session, access));
  auto docs = loadCitationDocuments(ctx, deps_.hooks, access.Root, redaction);
  // Comes before the load error is looked at, so lost access is reported ahead of any trouble with
  // the materials.
  VUSK_TRY(revalidateOwnedProject(deps_.session, access));
  if (!docs.ok()) return docs.error();
  auto result = verifyLegalCitationsContext(ctx, manuscript, docs->documents, deps_.client ? deps_.client->host : "",
                                            docs->leftOut);
  VUSK_TRY(revalidateOwnedProject(deps_.session, access));
  return result;
}

}  // namespace vusk::desktop
