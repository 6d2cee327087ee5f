/*
 * Keeps text as logical lines with a cursor held as line index and byte offset, and turns both
 * into wrapped, painted rows. Keys and pastes enter through HandleEvent; inserted text is cleaned
 * in InsertText before it is stored. Layout derives the visual rows afresh from the lines, and the
 * vertical moves, the row count and BuildView all work from its result. View hands back its stored
 * copy until one of its inputs changes. The methods rely on lines_ holding at least one line and
 * on the cursor staying inside it.
 */
#include "internal/tui/textarea.h"

#include <algorithm>

#include "internal/tui/width.h"

namespace vusk::tui {
namespace {

bool IsSpaceAt(const std::string& s, size_t pos) { return s[pos] == ' ' || s[pos] == '\t'; }

// A style's look applied to one piece, padded to nothing: only colour and attributes.
std::string Paint(const Style& style, std::string_view text) {
  if (text.empty()) return "";
  Style inline_style = style;
  // BuildView joins several painted pieces into one row and pads it once, so a width, padding or
  // border left in the style would apply to each piece and upset the cell count.
  inline_style.Width(0).Padding(0, 0, 0, 0).BorderSides(false, false, false, false);
  return inline_style.Render(text);
}

}  // namespace

TextArea::TextArea() : lines_{""} {}

void TextArea::SetWidth(int cells) { width_ = std::max(1, cells); }
void TextArea::SetHeight(int rows) { height_ = std::max(1, rows); }
void TextArea::SetStyles(TextAreaStyles focused, TextAreaStyles blurred) {
  focused_styles_ = std::move(focused);
  blurred_styles_ = std::move(blurred);
  // View compares this counter instead of the styles themselves, so even setting equal styles
  // causes a rebuild.
  ++styles_set_;
}

std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) out += (i ? "\n" : "") + lines_[i];
  return out;
}

void TextArea::SetValue(std::string_view text) {
  lines_ = {""};
  row_ = 0;
  col_ = 0;
  scroll_ = 0;
  InsertText(text);
}

void TextArea::InsertText(std::string_view text) {
  // Line breaks of any spelling become line feeds and tabs spaces (so widths stay countable);
  // every other control byte is neutralised before it can reach the terminal.
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      plain += '\n';
      // The line feed of a CR LF pair is skipped here, so "a\r\nb" becomes two lines, not three.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\t') {
      plain += "    ";
    } else {
      plain += text[i];
    }
  }
  std::string clean = Sanitize(plain);
  size_t start = 0;
  while (true) {
    size_t nl = clean.find('\n', start);
    std::string_view piece = std::string_view(clean).substr(start, nl == std::string::npos ? nl : nl - start);
    lines_[row_].insert(col_, piece);
    // The cursor must pass the piece before InsertNewline splits at it. Inserting "x\ny" between
    // "ab" and "cd" first gives "abxcd" with the cursor at 3, then "abx" and "cd", and finally
    // "ycd" with the cursor at 1.
    col_ += piece.size();
    if (nl == std::string::npos) return;
    InsertNewline();
    start = nl + 1;
  }
}

void TextArea::InsertNewline() {
  std::string rest = lines_[row_].substr(col_);
  lines_[row_].resize(col_);
  lines_.insert(lines_.begin() + row_ + 1, rest);
  ++row_;
  col_ = 0;
}

// Cluster lengths are found only by reading forward, so this walks from the start of the line and
// returns the last start before pos. In "a👍🏽b" the starts are 0, 1 and 9, so pos 9 gives 1. The
// minimum step of one byte keeps the loop moving.
size_t TextArea::PrevBoundary(const std::string& s, size_t pos) const {
  size_t at = 0, prev = 0;
  while (at < pos) {
    int w = 0;
    prev = at;
    at += std::max<size_t>(1, NextGrapheme(s, at, w));
  }
  return prev;
}

size_t TextArea::NextBoundary(const std::string& s, size_t pos) const {
  if (pos >= s.size()) return s.size();
  int w = 0;
  return std::min(s.size(), pos + std::max<size_t>(1, NextGrapheme(s, pos, w)));
}

