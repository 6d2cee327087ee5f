/*
 * Draws styled text into a grid of cells and turns the difference between two grids into terminal
 * bytes. Print splits text into escapes, control bytes and graphemes; diffWriter then compares
 * rows cell by cell, remembering the cursor and style it left in the terminal so that it can omit
 * needless sequences. DiffFrames passes it every row, while ShownFrame passes only rows whose text
 * changed. Both rely on the old grid matching the screen, so Forget is needed once it no longer
 * does.
 */
#include "internal/tui/grid.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/tui/width.h"

namespace vusk::tui {
namespace {

constexpr size_t kMaxStyle = 256;

const Cell kBlank{};

// Applies one SGR escape ("\x1b[...m") to the style in force.
void ApplySGR(std::string_view escape, std::string& style) {
  // Cuts off the two leading bytes and the final 'm': "\x1b[1;31m" has seven bytes, so four
  // remain, "1;31".
  std::string_view params = escape.substr(2, escape.size() - 3);
  if (params.empty() || params == "0") {
    style.clear();
    return;
  }
  if (params.substr(0, 2) == "0;") params.remove_prefix(2);
  // Styles add up, "1" followed by "31" giving "1;31". Past the limit the new parameters replace
  // the old, so escapes without a reset cannot keep growing the string stored in each cell.
  if (style.empty() || style.size() + params.size() > kMaxStyle)
    style.assign(params);
  else
    style.append(";").append(params);
}

bool IsSGR(std::string_view escape) {
  // The length check also keeps the size - 3 here and in ApplySGR from wrapping around.
  if (escape.size() < 3 || escape[1] != '[' || escape.back() != 'm') return false;
  for (char c : escape.substr(2, escape.size() - 3))
    if (!(c >= '0' && c <= '9') && c != ';' && c != ':') return false;
  return true;
}

}  // namespace

// cells_ is sized from the clamped members, which works because they are declared before it.
Grid::Grid(int width, int height)
    : width_(width < 1 ? 1 : width), height_(height < 1 ? 1 : height),
      cells_(static_cast<size_t>(width_) * height_) {}

void Grid::Clear() { cells_.assign(cells_.size(), Cell{}); }

void Grid::ClearRow(int row) {
  if (row < 0 || row >= height_) return;
  std::fill_n(cells_.begin() + static_cast<ptrdiff_t>(row) * width_, width_, Cell{});
}

// Must run before the cell is overwritten, because it reads the old width to find the other half.
// The caller replaces the cell itself.
void Grid::Unlink(int row, int col) {
  Cell& c = cell(row, col);
  if (c.width == 0 && col > 0) {
    cell(row, col - 1) = Cell{" ", 1, cell(row, col - 1).style};
  } else if (c.width == 2 && col + 1 < width_) {
    cell(row, col + 1) = Cell{" ", 1, c.style};
  }
}

int Grid::Print(int row, int col, std::string_view text) {
  if (row < 0 || row >= height_ || col < 0) return col;
  // Starts afresh on each call, so a row depends on its own text alone. ShownFrame relies on this
  // when it redraws single rows.
  std::string style;
  size_t pos = 0;
  while (pos < text.size() && col < width_) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b == 0x1B) {
      size_t n = EscapeLength(text, pos);
      std::string_view esc = text.substr(pos, n);
      if (IsSGR(esc)) ApplySGR(esc, style);
      pos += n;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      // Controls show in caret notation (a tab as one space), never reaching the terminal.
      std::string shown = b == '\t' ? std::string(" ") : Sanitize(text.substr(pos, 1));
      ++pos;
      for (char c : shown) {
        if (col >= width_) break;
        Unlink(row, col);
        cell(row, col++) = Cell{std::string(1, c), 1, style};
      }
      continue;
    }
    // The next byte matters because "e" followed by a combining accent is one grapheme and has to
    // go through NextGrapheme.
    if (b < 0x80 && (pos + 1 == text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80)) {
      // A printable ASCII byte before another ASCII byte is a one-cell grapheme of its own.
      Unlink(row, col);
      Cell& c = cell(row, col++);
      c.grapheme.assign(1, static_cast<char>(b));
      c.width = 1;
      c.style = style;
      ++pos;
      continue;
    }
    int w = 0;
    size_t n = NextGrapheme(text, pos, w);
    std::string grapheme = Sanitize(text.substr(pos, n));
    pos += n;
    if (w == 0) continue;  // a lone combining mark or C1 control has no cell of its own
    if (w == 2 && col + 1 >= width_) {
      Unlink(row, col);
      cell(row, col++) = Cell{" ", 1, style};
      break;
    }
    Unlink(row, col);
    // The right half can land on another wide character: drawing at column 3 over one at 4 and 5
    // turns column 5 into a space.
    if (w == 2) Unlink(row, col + 1);
    cell(row, col) = Cell{std::move(grapheme), w, style};
    if (w == 2) cell(row, col + 1) = Cell{"", 0, style};
    col += w;
  }
  return col;
}

