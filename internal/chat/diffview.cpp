/*
 * Turns a unified diff into terminal rows with line numbers and, when colour is on, highlighted
 * code on coloured bars. diffBlock writes the head row and appends what diffBody returns; diffBody
 * sanitises the text, splits it, sizes the gutter from the hunk headers and then walks the lines
 * with one counter for the old file and one for the new. Code is cut to its width while still
 * plain and coloured afterwards, because escapes would upset the cut. All highlighting goes
 * through one shared engine behind a mutex, and any failure there falls back to plain text.
 */
#include "internal/chat/diffview.h"

#include <srchilite/instances.h>
#include <srchilite/langmap.h>
#include <srchilite/sourcehighlight.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "internal/base/json.h"
#include "internal/chat/theme.h"
#include "internal/chat/toolcard.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

// diffBar searches for exactly these bytes, and normaliseResets rewrites the engine's short reset
// to them; the two must stay the same.
constexpr std::string_view kReset = "\x1b[0m";

std::string faint(std::string_view s) { return paint(activeCLITheme().faint, s); }

// The -1 keeps an omitted count apart from a written 0; gutterWidth reads an omitted one as 1
// line.
struct hunkHeader {
  int64_t oldStart = 0, oldCount = -1, newStart = 0, newCount = -1;  // count -1: not written
};

// "@@ -a[,b] +c[,d] @@" at the start of the line.
std::optional<hunkHeader> parseHunk(std::string_view line) {
  // One cursor serves both helpers. lit moves it only on a match, so a failed try for the comma
  // leaves the place unchanged and the count at -1. "@@ -9,2 +9,3 @@" gives 9, 2, 9 and 3; text
  // after the closing marks is ignored.
  size_t pos = 0;
  auto lit = [&](std::string_view s) {
    if (line.substr(pos, s.size()) != s) return false;
    pos += s.size();
    return true;
  };
  auto number = [&](int64_t& out) {
    const size_t start = pos;
    out = 0;
    // Past 18 digits a line number means nothing; the cap keeps the sum from overflowing.
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && pos - start < 18) {
      out = out * 10 + (line[pos++] - '0');
    }
    // Needs at least one digit and no further digit after the last one read, so a number of 19
    // digits is refused, not cut short.
    return pos > start && (pos >= line.size() || line[pos] < '0' || line[pos] > '9');
  };
  hunkHeader h;
  if (!lit("@@ -") || !number(h.oldStart)) return std::nullopt;
  if (lit(",") && !number(h.oldCount)) return std::nullopt;
  if (!lit(" +") || !number(h.newStart)) return std::nullopt;
  if (lit(",") && !number(h.newCount)) return std::nullopt;
  if (!lit(" @@")) return std::nullopt;
  return h;
}

// Pads on the left to gw columns; a number with more digits than that is kept whole and pushes the
// row to the right.
std::string gutter(int64_t n, int gw) {
  std::string num = std::to_string(n);
  if (static_cast<int>(num.size()) < gw) num.insert(0, static_cast<size_t>(gw) - num.size(), ' ');
  return faint(num);
}

// One highlighter per file type, built on first use (reading a language definition takes
// milliseconds; a diff highlights each of its lines).
class highlighter {
 public:
  std::string run(std::string_view path, std::string_view code) {
    // The lock covers both the language map and the engine, including the engine's creation, so
    // rows may be built on several threads.
    std::lock_guard lock(mu_);
    try {
      const size_t slash = path.rfind('/');
      const std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
      // A path that is empty or ends in a slash has no file name to look up, so the code stays
      // plain.
      if (base.empty()) return std::string(code);
      const std::string lang = langs().getMappedFileNameFromFileName(base);
      if (lang.empty()) return std::string(code);
      std::istringstream in{std::string(code)};
      std::ostringstream out;
      engine().highlight(in, out, lang);
      return out.str();
    } catch (...) {
      // A broken or missing language file: the code plain.
      return std::string(code);
    }
  }