void TextArea::MoveLeft() {
  if (col_ > 0) {
    col_ = PrevBoundary(lines_[row_], col_);
  } else if (row_ > 0) {
    --row_;
    col_ = lines_[row_].size();
  }
}

void TextArea::MoveRight() {
  if (col_ < lines_[row_].size()) {
    col_ = NextBoundary(lines_[row_], col_);
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    ++row_;
    col_ = 0;
  }
}

// Skips blanks first, then the word before them: in "one two three" the cursor goes from 13 to 8,
// then from 8 to 4. At the start of a line it moves to the end of the line above instead.
void TextArea::MoveWordLeft() {
  const std::string& s = lines_[row_];
  if (col_ == 0) return MoveLeft();
  while (col_ > 0 && IsSpaceAt(s, PrevBoundary(s, col_))) col_ = PrevBoundary(s, col_);
  while (col_ > 0 && !IsSpaceAt(s, PrevBoundary(s, col_))) col_ = PrevBoundary(s, col_);
}

void TextArea::MoveWordRight() {
  const std::string& s = lines_[row_];
  if (col_ >= s.size()) return MoveRight();
  while (col_ < s.size() && IsSpaceAt(s, col_)) col_ = NextBoundary(s, col_);
  while (col_ < s.size() && !IsSpaceAt(s, col_)) col_ = NextBoundary(s, col_);
}

void TextArea::DeleteBackward() {
  if (col_ > 0) {
    size_t from = PrevBoundary(lines_[row_], col_);
    lines_[row_].erase(from, col_ - from);
    col_ = from;
  } else if (row_ > 0) {
    // The join point is the old length of the upper line, so it has to be read before the text is
    // appended.
    col_ = lines_[row_ - 1].size();
    lines_[row_ - 1] += lines_[row_];
    lines_.erase(lines_.begin() + row_);
    --row_;
  }
}

void TextArea::DeleteForward() {
  if (col_ < lines_[row_].size()) {
    lines_[row_].erase(col_, NextBoundary(lines_[row_], col_) - col_);
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    lines_[row_] += lines_[row_ + 1];
    lines_.erase(lines_.begin() + row_ + 1);
  }
}

void TextArea::DeleteWordBackward() {
  size_t end = col_;
  int row = row_;
  MoveWordLeft();
  if (row == row_) lines_[row_].erase(col_, end - col_);
}

void TextArea::DeleteToLineEnd() {
  if (col_ < lines_[row_].size()) lines_[row_].resize(col_);
  else DeleteForward();
}

void TextArea::DeleteToLineStart() {
  lines_[row_].erase(0, col_);
  col_ = 0;
}

// The prompt is painted on each visual row, so its cells come off the width. At least one cell
// remains, even when the prompt is wider than the area.
int TextArea::ContentWidth() const { return std::max(1, width_ - StringWidth(prompt_)); }

// Cuts each logical line into rows of at most the content width. With 6 cells, "中文中文中文" gives
// bytes 0 to 9, 9 to 18, and an empty row at 18 for the cursor. An empty line still yields one
// row.
std::vector<TextArea::Segment> TextArea::Layout() const {
  const int limit = ContentWidth();
  std::vector<Segment> out;
  for (int i = 0; i < static_cast<int>(lines_.size()); ++i) {
    const std::string& s = lines_[i];
    size_t begin = 0, at = 0;
    int used = 0;
    while (at < s.size()) {
      int w = 0;
      size_t n = std::max<size_t>(1, NextGrapheme(s, at, w));
      // The second condition lets a character wider than the limit take a row by itself; without
      // it an empty segment would be pushed before it.
      if (used + w > limit && at > begin) {
        out.push_back({i, begin, at});
        begin = at;
        used = 0;
      }
      used += w;
      at += n;
    }
    // A full last row leaves room for the cursor on a row of its own.
    out.push_back({i, begin, s.size()});
    if (used >= limit && !s.empty()) out.push_back({i, s.size(), s.size()});
  }
  return out;
}

