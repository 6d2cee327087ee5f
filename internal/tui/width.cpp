/*
 * Measures, cuts, cleans and wraps UTF-8 text by the cells it takes on a terminal. The scanning
 * loops share one pattern: at an ESC byte they step over EscapeLength() bytes at no width,
 * otherwise they take one cluster from NextGrapheme(), which decodes runes and adds up their width
 * rules. Wrap() expands tabs, then hands each line to WrapLine(), which places the pieces cut by
 * SplitPieces(). Sanitize() works on single bytes and runes instead, because there an escape is
 * something to spell out, not to skip.
 */
#include "internal/tui/width.h"

#include <utf8proc.h>

#include <vector>

namespace vusk::tui {

char32_t DecodeRune(std::string_view text, size_t& pos) {
  utf8proc_int32_t rune = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &rune);
  if (n <= 0) {
    // Moving on even after a failure is what lets the callers' loops end. `pos` must be inside the
    // text, or this steps past its end.
    ++pos;
    return 0xFFFD;
  }
  pos += static_cast<size_t>(n);
  return static_cast<char32_t>(rune);
}

void AppendRune(std::string& out, char32_t rune) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(rune), buf);
  if (n <= 0) n = utf8proc_encode_char(0xFFFD, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

size_t EscapeLength(std::string_view text, size_t pos) {
  size_t i = pos + 1;
  if (i >= text.size()) return 1;
  char kind = text[i++];
  if (kind == '[') {
    // A CSI sequence ends at its first byte from 0x40 to 0x7E, so "\x1b[1m" gives 4.
    while (i < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[i++]);
      if (c >= 0x40 && c <= 0x7E) break;
    }
    return i - pos;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
    // String sequences such as OSC end at BEL or at ESC and a backslash; the terminator is
    // counted, so it is not left behind as visible text.
    while (i < text.size()) {
      if (text[i] == '\a') return i + 1 - pos;
      if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') return i + 2 - pos;
      ++i;
    }
    return i - pos;
  }
  return 2;
}

int RuneWidth(char32_t rune) {
  // Control characters, tab included, count no cells here, which is why "a\tb" measures 2 unless
  // ExpandTabs() runs first.
  if (rune < 0x20 || (rune >= 0x7F && rune < 0xA0)) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(rune));
  return w < 0 ? 0 : (w > 2 ? 2 : w);
}

size_t NextGrapheme(std::string_view text, size_t pos, int& width) {
  size_t i = pos;
  char32_t first = DecodeRune(text, i);
  width = RuneWidth(first);
  // A regional indicator, alone or as the pair that makes a flag, is drawn two cells wide by
  // terminals, though its own width is one.
  if (first >= 0x1F1E6 && first <= 0x1F1FF) width = 2;
  utf8proc_int32_t state = 0;
  char32_t prev = first;
  while (i < text.size()) {
    // An escape never joins a cluster, so callers always meet its ESC at the start of a step.
    if (text[i] == '\x1b') break;
    size_t next = i;
    char32_t rune = DecodeRune(text, next);
    // The state carries over from pair to pair: in a row of four regional indicators it puts the
    // break after the second, giving two flags rather than one long cluster.
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(rune), &state))
      break;
    // An emoji presentation selector widens a narrow base character.
    if (rune == 0xFE0F && width == 1) width = 2;
    // A cluster that opens with a zero-width rune takes the width of the first later rune that has
    // one.
    if (width == 0) width = RuneWidth(rune);
    prev = rune;
    i = next;
  }
  return i - pos;
}

int StringWidth(std::string_view text) {
  int total = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\x1b') {
      pos += EscapeLength(text, pos);
      continue;
    }
    int w = 0;
    pos += NextGrapheme(text, pos, w);
    total += w;
  }
  return total;
}

std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
        out.push_back(static_cast<char>(c));
      } else {
        // Adding 0x40 gives the letter of the caret form: ESC is 0x1B, and 0x5B is "[".
        out.push_back('^');
        out.push_back(c == 0x7F ? '?' : static_cast<char>(c + 0x40));
      }
      continue;
    }
    char32_t rune = DecodeRune(text, pos);
    // Bidirectional embeddings, overrides and isolates would reorder what follows them on a
    // terminal that honours them ("report<U+202E>fdp.exe" shown as "reportexe.pdf"): they are
    // written out as the approval banner writes them, "\u202e".
    if ((rune >= 0x202A && rune <= 0x202E) || (rune >= 0x2066 && rune <= 0x2069)) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u";
      // Four hex digits, highest first: shifts 12, 8, 4 and 0 turn U+202E into 2, 0, 2, e.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(rune >> shift) & 0xF]);
      continue;
    }
    AppendRune(out, rune >= 0x80 && rune < 0xA0 ? 0xFFFD : rune);
  }
  return out;
}

