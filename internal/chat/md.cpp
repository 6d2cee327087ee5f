/*
 * Turns Markdown into styled terminal text wrapped to a given width. Render cleans and adjusts the
 * source, has cmark-gfm parse it with the table and math extensions, and hands the tree to a Walk,
 * which appends finished lines to one string. Block methods first flatten their inline children
 * into a styled string and then wrap or measure it, so line breaking works on whole paragraphs and
 * cells. The walk's nesting depth is shared by block and inline recursion, while its width is
 * narrowed inside nested quotes and restored afterwards.
 */
#include "internal/chat/md.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <utf8proc.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/base/strings.h"
#include "internal/chat/box.h"
#include "internal/chat/latex.h"
#include "internal/chat/mathnode.h"
#include "internal/chat/theme.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

// Deeper nesting than this is shown as plain text at the current indent: it keeps the walk's
// recursion bounded and the lines within the width.
constexpr int kMaxDepth = 32;
// A ninth nested quote adds no bar of its own; its content is written as part of the eighth.
constexpr int kMaxQuoteBars = 8;

std::string Bold(std::string_view s) {
  if (!colorEnabled()) return std::string(s);
  return "\x1b[1m" + std::string(s) + "\x1b[0m";
}

std::string Italic(std::string_view s) {
  if (!colorEnabled()) return std::string(s);
  return "\x1b[3m" + std::string(s) + "\x1b[0m";
}

// Counts repetitions, not bytes, which matters for multi-byte strings such as "─". A count of zero
// or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The views point into the argument, so its storage must outlive them. There is at least one line
// in the result: "" gives one empty line, and "a\n" gives "a" and an empty one. Callers that don't
// want that last line strip the newline first.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// What a node's text shows once the parser decoded its character references: "&#27;" is a real
// escape by now, so every decoded text is made safe here, where it leaves the walk.
std::string Shown(const char* text) { return text != nullptr ? tui::Sanitize(text) : std::string(); }

// CRLF and lone CR line ends become LF, so that a blank line stays blank for the parser.
std::string WithLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
    } else {
      out.push_back('\n');
      // Skips the LF of a CRLF pair, which would otherwise count as a second line end and split
      // paragraphs: "a\r\nb" becomes "a\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// Extension nodes such as tables get their type values at run time, so they cannot be case labels
// and are told apart by name. A null name becomes an empty string, which matches none of them.
std::string_view TypeString(cmark_node* node) {
  const char* s = cmark_node_get_type_string(node);
  return s ? s : "";
}

// The literal text of a subtree, without recursion (for nesting past kMaxDepth).
std::string FlatText(cmark_node* node) {
  std::string out;
  cmark_iter* it = cmark_iter_new(node);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    // The iterator reports a container on entry and again on exit; taking entries only keeps its
    // text from being added twice.
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT: case CMARK_NODE_CODE: case CMARK_NODE_CODE_BLOCK:
        out += Shown(cmark_node_get_literal(n));
        break;
      case CMARK_NODE_SOFTBREAK: case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        if (cmark_node_get_type(n) == kindMath()) out += Shown(cmark_node_get_string_content(n));
        break;
    }
  }
  cmark_iter_free(it);
  return out;
}

// One instance serves one document. Methods append to the buffer they are given, which lets quotes
// and styled spans be built in a separate string and decorated afterwards.
class Walk {
 public:
  explicit Walk(int width) : width_(width) {}