int TextArea::VisualRows() const { return static_cast<int>(Layout().size()); }

// A byte offset where a line wraps is both the end of one row and the start of the next, and the
// later row wins. In the layout of "中文中文中文" at 6 cells, offset 9 is row 1, cell 0.
void TextArea::CursorVisual(const std::vector<Segment>& layout, int& vrow, int& vcol) const {
  for (int r = 0; r < static_cast<int>(layout.size()); ++r) {
    const Segment& seg = layout[r];
    if (seg.line != row_ || col_ < seg.begin || col_ > seg.end) continue;
    bool last_of_line = r + 1 == static_cast<int>(layout.size()) || layout[r + 1].line != row_;
    if (col_ == seg.end && !last_of_line) continue;  // belongs to the next row
    vrow = r;
    vcol = StringWidth(std::string_view(lines_[row_]).substr(seg.begin, col_ - seg.begin));
    return;
  }
  vrow = 0;
  vcol = 0;
}

void TextArea::MoveToVisual(const std::vector<Segment>& layout, int vrow, int vcol) {
  const Segment& seg = layout[vrow];
  const std::string& s = lines_[seg.line];
  size_t at = seg.begin;
  int used = 0;
  while (at < seg.end) {
    int w = 0;
    size_t n = std::max<size_t>(1, NextGrapheme(s, at, w));
    // A target cell in the middle of a wide character stops before that character, so the cursor
    // never splits it.
    if (used + w > vcol) break;
    used += w;
    at += n;
  }
  bool last_of_line = vrow + 1 == static_cast<int>(layout.size()) || layout[vrow + 1].line != seg.line;
  // The end of a wrapped row counts as the start of the next one, so the cursor steps back to stay
  // on the row asked for. At 7 cells the row "中文中" fills 6; a target of 6 reaches byte 9 and is
  // moved back to 6.
  if (at == seg.end && !last_of_line && at > seg.begin) at = PrevBoundary(s, at);
  row_ = seg.line;
  col_ = at;
}

// The cell is taken from the current position on each call and not remembered: after passing a
// short row, the cursor goes on from that row's cell.
void TextArea::MoveUp() {
  auto layout = Layout();
  int vrow, vcol;
  CursorVisual(layout, vrow, vcol);
  if (vrow == 0) return MoveLineStart();
  MoveToVisual(layout, vrow - 1, vcol);
}

void TextArea::MoveDown() {
  auto layout = Layout();
  int vrow, vcol;
  CursorVisual(layout, vrow, vcol);
  if (vrow + 1 >= static_cast<int>(layout.size())) return MoveLineEnd();
  MoveToVisual(layout, vrow + 1, vcol);
}

bool TextArea::HandleEvent(const InputEvent& ev) {
  if (ev.kind == InputEvent::Kind::Paste) {
    InsertText(ev.text);
    return true;
  }
  if (ev.kind != InputEvent::Kind::Key) return false;
  const std::string& k = ev.key;
  if (k == "left" || k == "ctrl+b") MoveLeft();
  else if (k == "right" || k == "ctrl+f") MoveRight();
  else if (k == "up") MoveUp();
  else if (k == "down") MoveDown();
  else if (k == "home" || k == "ctrl+a") MoveLineStart();
  else if (k == "end" || k == "ctrl+e") MoveLineEnd();
  else if (k == "ctrl+left" || k == "alt+b" || k == "alt+left") MoveWordLeft();
  else if (k == "ctrl+right" || k == "alt+f" || k == "alt+right") MoveWordRight();
  else if (k == "backspace" || k == "ctrl+h") DeleteBackward();
  else if (k == "delete" || k == "ctrl+d") DeleteForward();
  else if (k == "ctrl+w" || k == "alt+backspace") DeleteWordBackward();
  else if (k == "ctrl+k") DeleteToLineEnd();
  else if (k == "ctrl+u") DeleteToLineStart();
  else if (k == "space") InsertText(" ");
  else if (!ev.text.empty() && k.find('+') == std::string::npos) InsertText(ev.text);
  else return false;
  return true;
}

