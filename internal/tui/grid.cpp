#include "internal/tui/grid.h"

#include <fmt/format.h>

#include "internal/tui/width.h"

namespace vusk::tui {
namespace {

constexpr size_t kMaxStyle = 256;

const Cell kBlank{};

// Applies one SGR escape ("\x1b[...m") to the style in force.
void ApplySGR(std::string_view escape, std::string& style) {
  std::string_view params = escape.substr(2, escape.size() - 3);
  if (params.empty() || params == "0") {
    style.clear();
    return;
  }
  if (params.substr(0, 2) == "0;") params.remove_prefix(2);
  if (style.empty() || style.size() + params.size() > kMaxStyle)
    style.assign(params);
  else
    style.append(";").append(params);
}

bool IsSGR(std::string_view escape) {
  if (escape.size() < 3 || escape[1] != '[' || escape.back() != 'm') return false;
  for (char c : escape.substr(2, escape.size() - 3))
    if (!(c >= '0' && c <= '9') && c != ';' && c != ':') return false;
  return true;
}

}  // namespace

Grid::Grid(int width, int height)
    : width_(width < 1 ? 1 : width), height_(height < 1 ? 1 : height),
      cells_(static_cast<size_t>(width_) * height_) {}

void Grid::Clear() { cells_.assign(cells_.size(), Cell{}); }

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

std::string DiffFrames(const Grid* before, const Grid& after) {
  bool full = before == nullptr || before->width() != after.width() ||
              before->height() != after.height();
  std::string out = "\x1b[?2026h\x1b[0m";
  std::string style;
  if (full) out += "\x1b[H\x1b[2J";
  int cur_row = -1, cur_col = -1;
  for (int row = 0; row < after.height(); ++row) {
    int tail = after.width();
    while (tail > 0 && after.at(row, tail - 1) == kBlank) --tail;
    for (int col = 0; col < after.width(); ++col) {
      const Cell& cell = after.at(row, col);
      const Cell& old = full ? kBlank : before->at(row, col);
      if (cell.width == 0 || cell == old) continue;
      if (cur_row != row || cur_col != col) {
        out += fmt::format("\x1b[{};{}H", row + 1, col + 1);
        cur_row = row;
        cur_col = col;
      }
      if (col >= tail) {
        // Everything from here to the edge is blank: erase instead of writing spaces.
        if (!style.empty()) out += "\x1b[0m";
        style.clear();
        out += "\x1b[K";
        break;
      }
      if (cell.style != style) {
        out += cell.style.empty() ? "\x1b[0m" : "\x1b[0;" + cell.style + "m";
        style = cell.style;
      }
      out += cell.grapheme;
      cur_col += cell.width;
    }
  }
  if (!style.empty()) out += "\x1b[0m";
  out += "\x1b[?2026l";
  return out;
}

}  // namespace vusk::tui
