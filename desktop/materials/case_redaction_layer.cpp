#include "desktop/materials/case_redaction_layer.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "desktop/materials/case_materials_redaction_names.h"
#include "desktop/materials/case_redaction_runes.h"

namespace vusk::desktop {
namespace {

using namespace redactionrunes;

// A text layer that came out one glyph per line ("张\n三\n丰"): most of its lines hold a
// single character. Such a text is read joined, and each finding spans the original's bytes.
bool GlyphPerLine(std::string_view text) {
  size_t lines = 0, single = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = TrimWhite(text.substr(pos, end - pos));
    if (!line.empty()) {
      ++lines;
      single += RuneCount(line) == 1 ? 1 : 0;
    }
    pos = end + 1;
  }
  return lines >= 20 && single * 10 >= lines * 6;
}

// The line breaks of a one-glyph-per-line layer that join: all but a blank line's.
std::vector<bool> GlyphBreaks(std::string_view text) {
  std::vector<bool> joins(text.size(), false);
  for (size_t i = 0; i < text.size(); ++i) {
    joins[i] = text[i] == '\n' && !(i + 1 < text.size() && text[i + 1] == '\n') && !(i > 0 && text[i - 1] == '\n');
  }
  return joins;
}

// A text layer that spaced its glyphs ("被 告 ： 周 国 栋"): most of its characters stand one
// space from the next. Such a text is read without those spaces.
bool SpacedGlyphs(std::string_view text) {
  size_t glyphs = 0, spaced = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = RuneLen(static_cast<unsigned char>(text[i]));
    const bool white = text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r';
    if (!white) {
      ++glyphs;
      const size_t next = i + n;
      spaced += next + 1 < text.size() && text[next] == ' ' && text[next + 1] != ' ' && text[next + 1] != '\n' ? 1 : 0;
    }
    i += n;
  }
  return glyphs >= 20 && spaced * 10 >= glyphs * 6;
}

// The single spaces between two glyphs of a spaced layer.
std::vector<bool> SpacedBreaks(std::string_view text) {
  std::vector<bool> joins(text.size(), false);
  auto white = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  for (size_t i = 1; i + 1 < text.size(); ++i) joins[i] = text[i] == ' ' && !white(text[i - 1]) && !white(text[i + 1]);
  return joins;
}

// The lines of `text`, each without its break.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// A text layer breaks its lines at the page's width: the width most of its lines fill (nine in
// ten are no longer). A text whose lines are paragraphs (a DOCX) has no such width worth the
// name, and its few longest paragraphs end in punctuation; a text of a few lines has none at all
// (its shortest line would pass for the width and every longer line for a wrapped one).
constexpr size_t kLayerWidthLines = 6;
size_t LayerWidth(const std::vector<std::string_view>& lines) {
  std::vector<size_t> widths;
  for (std::string_view line : lines) {
    if (!TrimWhite(line).empty()) widths.push_back(RuneCount(TrimWhite(line)));
  }
  if (widths.size() < kLayerWidthLines) return 0;
  std::sort(widths.begin(), widths.end());
  return widths[(widths.size() - 1) * 9 / 10];
}

// A labelled field ("姓名：", "公民身份号码：", "账号：", "开户行：", "原告：" …) whose value the
// text layer wrapped: the line begins the field (or goes on with one already wrapped), fills the
// layer's width and stops mid-value (no punctuation closes it), and the next line goes on with
// the value rather than opening a field, a party, an item, an article or a heading of its own.
// A short labelled line ("法定代表人：李明") ended where its value did, so the next line's name
// is another person's.
std::vector<bool> LabelledWrapBreaks(std::string_view text) {
  static const RE2 label(R"(^[ \t　]*[\p{Han}（）()]{1,12}[：:]\s*\S)");
  // A field of its own opens with its label; a short word before a colon ("信号：") is as likely
  // the rest of a label the break cut ("微⏎信号：").
  static const RE2 opens(R"(^(?:[ \t　#>*\-]|[\p{Han}（）()]{4,12}[：:]|[一二三四五六七八九十]+[、.．]|\d+[、.．]|[（(][一二三四五六七八九十\d]+[）)]|第[一二三四五六七八九十百零\d]+[条章节款项部分]))");
  static constexpr std::string_view kClosing[] = {"。", "；", ";", "，", ",", "：", ":", "、", "！", "？", "!", "?"};
  const std::vector<std::string_view> lines = Lines(text);
  const size_t width = LayerWidth(lines);
  std::vector<bool> joins(text.size(), false);
  if (width < 12) return joins;
  bool in_field = false;
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    const std::string_view line = lines[k], next = lines[k + 1];
    const re2::StringPiece l(line.data(), line.size()), n(next.data(), next.size());
    in_field = in_field || RE2::PartialMatch(l, label);
    // A full line goes on on the next; its break is taken out unless punctuation already
    // closed the value before it.
    // A wrapped line fills the width; one well beyond it is a paragraph the layer kept whole.
    const size_t fill = RuneCount(TrimWhite(line));
    const bool goes_on = in_field && !next.empty() && fill + 2 >= width && fill <= width + 2 &&
                         caseRedactionPartyWordAt(next, 0) == 0 && !RE2::PartialMatch(n, opens);
    bool join = goes_on;
    for (std::string_view c : kClosing) join = join && !line.ends_with(c);
    if (join) joins[static_cast<size_t>(line.data() - text.data()) + line.size()] = true;
    in_field = goes_on;
  }
  return joins;
}

// A signature or a labelled name the layer cut short: "丙方（签 字 ）：王美⏎玲". The line ends in
// a colon and the first characters of a name, the next line holds the rest of it alone.
void ShortNameWrapBreaks(std::string_view text, std::vector<bool>& joins) {
  static const RE2 tail(R"((?:[：:])[ \t　]*(\p{Han}{1,2})[ \t　]*$)");
  static const RE2 rest(R"(^[ \t　]*(\p{Han}{1,2})(?:[ \t　，。；、,;（(]|$))");
  const std::vector<std::string_view> lines = Lines(text);
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    re2::StringPiece first, second;
    if (!RE2::PartialMatch(re2::StringPiece(lines[k].data(), lines[k].size()), tail, &first) ||
        !RE2::PartialMatch(re2::StringPiece(lines[k + 1].data(), lines[k + 1].size()), rest, &second)) {
      continue;
    }
    const std::string name = std::string(first.data(), first.size()) + std::string(second.data(), second.size());
    if (RuneCount(name) >= 3 && caseRedactionPlausibleName(name)) {
      joins[static_cast<size_t>(lines[k].data() - text.data()) + lines[k].size()] = true;
    }
  }
}

}  // namespace

std::vector<bool> caseRedactionLayerJoins(std::string_view text) {
  std::vector<bool> joins = GlyphPerLine(text)   ? GlyphBreaks(text)
                            : SpacedGlyphs(text) ? SpacedBreaks(text)
                                                 : LabelledWrapBreaks(text);
  ShortNameWrapBreaks(text, joins);
  return joins;
}

}  // namespace vusk::desktop