std::string TextArea::View() {
  const KeptView& k = kept_;
  // Whatever BuildView reads has to be compared here. A new input missing from this test would
  // leave old rows on the screen after it changes.
  if (k.valid && k.row == row_ && k.col == col_ && k.width == width_ && k.height == height_ &&
      k.scroll == scroll_ && k.focused == focused_ && k.styles_set == styles_set_ && k.lines == lines_ &&
      k.prompt == prompt_ && k.placeholder == placeholder_ && k.cursor_color == cursor_color_) {
    return k.out;
  }
  std::string out = BuildView();
  // Stored after BuildView because that call may move scroll_; the earlier value would make the
  // next unchanged call rebuild. The values follow the declaration order of KeptView's fields.
  kept_ = {true, lines_, row_, col_, width_, height_, scroll_, prompt_, placeholder_, cursor_color_, styles_set_, focused_, out};
  return out;
}

std::string TextArea::BuildView() {
  const TextAreaStyles& st = focused_ ? focused_styles_ : blurred_styles_;
  const int limit = ContentWidth();
  auto pad = [&](std::string row, int used) { return row + std::string(std::max(0, limit - used), ' '); };
  std::string out;
  // The placeholder takes a single row, cut to the content width, and no cursor is drawn on it
  // even when focused.
  if (Empty() && !placeholder_.empty()) {
    std::string shown = TruncateWidth(Sanitize(placeholder_), limit);
    return Paint(st.prompt, prompt_) + Paint(st.placeholder, shown) +
           std::string(std::max(0, limit - StringWidth(shown)), ' ');
  }
  auto layout = Layout();
  int vrow, vcol;
  CursorVisual(layout, vrow, vcol);
  if (vrow < scroll_) scroll_ = vrow;
  // Scrolls just far enough to make the cursor's row the last one shown: row 3 with a height of 2
  // gives 3 - 2 + 1 = 2, so rows 2 and 3 are visible.
  if (vrow >= scroll_ + height_) scroll_ = vrow - height_ + 1;
  // After text is deleted or the area grows, the old offset can lie too far down; the clamp pulls
  // it back so that rows above fill the space.
  scroll_ = std::clamp(scroll_, 0, std::max(0, static_cast<int>(layout.size()) - height_));
  const std::string cursor_sgr =
      "\x1b[7m" + (cursor_color_.empty() ? "" : ForegroundSGR(cursor_color_));
  int shown = 0;
  for (int r = scroll_; r < static_cast<int>(layout.size()) && shown < height_; ++r, ++shown) {
    const Segment& seg = layout[r];
    std::string_view s = std::string_view(lines_[seg.line]).substr(seg.begin, seg.end - seg.begin);
    const Style& text_style = r == vrow ? st.cursor_line : st.text;
    std::string row = Paint(st.prompt, prompt_);
    int used = 0;
    if (r == vrow && focused_) {
      size_t at = col_ - seg.begin;
      std::string before(s.substr(0, at));
      int w = 0;
      size_t n = at < s.size() ? std::max<size_t>(1, NextGrapheme(s, at, w)) : 0;
      // Past the last character the cursor sits on a blank that takes a cell of its own, which is
      // why Layout adds a row after a full one.
      std::string under = n ? std::string(s.substr(at, n)) : " ";
      std::string after(s.substr(at + n));
      // The reset after the cursor also ends the text colour, so the rest of the row is painted as
      // a separate piece.
      row += Paint(text_style, before) + cursor_sgr + under + "\x1b[0m" + Paint(text_style, after);
      used = StringWidth(before) + std::max(1, StringWidth(under)) + StringWidth(after);
    } else {
      row += Paint(text_style, s);
      used = StringWidth(s);
    }
    out += (shown ? "\n" : "") + pad(row, used);
  }
  return out;
}

}  // namespace vusk::tui
