// A screen-sized grid of cells and the writer that turns the difference between two frames into
// the fewest practical bytes. A wide character occupies its cell and a continuation cell to its
// right; nothing is ever drawn into a continuation cell on its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::tui {

struct Cell {
  std::string grapheme = " ";  // empty in the continuation cell of a wide character
  int width = 1;               // 1 or 2; 0 for a continuation cell
  std::string style;           // SGR parameters in force, "" for the default look

  bool operator==(const Cell&) const = default;
};

class Grid {
 public:
  Grid(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  const Cell& at(int row, int col) const { return cells_[row * width_ + col]; }

  void Clear();
  void ClearRow(int row);
  // Draws styled text (SGR escapes change the style; other escapes are dropped; control bytes
  // are shown in caret notation) from (row, col) to the end of that row; returns the column
  // after the last cell drawn. A wide character that would cross the edge becomes a space.
  int Print(int row, int col, std::string_view text);
  // Draws text with line feeds, one line per row from `row` down.
  void PrintLines(int row, int col, std::string_view text);

 private:
  Cell& cell(int row, int col) { return cells_[row * width_ + col]; }
  // Blanks a wide character whose half is about to be overwritten.
  void Unlink(int row, int col);

  int width_, height_;
  std::vector<Cell> cells_;
};

// Bytes that turn the terminal showing `before` into `after` (home-relative cursor moves),
// wrapped in a synchronised update. With no `before` or a different size, a full redraw.
std::string DiffFrames(const Grid* before, const Grid& after);

// The frame the terminal shows, kept between frames. A new frame is compared with the last one
// line by line, and only the rows whose text changed are drawn and diffed again: the bytes are
// those DiffFrames gives for the whole frame, at a fraction of the work while one line streams.
class ShownFrame {
 public:
  // Bytes that bring the terminal to `text` (one line per row from the top; lines past the
  // height are not drawn). A first frame, or one of another size, is drawn whole.
  std::string Show(std::string_view text, int width, int height);
  // The next frame is drawn whole (after a resize, or when another program had the terminal).
  void Forget();
  const Grid* grid() const { return grid_.get(); }

 private:
  std::unique_ptr<Grid> grid_;
  std::vector<std::string> rows_;
};

}  // namespace vusk::tui