  void renderBlocks(std::string& buf, cmark_node* parent, int indent, bool tight = false) {
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n))
      renderBlock(buf, n, indent, tight);
  }

  void appendInline(std::string& b, cmark_node* node) {
    // Blocks and inlines count against the same limit, so a paragraph deep inside lists has fewer
    // levels of emphasis left. Both ways out must lower depth_ again, or later siblings would be
    // taken for deeper ones.
    if (++depth_ > kMaxDepth) {
      b += FlatText(node);
      --depth_;
      return;
    }
    for (cmark_node* n = cmark_node_first_child(node); n; n = cmark_node_next(n)) {
      const cliPalette& p = activeCLITheme();
      const char* lit = cmark_node_get_literal(n);
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_TEXT:
          b += Shown(lit);
          break;
        case CMARK_NODE_SOFTBREAK:
          // A line end in the source is only a space here, so the paragraph is wrapped anew for
          // this width.
          b += ' ';
          break;
        case CMARK_NODE_LINEBREAK:
          b += '\n';
          break;
        case CMARK_NODE_CODE:
          b += paint(p.accent, Shown(lit));
          break;
        case CMARK_NODE_STRONG: {
          std::string inner;
          appendInline(inner, n);
          b += Bold(inner);
          break;
        }
        case CMARK_NODE_EMPH: {
          std::string inner;
          appendInline(inner, n);
          b += Italic(inner);
          break;
        }
        case CMARK_NODE_LINK: {
          // The address is compared with FlatText rather than with inner, because inner may carry
          // colour codes and would then not match. The "mailto:" form covers email autolinks,
          // whose text lacks that prefix. Other links show the address in parentheses after their
          // text.
          std::string url = Shown(cmark_node_get_url(n));
          std::string inner;
          appendInline(inner, n);
          // An autolink's text is its address: show it once, unstyled.
          bool autolink = FlatText(n) == url || "mailto:" + FlatText(n) == url;
          b += autolink ? inner : inner + paint(p.faint, " (" + url + ")");
          break;
        }
        // Only the tag itself is dropped. Text between tags belongs to separate nodes and is still
        // shown: "<b>x</b>" gives "x".
        case CMARK_NODE_HTML_INLINE:
          break;
        default:
          if (cmark_node_get_type(n) == kindMath()) {
            b += Italic(Shown(cmark_node_get_string_content(n)));
          } else {
            // Inline types not handled above lose their styling but keep their text, since their
            // children are still walked.
            appendInline(b, n);
          }
          break;
      }
    }
    --depth_;
  }

 private:
  void renderBlock(std::string& buf, cmark_node* node, int indent, bool tight) {
    // Deep lists stop moving right at half the width, so their text keeps room.
    indent = std::min(indent, width_ / 2);
    if (++depth_ > kMaxDepth) {
      std::string text = FlatText(node);
      if (!TrimSpace(text).empty()) WriteWrapped(buf, text, indent, indent, true);
      --depth_;
      return;
    }
    const cliPalette& p = activeCLITheme();
    std::string pad(static_cast<size_t>(indent), ' ');
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HEADING:
        renderHeading(buf, node, pad);
        break;
      case CMARK_NODE_PARAGRAPH:
        // Paragraphs in a tight list are not followed by a blank line; elsewhere they are.
        renderInlineBlock(buf, node, indent, !tight);
        break;
      case CMARK_NODE_THEMATIC_BREAK:
        buf += pad + paint(p.faint, Repeat("─", std::max(width_ - indent, 8))) + "\n\n";
        break;
      case CMARK_NODE_CODE_BLOCK:
        renderFenced(buf, node, pad);
        break;
      case CMARK_NODE_BLOCK_QUOTE:
        renderBlockquote(buf, node, pad);
        break;
      case CMARK_NODE_LIST:
        renderList(buf, node, indent);
        break;
      // A block of raw HTML is left out together with its text, unlike inline tags.
      case CMARK_NODE_HTML_BLOCK:
        break;
      default:
        if (TypeString(node) == "table")
          renderTable(buf, node, pad, indent);
        else
          renderBlocks(buf, node, indent, tight);
        break;
    }
    --depth_;
  }

  void renderHeading(std::string& buf, cmark_node* node, const std::string& pad) {
    const cliPalette& p = activeCLITheme();
    std::string text;
    appendInline(text, node);
    // Headings are not wrapped. Only level 1 gets a rule beneath, as wide as its text; the other
    // levels look alike.
    buf += pad + (colorEnabled() ? Bold(paint(p.accent, text)) : text) + "\n";
    if (cmark_node_get_heading_level(node) == 1)
      buf += pad + paint(p.accent, Repeat("─", tui::StringWidth(text))) + "\n";
    buf += "\n";
  }

  // Wraps `text` to the room after `first_col`; the first line follows whatever is already
  // written, the others start at `col` spaces.
  void WriteWrapped(std::string& buf, std::string_view text, int col, int first_col,
                    bool pad_first) {
    // The floor of 4 keeps the limit positive when the indent uses up a very narrow width; lines
    // may then run past the edge.
    int limit = std::max(width_ - first_col, 4);
    bool first = true;
    std::string wrapped = tui::Wrap(text, limit);
    for (std::string_view line : SplitLines(wrapped)) {
      if (!first || pad_first) buf += std::string(static_cast<size_t>(col), ' ');
      buf.append(line).append("\n");
      first = false;
    }
  }

  // The inlines are joined into one string before wrapping, so words from plain, bold and code
  // spans fill a line together.
  void renderInlineBlock(std::string& buf, cmark_node* node, int indent, bool trailing_blank) {
    std::string text;
    appendInline(text, node);
    WriteWrapped(buf, text, indent, indent, true);
    if (trailing_blank) buf += "\n";
  }

  void renderFenced(std::string& buf, cmark_node* node, const std::string& pad) {
    const cliPalette& p = activeCLITheme();
    // This must be a named string, because code and the lines split from it are views into it.
    const std::string literal = Shown(cmark_node_get_literal(node));
    std::string_view code = literal;
    // Removes only the newline that ends the last line, so blank lines within the block survive:
    // "a\nb\n" gives two barred lines. An empty block gives none, since SplitLines would otherwise
    // return one empty line.
    if (!code.empty() && code.back() == '\n') code.remove_suffix(1);
    if (!literal.empty()) {
      for (std::string_view line : SplitLines(code))
        buf += pad + paint(p.faint, "│ ") + paint(p.accent, line) + "\n";
    }
    buf += "\n";
  }

  void renderBlockquote(std::string& buf, cmark_node* node, const std::string& pad) {
    const cliPalette& p = activeCLITheme();
    if (quote_depth_ >= kMaxQuoteBars) {
      renderBlocks(buf, node, static_cast<int>(pad.size()));
      return;
    }
    // A quote inside a quote gives up the room of its bar, so nesting never grows wider.
    int saved_width = width_;
    // The outermost quote keeps the full width and each one inside it gives up two columns, down
    // to 8: from 80, the third level works with 76.
    if (quote_depth_ > 0) width_ = std::max(width_ - 2, 8);
    ++quote_depth_;
    // The content is rendered at indent 0 into its own buffer and then prefixed line by line, so
    // lists, code and inner quotes all carry the bar. Width and depth are restored before
    // returning, since the blocks after the quote use them too.
    std::string inner;
    renderBlocks(inner, node, 0);
    --quote_depth_;
    width_ = saved_width;
    while (!inner.empty() && inner.back() == '\n') inner.pop_back();
    for (std::string_view line : SplitLines(inner))
      buf += pad + paint(p.faint, "▎ ") + paint(p.faint, line) + "\n";
    buf += "\n";
  }

  void renderList(std::string& buf, cmark_node* node, int indent) {
    const cliPalette& p = activeCLITheme();
    bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    bool tight = cmark_node_get_list_tight(node);
    int counter = 1;
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
      if (cmark_node_get_type(item) != CMARK_NODE_ITEM) continue;
      std::string marker = ordered ? std::to_string(counter++) + "." : "•";
      buf += std::string(static_cast<size_t>(indent), ' ') + paint(p.accent, marker) + " ";
      // Continuation lines and further blocks align with the text after the marker: at indent 0,
      // "•" puts them at column 2 and "10." at column 4.
      int content = indent + tui::StringWidth(marker) + 1;
      cmark_node* first = cmark_node_first_child(item);
      if (first && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH) {
        std::string text;
        appendInline(text, first);
        // The marker is already on this line, so the first line gets no padding.
        WriteWrapped(buf, text, content, content, false);
        for (cmark_node* n = cmark_node_next(first); n; n = cmark_node_next(n))
          renderBlock(buf, n, content, tight);
      } else {
        // An item that is empty or begins with something other than a paragraph, such as a code
        // block, leaves the marker alone on its line. Its blocks start on the next one, two
        // columns in.
        buf += "\n";
        renderBlocks(buf, item, indent + 2, tight);
      }
    }
    buf += "\n";
  }

  // Empty cells are kept, so that a cell's index remains its column number.
  std::vector<std::string> collectCells(cmark_node* row) {
    std::vector<std::string> cells;
    for (cmark_node* c = cmark_node_first_child(row); c; c = cmark_node_next(c)) {
      std::string text;
      appendInline(text, c);
      cells.emplace_back(TrimSpace(text));
    }
    return cells;
  }

  // All cells are collected and measured before anything is written, since a column's width
  // depends on each row.
  void renderTable(std::string& buf, cmark_node* node, const std::string& pad, int indent) {
    const cliPalette& p = activeCLITheme();
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    for (cmark_node* r = cmark_node_first_child(node); r; r = cmark_node_next(r)) {
      if (TypeString(r) == "table_header")
        header = collectCells(r);
      else if (TypeString(r) == "table_row")
        rows.push_back(collectCells(r));
    }
    if (header.empty() && rows.empty()) return;
    // The row with the most cells sets the column count, so widths can be indexed by any row's
    // cells; shorter rows are filled with empty cells when written.
    size_t columns = header.size();
    for (const auto& r : rows) columns = std::max(columns, r.size());
    if (columns == 0) return;
    std::vector<int> widths(columns, 0);
    auto measure = [&](const std::vector<std::string>& cells) {
      for (size_t i = 0; i < cells.size(); ++i)
        widths[i] = std::max(widths[i], tui::StringWidth(cells[i]));
    };
    measure(header);
    for (const auto& r : rows) measure(r);
    long sum = 0;
    for (int w : widths) sum += w;
    long cols = static_cast<long>(columns);
    // Each separator takes 3 columns, and each table column is granted at least 3 even if the
    // terminal is too narrow. Three columns at width 40 and indent 0 leave 34.
    long available = std::max<long>(width_ - indent - 3 * (cols - 1), 3 * cols);
    if (sum > available) {
      // Shrinks in proportion, rounding down. With 34 available, widths 60, 20 and 4 become 24, 8
      // and 3, the last lifted from 1 by the floor. That sums to 35, so the loop below takes one
      // cell from the widest, giving 23, 8 and 3.
      for (int& w : widths) w = std::max(3, static_cast<int>(w * available / sum));
      // The floor of 3 can push the sum over again: the widest columns give the cells back, so
      // a row stays inside the width wherever the columns allow it.
      long over = -available;
      for (int w : widths) over += w;
      while (over > 0) {
        auto widest = std::max_element(widths.begin(), widths.end());
        if (*widest <= 3) break;
        --*widest;
        --over;
      }
    }
    std::string sep = paint(p.faint, " │ ");
    if (!header.empty()) {
      renderTableRow(buf, pad, sep, header, widths, true);
      std::string rule;
      for (size_t i = 0; i < columns; ++i) {
        // As wide as the " │ " separator, so the crosses line up with the bars of the rows.
        if (i > 0) rule += "─┼─";
        rule += Repeat("─", widths[i]);
      }
      buf += pad + paint(p.faint, rule) + "\n";
    }
    for (const auto& r : rows) renderTableRow(buf, pad, sep, r, widths, false);
    buf += "\n";
  }

  // Wraps each cell to its column and writes as many lines as the tallest cell needs. Shorter
  // cells are padded with blanks on the remaining lines, so the separators stay aligned.
  void renderTableRow(std::string& buf, const std::string& prefix, const std::string& sep,
                      const std::vector<std::string>& cells, const std::vector<int>& widths,
                      bool is_header) {
    std::vector<std::vector<std::string>> lines(widths.size());
    size_t height = 1;
    for (size_t i = 0; i < widths.size(); ++i) {
      std::string_view cell = i < cells.size() ? std::string_view(cells[i]) : "";
      std::string wrapped = tui::Wrap(cell, widths[i]);
      // The lines are copied into strings because wrapped, which the views point into, is gone
      // after this pass of the loop.
      for (std::string_view l : SplitLines(wrapped)) lines[i].emplace_back(l);
      height = std::max(height, lines[i].size());
    }
    for (size_t h = 0; h < height; ++h) {
      buf += prefix;
      for (size_t i = 0; i < widths.size(); ++i) {
        if (i > 0) buf += sep;
        std::string text = padRight(h < lines[i].size() ? lines[i][h] : "", widths[i]);
        buf += is_header ? Bold(text) : text;
      }
      buf += "\n";
    }
  }

  // Columns available to the current block, lowered for the time a nested quote is rendered.
  int width_;
  int depth_ = 0;
  int quote_depth_ = 0;
};

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
// Freeing the document node frees the whole tree beneath it, so this is for the root only.
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

