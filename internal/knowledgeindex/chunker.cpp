/*
 * Turns the text of a document into an ordered list of chunks in three passes. ChunkDocument first
 * normalises the text, SplitStructuredSections then cuts it before every line that
 * ParseHeadingMarker recognises, and SplitSection cuts each overlong section into overlapping
 * fragments. Offsets handed between the passes are bytes in the normalised string, while size
 * limits count runes, so the small rune helpers convert between the two. An error in a later pass
 * discards everything gathered so far.
 */
#include "internal/knowledgeindex/chunker.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::knowledgeindex {
namespace {

constexpr int64_t kPollEvery = 128;

struct Section {
  size_t start = 0, end = 0;
  std::optional<std::vector<std::string>> heading_path;
  std::string article_number;
};

struct Fragment {
  size_t start = 0, end = 0;
};

// Never returns 0, so loops that add the width to a position always move on, even if the decoder
// reports no bytes.
size_t RuneWidth(std::string_view text, size_t pos) {
  auto [r, n] = DecodeRune(text, pos);
  (void)r;
  return n < 1 ? 1 : static_cast<size_t>(n);
}

// Returns the byte position `count` runes after `start`, clamped to `limit`: in "甲乙" one rune from
// 0 gives 3.
size_t AdvanceRunes(std::string_view text, size_t start, int64_t count, size_t limit) {
  size_t pos = start;
  for (int64_t i = 0; i < count && pos < limit; ++i) pos = std::min(limit, pos + RuneWidth(text, pos));
  return pos;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to reach the first byte of a rune. `minimum`
// wins over that, so the result may lie inside a rune when the floor does.
size_t RetreatRunes(std::string_view text, size_t start, int64_t count, size_t minimum) {
  size_t pos = start;
  for (int64_t i = 0; i < count && pos > minimum; ++i) {
    --pos;
    while (pos > minimum && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  }
  return pos;
}

int64_t CountRunes(std::string_view text) {
  int64_t n = 0;
  for (size_t pos = 0; pos < text.size(); pos += RuneWidth(text, pos)) ++n;
  return n;
}

std::string TruncateRunes(std::string_view text, int64_t limit) {
  return std::string(text.substr(0, AdvanceRunes(text, 0, limit, text.size())));
}

// The order of the separators outranks their position: a blank line late in the window beats a
// full stop early in it. The cut falls after the separator, which therefore stays with the left
// fragment.
size_t FindBoundary(std::string_view text, size_t desired, size_t hard_end) {
  static constexpr std::string_view kSeparators[] = {"\n\n", "\n", "。", "；", ";", "！", "？", ". "};
  const std::string_view window = text.substr(desired, hard_end - desired);
  for (std::string_view sep : kSeparators) {
    const size_t at = window.find(sep);
    if (at != std::string_view::npos) return desired + at + sep.size();
  }
  return hard_end;
}

std::string TrimmedString(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

// Patterns are tried in order and the first match decides, so "# 第一条 总则" is a Markdown heading of
// level 1 without an article number.
std::optional<HeadingMarker> ParseHeadingMarker(std::string_view raw) {
  static const RE2 kMarkdown(R"(^(#{1,6})\s+(.+)$)");
  // The text after the marker is optional and needs no space before it, so an article written on
  // one line has its whole sentence as label.
  static const RE2 kLegal(
      R"(^第([零〇一二三四五六七八九十百千万两\d]+)(编|章|节|条)(之[零〇一二三四五六七八九十百千万两\d]+)?\s*(.*)$)");
  // The phrase must fill the line, apart from one colon; "本院认为，被告应当承担责任" stays body text.
  static const RE2 kJudgment(
      R"(^(本院认为|本院查明|经审理查明|诉讼请求|事实和理由|争议焦点|裁判理由|裁判结果|判决如下|裁定如下|判决结果|裁定结果)[：:]?$)");
  static const RE2 kEnumeration(R"(^([一二三四五六七八九十百]+)、\s*(.+)$)");
  // At most three digits, which keeps a date such as "2024.01.01" from opening a section.
  static const RE2 kNumbered(R"(^(\d{1,3})[.、]\s*(.+)$)");

  const std::string_view line = TrimSpace(raw);
  if (line.empty()) return std::nullopt;
  HeadingMarker m;
  std::string a, b, c, d;
  if (RE2::FullMatch(line, kMarkdown, &a, &b)) {
    m.Level = static_cast<int>(a.size());
    m.Label = TrimmedString(b);
  } else if (RE2::FullMatch(line, kLegal, &a, &b, &c, &d)) {
    // The position gives the level, 编 1 to 条 4, on the same scale as the number of Markdown
    // hashes.
    static const std::string_view kKinds[] = {"编", "章", "节", "条"};
    for (int i = 0; i < 4; ++i) {
      if (b == kKinds[i]) m.Level = i + 1;
    }
    const std::string marker = "第" + a + b + c;
    // RE2's \s covers ASCII only, so the inner trim removes an ideographic space before the title;
    // the outer one removes the joining space when there is no title.
    m.Label = TrimmedString(marker + " " + TrimmedString(d));
    if (b == "条") m.ArticleNumber = TruncateRunes(marker, kMaxArticleNumberRunes);
  } else if (RE2::FullMatch(line, kJudgment, &a)) {
    m.Level = 2;
    m.Label = a;
  } else if (RE2::FullMatch(line, kEnumeration, &a, &b)) {
    m.Level = 2;
    m.Label = a + "、" + b;
  } else if (RE2::FullMatch(line, kNumbered, &a, &b)) {
    m.Level = 2;
    m.Label = a + ". " + b;
  } else {
    return std::nullopt;
  }
  m.Label = TruncateRunes(m.Label, kMaxHeadingRunes);
  return m;
}

// Only a carriage return directly before a line feed is dropped; a lone one stays.
std::string NormaliseDocumentText(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    const char ch = content[i];
    if (ch == '\0') continue;
    if (ch == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    out.push_back(ch);
  }
  return out;
}

namespace {

// The sections tile the text without gaps: each runs from its heading line to the next heading.
// Text before the first heading gets a section without a path, and empty text gives none.
Result<std::vector<Section>> SplitStructuredSections(const Context& ctx, std::string_view text) {
  struct Open {
    int level;
    std::string label;
  };
  std::vector<Section> sections;
  std::vector<Open> stack;
  std::optional<std::vector<std::string>> path;
  std::string article;
  size_t section_start = 0;
  size_t offset = 0;
  // Captures by reference and stores the path and article as they stand, so it must run before
  // these are updated for the new heading.
  auto close = [&](size_t end) { sections.push_back({section_start, end, path, article}); };
  while (offset < text.size()) {
    if (sections.size() % kPollEvery == 0) {
      if (auto err = ctx.Err()) return *err;
    }
    const size_t nl = text.find('\n', offset);
    const size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    if (auto marker = ParseHeadingMarker(text.substr(offset, line_end - offset))) {
      if (section_start < offset) close(offset);
      while (!stack.empty() && stack.back().level >= marker->Level) stack.pop_back();
      // Only shallower headings are left here. With 第一编 (1), 第三章 (2) and 第五条 (4) open, a heading
      // of level 2 keeps just 第一编.
      stack.push_back({marker->Level, marker->Label});
      section_start = offset;
      path.emplace();
      for (const Open& o : stack) path->push_back(o.label);
      // Any heading other than 条 clears the article, even one nested below it.
      article = marker->ArticleNumber;
      if (static_cast<int64_t>(sections.size()) > kMaxSectionsPerDocument) {
        return Error::New(fmt::format("文档结构化章节超过每文档上限 {}", kMaxSectionsPerDocument));
      }
    }
    offset = next;
  }
  if (section_start < text.size()) close(text.size());
  return sections;
}

Result<std::vector<Fragment>> SplitSection(const Context& ctx, std::string_view text, const Section& section) {
  const std::string_view body = text.substr(section.start, section.end - section.start);
  if (CountRunes(body) <= kMaxChunkRunes) return std::vector<Fragment>{{section.start, section.end}};
  std::vector<Fragment> out;
  size_t start = section.start;
  while (start < section.end) {
    if (out.size() % kPollEvery == 0) {
      if (auto err = ctx.Err()) return *err;
    }
    const size_t hard_end = AdvanceRunes(text, start, kMaxChunkRunes, section.end);
    if (hard_end >= section.end) {
      out.push_back({start, section.end});
      break;
    }
    // More than kMaxChunkRunes remain here, so this lies before hard_end and the search window is
    // not empty.
    const size_t desired = AdvanceRunes(text, start, kTargetChunkRunes, section.end);
    size_t boundary = FindBoundary(text, desired, hard_end);
    if (boundary <= start) boundary = hard_end;
    out.push_back({start, boundary});
    // The next fragment repeats the last 160 runes of this one. The floor of start + 1 makes every
    // round advance, without which the loop might not end.
    const size_t back = RetreatRunes(text, boundary, kChunkOverlapRunes, start + 1);
    start = back > start ? back : boundary;
  }
  return out;
}

}  // namespace

Result<std::vector<Chunk>> ChunkDocument(const Context& ctx, std::string_view relative_path,
                                         std::string_view title, std::string_view content,
                                         std::string_view document_hash) {
  if (auto err = ctx.Err()) return *err;
  const std::string text = NormaliseDocumentText(content);
  if (auto err = ctx.Err()) return *err;
  const std::vector<Section> sections = VUSK_TRY(SplitStructuredSections(ctx, text));
  std::vector<Chunk> chunks;
  int64_t meta_bytes = 0;
  // A real NUL byte between the hashed fields keeps them apart: path "a1" with offset 2 cannot
  // give the same input as path "a" with offset 12. Appending the literal "\0" would add nothing.
  const std::string nul(1, '\0');
  for (size_t si = 0; si < sections.size(); ++si) {
    if (si % kPollEvery == 0) {
      if (auto err = ctx.Err()) return *err;
    }
    const Section& section = sections[si];
    for (const Fragment& f : VUSK_TRY(SplitSection(ctx, text, section))) {
      // Only the content is trimmed; the stored offsets keep the surrounding white space. Blank
      // fragments are skipped and use up no ChunkIndex.
      const std::string_view trimmed = TrimSpace(std::string_view(text).substr(f.start, f.end - f.start));
      if (trimmed.empty()) continue;
      Chunk c;
      c.Content = std::string(trimmed);
      c.ChunkHash = sessionaudit::Sha256Hex(c.Content);
      const std::string location = std::string(relative_path) + nul + std::to_string(f.start) + nul +
                                   std::to_string(f.end);
      // Title, heading path and index are not part of the identity, so changing the title alone
      // keeps both identifiers. The prefixes below make the two hashes differ for the same tail.
      const std::string tail = nul + location + nul + std::string(document_hash) + nul + c.ChunkHash;
      c.ProvenanceID = sessionaudit::Sha256Hex("provenance" + tail).substr(0, 24);
      c.ID = sessionaudit::Sha256Hex("chunk" + tail);
      // Title and headings are copied into each chunk, so they count once per chunk, not once per
      // document. The sum is checked before the copies are made.
      meta_bytes += static_cast<int64_t>(title.size() + section.article_number.size());
      if (section.heading_path) {
        for (const std::string& label : *section.heading_path) meta_bytes += static_cast<int64_t>(label.size());
      }
      if (meta_bytes > kMaxStructuredMetaBytes) {
        return Error::New(fmt::format("文档结构化元数据超过 {} MiB 上限", kMaxStructuredMetaBytes >> 20));
      }
      c.DocumentPath = std::string(relative_path);
      c.ChunkIndex = static_cast<int64_t>(chunks.size());
      c.Title = std::string(title);
      c.HeadingPath = section.heading_path;
      c.ArticleNumber = section.article_number;
      c.DocumentHash = std::string(document_hash);
      c.CharStart = static_cast<int64_t>(f.start);
      c.CharEnd = static_cast<int64_t>(f.end);
      chunks.push_back(std::move(c));
      if (static_cast<int64_t>(chunks.size()) > kMaxChunksPerDocument) {
        return Error::New(fmt::format("文档结构化分块超过每文档上限 {}", kMaxChunksPerDocument));
      }
    }
  }
  return chunks;
}

}  // namespace vusk::knowledgeindex
