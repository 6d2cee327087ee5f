// A multi-line text editor for a composer: soft wrapping at the width, wide characters, the
// cursor moving by grapheme cluster, and a view of at most `height` rows that follows the cursor.
// Enter is left to the caller (send or new line is its choice); InsertNewline adds a line.
//   TextArea ta; ta.SetWidth(60); ta.SetHeight(5);
//   for (auto& ev : events) if (!ta.HandleEvent(ev)) ...;
//   std::string rows = ta.View();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tui/input.h"
#include "internal/tui/style.h"

namespace vusk::tui {

// The looks of one state (focused or blurred).
struct TextAreaStyles {
  Style base, text, cursor_line, line_number, cursor_line_number, end_of_buffer, placeholder,
      prompt;
};

class TextArea {
 public:
  TextArea();

  void SetWidth(int cells);   // the whole row, prompt included
  void SetHeight(int rows);   // rows shown at most; the view scrolls beyond
  void SetPrompt(std::string prompt) { prompt_ = std::move(prompt); }
  void SetPlaceholder(std::string text) { placeholder_ = std::move(text); }
  void SetStyles(TextAreaStyles focused, TextAreaStyles blurred);
  // Cursor colour ("#rrggbb" or a 256-colour index; empty for reverse video only).
  void SetCursorColor(std::string color) { cursor_color_ = std::move(color); }
  void Focus(bool on) { focused_ = on; }

  std::string Value() const;
  void SetValue(std::string_view text);  // cursor at the end
  void Reset() { SetValue(""); }
  bool Empty() const { return lines_.size() == 1 && lines_[0].empty(); }

  // Editing keys and typed or pasted text; false for a key the area does not use.
  bool HandleEvent(const InputEvent& ev);
  void InsertText(std::string_view text);
  void InsertNewline();

  void MoveLeft();
  void MoveRight();
  void MoveUp();
  void MoveDown();
  void MoveLineStart() { col_ = 0; }
  void MoveLineEnd() { col_ = lines_[row_].size(); }
  void MoveWordLeft();
  void MoveWordRight();
  void DeleteBackward();
  void DeleteForward();
  void DeleteWordBackward();
  void DeleteToLineEnd();
  void DeleteToLineStart();

  // Logical cursor: line index and byte offset in it.
  int CursorLine() const { return row_; }
  size_t CursorByte() const { return col_; }
  // The visible rows joined by "\n", each exactly the width wide.
  std::string View();
  // Number of visual rows the whole text takes at the current width.
  int VisualRows() const;

 private:
  struct Segment {
    int line;
    size_t begin, end;  // bytes of the logical line shown on this visual row
  };
  std::vector<Segment> Layout() const;
  int ContentWidth() const;
  size_t PrevBoundary(const std::string& s, size_t pos) const;
  size_t NextBoundary(const std::string& s, size_t pos) const;
  // Visual (row, cell) of the cursor in the layout.
  void CursorVisual(const std::vector<Segment>& layout, int& vrow, int& vcol) const;
  void MoveToVisual(const std::vector<Segment>& layout, int vrow, int vcol);

  std::string BuildView();

  std::vector<std::string> lines_;
  int row_ = 0;
  size_t col_ = 0;
  int width_ = 40, height_ = 3, scroll_ = 0;
  std::string prompt_, placeholder_, cursor_color_;
  TextAreaStyles focused_styles_, blurred_styles_;
  uint64_t styles_set_ = 0;  // counts SetStyles calls
  bool focused_ = true;
  // The last View and every input it was built from (scroll_ as that View left it): a composer
  // is drawn on every frame and changes only with a key.
  struct KeptView {
    bool valid = false;
    std::vector<std::string> lines;
    int row = 0;
    size_t col = 0;
    int width = 0, height = 0, scroll = 0;
    std::string prompt, placeholder, cursor_color;
    uint64_t styles_set = 0;
    bool focused = false;
    std::string out;
  };
  KeptView kept_;
};

}  // namespace vusk::tui