// Accepts more than CJK: any non-ASCII character in a Unicode punctuation category counts, curly
// quotes included. The explicit ranges also take in full-width symbols and the ideographic space,
// while their gaps leave out full-width digits and letters.
bool isCJKPunct(char32_t r) {
  if (r < 128) return false;
  if ((r >= 0x3000 && r <= 0x303F) || (r >= 0xFF01 && r <= 0xFF0F) ||
      (r >= 0xFF1A && r <= 0xFF20) || (r >= 0xFF3B && r <= 0xFF3F) ||
      (r >= 0xFF5B && r <= 0xFF65))
    return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // The punctuation categories from PC to PO are consecutive in utf8proc's enum, so one range
  // check covers them.
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

// CommonMark does not let "**" close after punctuation when a letter follows directly, which is
// common in text without spaces. A space is therefore added after such a closing mark: "**你好。**世界"
// becomes "**你好。** 世界". Code spans and fences are copied unchanged, as asterisks there are
// literal.
std::string fixCJKEmphasis(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool fenced = false, code = false, emphasis = false;
  char32_t prev = 0;
  bool have_prev = false;
  size_t i = 0;
  while (i < s.size()) {
    // Checked before single backticks, so that a fence mark toggles fenced once instead of
    // toggling code three times.
    if (s.substr(i, 3) == "```") {
      out += "```";
      fenced = !fenced;
      i += 3;
      prev = '`';
      have_prev = true;
      continue;
    }
    size_t start = i;
    char32_t r = tui::DecodeRune(s, i);
    std::string_view bytes = s.substr(start, i - start);
    if (r == '`') {
      if (!fenced) code = !code;
    } else if (!fenced && !code) {
      if (r == '\n') {
        // Opening and closing marks are told apart by alternation alone. Starting afresh on each
        // line keeps an unclosed "**" from reversing the roles on the lines after it.
        emphasis = false;
      } else if (r == '*' && i < s.size() && s[i] == '*') {
        out += "**";
        ++i;
        // prev is the character just before the mark, so only a closing mark that directly follows
        // punctuation gets the space.
        bool closes = emphasis && have_prev && prev != ' ' && prev != '\t' && prev != '\n' &&
                      prev != '\r' && isCJKPunct(prev);
        if (closes) out += ' ';
        emphasis = !emphasis;
        prev = '*';
        have_prev = true;
        continue;
      }
    }
    out += bytes;
    prev = r;
    have_prev = true;
  }
  return out;
}

std::string mdRenderer::Render(std::string_view input) const {
  if (TrimSpace(input).empty()) return "";
  // The calls run from the inside out: line ends, sanitizing, math, then emphasis. The emphasis
  // step comes last because its spaces must be in the text the parser reads.
  std::string src = fixCJKEmphasis(normalizeMath(tui::Sanitize(WithLineFeeds(input))));

  // Must come before the lookup of "table", which finds only registered extensions. Repeated calls
  // are harmless.
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table"))
    cmark_parser_attach_syntax_extension(parser.get(), table);
  cmark_parser_attach_syntax_extension(parser.get(), mathExtension());
  cmark_parser_feed(parser.get(), src.data(), src.size());
  // The finished tree belongs to the caller, not the parser, hence its own owner.
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));

  std::string buf;
  Walk(width_).renderBlocks(buf, doc.get(), 0);
  while (!buf.empty() && buf.back() == '\n') buf.pop_back();
  // Input made up only of raw HTML blocks leaves nothing to show and gives an empty string; other
  // output ends in exactly one newline.
  if (buf.empty()) return "";
  buf += "\n";
  return buf;
}

}  // namespace vusk::chat