std::string TruncateWidth(std::string_view text, int width) {
  std::string out;
  int used = 0;
  bool styled = false;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\x1b') {
      size_t n = EscapeLength(text, pos);
      out.append(text.substr(pos, n));
      styled = true;
      pos += n;
      continue;
    }
    int w = 0;
    size_t n = NextGrapheme(text, pos, w);
    // Stops at the first cluster that does not fit, even if a narrower one follows: "中文字" at width
    // 3 keeps "中", as the next would reach 4.
    if (used + w > width) {
      if (styled) out += "\x1b[0m";
      return out;
    }
    out.append(text.substr(pos, n));
    used += w;
    pos += n;
  }
  return out;
}

namespace {

// One piece of a line: a run of spaces, or a word fragment that may be broken after.
struct Piece {
  std::string_view text;
  int width;
  bool space;
};

// Joined in order, the pieces give back the whole line, since escapes stay in the piece where they
// are met. "well-known" gives "well-" and "known".
std::vector<Piece> SplitPieces(std::string_view line) {
  std::vector<Piece> pieces;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = pos;
    int width = 0;
    bool space = line[pos] == ' ';
    while (pos < line.size()) {
      if (line[pos] == '\x1b') {
        pos += EscapeLength(line, pos);
        continue;
      }
      if ((line[pos] == ' ') != space) break;
      int w = 0;
      size_t n = NextGrapheme(line, pos, w);
      bool hyphen = line[pos] == '-';
      pos += n;
      width += w;
      if (hyphen && !space) break;
    }
    pieces.push_back({line.substr(start, pos - start), width, space});
  }
  return pieces;
}

// Spaces are held back until the next word is known to fit beside them, so those at a break or at
// the end of the line are never written. With "the quick brown fox" at 10, "the quick" uses 9, "
// brown" would make 15 and starts a new line, and " fox" then brings that line to 9.
void WrapLine(std::string_view line, int limit, std::string& out) {
  int used = 0;
  std::string_view pending_space;
  int pending_width = 0;
  auto new_line = [&] {
    out.push_back('\n');
    used = 0;
  };
  for (const Piece& piece : SplitPieces(line)) {
    if (piece.space) {
      pending_space = piece.text;
      pending_width = piece.width;
      continue;
    }
    if (used + pending_width + piece.width <= limit) {
      out.append(pending_space);
      used += pending_width;
    } else if (used > 0) {
      new_line();
    }
    pending_space = {};
    pending_width = 0;
    // Tested again because the line may just have been started afresh or the spaces dropped.
    if (used + piece.width <= limit) {
      out.append(piece.text);
      used += piece.width;
      continue;
    }
    // A word longer than the room left: split at grapheme boundaries.
    size_t pos = 0;
    while (pos < piece.text.size()) {
      if (piece.text[pos] == '\x1b') {
        size_t n = EscapeLength(piece.text, pos);
        out.append(piece.text.substr(pos, n));
        pos += n;
        continue;
      }
      int w = 0;
      size_t n = NextGrapheme(piece.text, pos, w);
      // The test of `used` avoids an empty line before a cluster wider than the limit: a two-cell
      // character at limit 1 is written on a line of its own.
      if (used + w > limit && used > 0) new_line();
      out.append(piece.text.substr(pos, n));
      used += w;
      pos += n;
    }
  }
}

}  // namespace

std::string ExpandTabs(std::string_view text, int tab_width) {
  if (text.find('\t') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  int column = 0;
  for (size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (c == '\t') {
      // From column 3 with stops of eight this is 5 spaces; at column 8 it is a full 8, so a tab
      // moves by at least one cell. `tab_width` must be positive.
      const int spaces = tab_width - column % tab_width;
      out.append(static_cast<size_t>(spaces), ' ');
      column += spaces;
      ++pos;
    } else if (c == '\n') {
      out.push_back(c);
      column = 0;
      ++pos;
    } else if (c == '\x1b') {
      const size_t n = EscapeLength(text, pos);
      out.append(text.substr(pos, n));
      pos += n;
    } else {
      int w = 0;
      const size_t n = NextGrapheme(text, pos, w);
      out.append(text.substr(pos, n));
      column += w;
      pos += n;
    }
  }
  return out;
}

std::string Wrap(std::string_view raw, int limit) {
  if (limit < 1) limit = 1;
  // A tab counts the cells it moves the cursor by, so it becomes those spaces first.
  const std::string expanded = ExpandTabs(raw);
  // A view into `expanded`, which has to live as long as the loop below.
  const std::string_view text = expanded;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    WrapLine(text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                              : end - start),
             limit, out);
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

// The results are views into `text`, so the caller must keep its storage alive or copy the lines,
// as Viewport::SetContent() does.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

}  // namespace vusk::tui