void Grid::PrintLines(int row, int col, std::string_view text) {
  size_t start = 0;
  while (row < height_) {
    size_t end = text.find('\n', start);
    Print(row++, col, text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

namespace {

// The bytes of a frame, row by row in order; rows left out are unchanged and cost nothing.
class diffWriter {
 public:
  explicit diffWriter(bool full) {
    if (full) out_ += "\x1b[H\x1b[2J";
  }
  // `before` null: the row was blank (a full redraw).
  void Row(int row, const Cell* before, const Cell* after, int width) {
    // One past the last cell that is not blank: "ab" in a row of five gives 2. A space with a
    // style does not count as blank.
    int tail = width;
    while (tail > 0 && after[tail - 1] == kBlank) --tail;
    for (int col = 0; col < width; ++col) {
      const Cell& cell = after[col];
      const Cell& old = before == nullptr ? kBlank : before[col];
      if (cell.width == 0 || cell == old) continue;
      // Moves only when the cursor is elsewhere, so neighbouring changes follow without one.
      // Terminal positions count from 1.
      if (cur_row_ != row || cur_col_ != col) {
        out_ += fmt::format("\x1b[{};{}H", row + 1, col + 1);
        cur_row_ = row;
        cur_col_ = col;
      }
      // Old "abc" and new "a" give a tail of 1: column 1 differs, and one erase clears both
      // leftovers. The style is reset first because terminals may fill erased cells with the
      // current background.
      if (col >= tail) {
        // Everything from here to the edge is blank: erase instead of writing spaces.
        if (!style_.empty()) out_ += "\x1b[0m";
        style_.clear();
        out_ += "\x1b[K";
        break;
      }
      if (cell.style != style_) {
        // The leading 0 drops the previous style, which would otherwise mix with the new one.
        out_ += cell.style.empty() ? "\x1b[0m" : "\x1b[0;" + cell.style + "m";
        style_ = cell.style;
      }
      out_ += cell.grapheme;
      cur_col_ += cell.width;
    }
  }
  std::string Finish() {
    if (!style_.empty()) out_ += "\x1b[0m";
    out_ += "\x1b[?2026l";
    return std::move(out_);
  }

 private:
  std::string out_ = "\x1b[?2026h\x1b[0m";
  std::string style_;
  // No real position matches -1, so the first cell drawn gets an explicit move.
  int cur_row_ = -1, cur_col_ = -1;
};

// The views point into text and must not outlive it. Empty text gives one empty line.
std::vector<std::string_view> firstLines(std::string_view text, int n) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (static_cast<int>(lines.size()) < n) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string DiffFrames(const Grid* before, const Grid& after) {
  const bool full = before == nullptr || before->width() != after.width() || before->height() != after.height();
  diffWriter w(full);
  for (int row = 0; row < after.height(); ++row) {
    w.Row(row, full ? nullptr : &before->at(row, 0), &after.at(row, 0), after.width());
  }
  return w.Finish();
}

std::string ShownFrame::Show(std::string_view text, int width, int height) {
  std::vector<std::string_view> lines = firstLines(text, height < 1 ? 1 : height);
  // Clamped as in the Grid constructor; otherwise a width of 0 would look like a resize on every
  // call.
  if (!grid_ || grid_->width() != (width < 1 ? 1 : width) || grid_->height() != (height < 1 ? 1 : height)) {
    auto fresh = std::make_unique<Grid>(width, height);
    rows_.assign(static_cast<size_t>(fresh->height()), std::string());
    for (size_t r = 0; r < lines.size(); ++r) {
      fresh->Print(static_cast<int>(r), 0, lines[r]);
      rows_[r] = lines[r];
    }
    std::string bytes = DiffFrames(nullptr, *fresh);
    grid_ = std::move(fresh);
    return bytes;
  }
  diffWriter w(false);
  std::vector<Cell> old;
  for (int r = 0; r < grid_->height(); ++r) {
    // Rows below the last line count as empty, which clears what a taller frame left there.
    const std::string_view line = static_cast<size_t>(r) < lines.size() ? lines[r] : std::string_view();
    std::string& shown = rows_[static_cast<size_t>(r)];
    if (shown == line) continue;
    // Stays valid through ClearRow and Print, as neither resizes the cells; the old contents are
    // copied before they change.
    const Cell* row = &grid_->at(r, 0);
    old.assign(row, row + grid_->width());
    // Print stops where the text ends, so without this a shorter line would keep the old one's
    // tail.
    grid_->ClearRow(r);
    grid_->Print(r, 0, line);
    shown.assign(line);
    w.Row(r, old.data(), row, grid_->width());
  }
  return w.Finish();
}

void ShownFrame::Forget() {
  grid_.reset();
  rows_.clear();
}

}  // namespace vusk::tui