 private:
  // The library's own map of file names to languages, in its data folder.
  srchilite::LangMap& langs() { return *srchilite::Instances::getLangMap(); }
  // Call with mu_ held. The same engine serves every language, since the language is passed with
  // each highlight call.
  srchilite::SourceHighlight& engine() {
    if (!engine_) {
      engine_ = std::make_unique<srchilite::SourceHighlight>("esc256.outlang");
      engine_->setStyleFile("esc256.style");
    }
    return *engine_;
  }
  std::mutex mu_;
  std::unique_ptr<srchilite::SourceHighlight> engine_;
};

highlighter& sharedHighlighter() {
  static highlighter* h = new highlighter();  // never destroyed: no order issue at exit
  return *h;
}

// The highlighter's own resets become full resets and its token colours no longer reset the
// attributes first, so a bar's background can be laid again after each of them.
std::string normaliseResets(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // A short reset becomes the full one, and "\x1b[00;38;05;171m" becomes "\x1b[38;05;171m".
    // Without the second step a token's colour would clear the bar's background with no reset for
    // diffBar to find.
    if (text.compare(i, 3, "\x1b[m") == 0) {
      out += kReset;
      i += 3;
    } else if (text.compare(i, 5, "\x1b[00;") == 0) {
      out += "\x1b[";
      i += 5;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string highlightClamped(std::string_view code, std::string_view path, int width) {
  const std::string cut = clampPlain(code, width);
  return colorEnabled() ? highlightCode(path, cut) : cut;
}

std::string diffBar(char sign, std::string_view code, std::string_view path, int width, const std::string& bg,
                    const std::string& sign_color, int64_t n, int gw) {
  // The indent, the gutter and one blank take gw + 3 columns; the sign and its blank take 2 of the
  // bar. Width 60 with a gutter of 2 gives a bar of 55 and 53 columns of code.
  const int barW = std::max(4, width - gw - 3);
  const std::string cut = clampPlain(code, barW - 2);
  if (!colorEnabled()) return "  " + gutter(n, gw) + " " + sign + " " + cut;
  std::string lit = highlightCode(path, cut);
  if (!lit.empty()) {
    std::string under;
    // Copies up to and including each reset, then lays the background again, so the text after a
    // token keeps the bar's colour.
    for (size_t pos = 0;;) {
      const size_t hit = lit.find(kReset, pos);
      under += lit.substr(pos, hit == std::string::npos ? std::string::npos : hit + kReset.size() - pos);
      if (hit == std::string::npos) break;
      under += bg;
      pos = hit + kReset.size();
    }
    lit = std::move(under);
  }
  // Measured on the plain cut, without the escapes. Code 1 column wide on a bar of 55 gets 52
  // blanks, which carry the background to the bar's end.
  const int pad = std::max(0, barW - tui::StringWidth(cut) - 2);
  return "  " + gutter(n, gw) + " " + bg + sign_color + sign + std::string(kReset) + bg + " " + lit +
         std::string(static_cast<size_t>(pad), ' ') + std::string(kReset);
}

// The three blanks stand where a bar has blank, sign and blank, so the code of context and changed
// lines starts in the same column.
std::string diffContext(std::string_view code, std::string_view path, int width, int64_t n, int gw) {
  return "  " + gutter(n, gw) + "   " + highlightClamped(code, path, width - gw - 4);
}

}  // namespace

std::string highlightCode(std::string_view path, std::string_view code) {
  if (code.empty()) return std::string(code);
  std::string out = sharedHighlighter().run(path, code);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return normaliseResets(std::move(out));
}

int gutterWidth(const std::vector<std::string_view>& lines) {
  int64_t most = 0;
  for (std::string_view line : lines) {
    auto h = parseHunk(line);
    if (!h) continue;
    // Start plus count is one past the last line: "+120,1" gives 121, so 3 columns. Each number
    // has at most 18 digits, so the sum fits in 64 bits.
    most = std::max({most, h->oldStart + (h->oldCount < 0 ? 1 : h->oldCount),
                     h->newStart + (h->newCount < 0 ? 1 : h->newCount)});
  }
  return std::max(2, static_cast<int>(std::to_string(most).size()));
}

std::string diffStat(const event::FileDiff& diff) {
  const cliPalette& p = activeCLITheme();
  std::vector<std::string> parts;
  if (diff.Added > 0) parts.push_back(paint(p.success, "+" + std::to_string(diff.Added)));
  if (diff.Removed > 0) parts.push_back(paint(p.err, "-" + std::to_string(diff.Removed)));
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

std::vector<std::string> diffBody(std::string_view diff, std::string_view path, int width, int max_lines) {
  // The lines below are views into this string, so it must live until the rows are built.
  const std::string clean = tui::Sanitize(diff);
  std::string_view text = clean;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= text.size();) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // The file headers go only as a pair at the very top. Left in, they would be drawn as a removed
  // and an added line.
  if (lines.size() >= 2 && lines[0].starts_with("--- ") && lines[1].starts_with("+++ ")) {
    lines.erase(lines.begin(), lines.begin() + 2);
  }
  const int gw = gutterWidth(lines);
  const cliPalette& p = activeCLITheme();
  const std::string addBG = colorEnabled() ? bgSGR(p.diffAddBG) : "";
  const std::string delBG = colorEnabled() ? bgSGR(p.diffDelBG) : "";
  const std::string addSign = colorEnabled() ? fgSGR(p.success) : "";
  const std::string delSign = colorEnabled() ? fgSGR(p.err) : "";
  std::vector<std::string> rows;
  int64_t oldN = 0, newN = 0;
  int hunks = 0;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    switch (line[0]) {
      case '+':
        // An added line moves only the new counter, a removed one only the old, a context line
        // both. After "@@ -9,2 +9,3 @@" a context line shows 9, then the removed and the first
        // added line both show 10.
        rows.push_back(diffBar('+', line.substr(1), path, width, addBG, addSign, newN++, gw));
        break;
      case '-':
        rows.push_back(diffBar('-', line.substr(1), path, width, delBG, delSign, oldN++, gw));
        break;
      case '@':
        if (auto h = parseHunk(line)) {
          oldN = h->oldStart;
          newN = h->newStart;
        }
        // The separator goes between hunks, so the first one writes none. The header text itself
        // is not shown.
        if (hunks++ > 0) rows.push_back("  " + faint("⋮"));
        break;
      case '\\':
        rows.push_back("  " + faint(clampPlain(line, width - 2)));
        break;
      default:
        rows.push_back(diffContext(line[0] == ' ' ? line.substr(1) : line, path, width, newN, gw));
        ++oldN;
        ++newN;
    }
  }
  if (max_lines > 0 && static_cast<int>(rows.size()) > max_lines) {
    // The fold row takes one of the allowed rows, so one more is hidden: 41 rows with a maximum of
    // 40 keep 39 and report 2.
    const int hidden = static_cast<int>(rows.size()) - max_lines + 1;
    rows.resize(static_cast<size_t>(max_lines - 1));
    rows.push_back("  " + faint(i18n::Sprintf(i18n::M().DiffFoldedFmt, hidden)));
  }
  return rows;
}

std::vector<std::string> diffBlock(std::string_view name, std::string_view args_json, const event::FileDiff& diff,
                                   int width, int max_lines) {
  if (diff.Diff.empty()) return {};
  std::string path;
  // Arguments that do not parse, or have no text under "path", leave the path empty: the head then
  // names no file and the code is not highlighted.
  if (auto args = json::Parse(std::string(args_json)); args.ok() && args->is_object()) {
    if (auto it = args->find("path"); it != args->end() && it->is_string()) path = it->get<std::string>();
  }
  std::string head = "  " + toolDot(name) + " " + toolHead(name, path, width);
  if (const std::string stat = diffStat(diff); !stat.empty()) head += "  " + stat;
  std::vector<std::string> rows = {std::move(head)};
  // The maximum applies to the body alone; the head row comes on top of it.
  for (std::string& row : diffBody(diff.Diff, path, width, max_lines)) rows.push_back(std::move(row));
  return rows;
}

}  // namespace vusk::chat
