#include "internal/tui/grid.h"

#include <gtest/gtest.h>

namespace vusk::tui {
namespace {

std::string Row(const Grid& g, int row) {
  std::string s;
  for (int c = 0; c < g.width(); ++c) s += g.at(row, c).grapheme;
  return s;
}

TEST(Grid, WideCharactersTakeTwoCellsAndNeverHangOffTheEdge) {
  Grid g(5, 2);
  EXPECT_EQ(g.Print(0, 0, "中文字"), 5);
  EXPECT_EQ(Row(g, 0), "中文 ");
  EXPECT_EQ(g.at(0, 1).width, 0);
  // Overwriting half of a wide character blanks its other half.
  g.Print(0, 1, "x");
  EXPECT_EQ(Row(g, 0), " x文 ");
  g.Print(1, 0, "a\x1b[31mb\x1b[0mc\x1b[2J\x01");
  EXPECT_EQ(Row(g, 1), "abc^A");
  EXPECT_EQ(g.at(1, 1).style, "31");
  EXPECT_EQ(g.at(1, 2).style, "");
  // A letter followed by a combining mark is one cell with both.
  Grid marks(5, 1);
  EXPECT_EQ(marks.Print(0, 0, "ae\xcc\x81" "b"), 3);
  EXPECT_EQ(marks.at(0, 1).grapheme, "e\xcc\x81");
  EXPECT_EQ(Row(marks, 0), "ae\xcc\x81" "b  ");
}

TEST(Grid, DiffWritesOnlyWhatChanged) {
  Grid before(10, 3);
  before.Print(0, 0, "hello");
  before.Print(1, 0, "world");
  Grid after = before;
  after.Print(1, 0, "\x1b[1mW");
  EXPECT_EQ(DiffFrames(&before, after), "\x1b[?2026h\x1b[0m\x1b[2;1H\x1b[0;1mW\x1b[0m\x1b[?2026l");
  EXPECT_EQ(DiffFrames(&after, after), "\x1b[?2026h\x1b[0m\x1b[?2026l");
  // A shortened line is erased to its end.
  Grid shorter = before;
  shorter.Print(0, 2, "   ");
  EXPECT_EQ(DiffFrames(&before, shorter), "\x1b[?2026h\x1b[0m\x1b[1;3H\x1b[K\x1b[?2026l");
}

TEST(Grid, FullRedrawWhenSizeChanges) {
  Grid before(10, 3);
  Grid after(4, 2);
  after.Print(0, 0, "中a");
  after.Print(1, 3, "z");
  EXPECT_EQ(DiffFrames(&before, after),
            "\x1b[?2026h\x1b[0m\x1b[H\x1b[2J\x1b[1;1H中a\x1b[2;4Hz\x1b[?2026l");
}

TEST(Grid, OneLineChangeOfAFullScreenIsSmall) {
  Grid before(200, 60);
  for (int r = 0; r < 60; ++r) before.Print(r, 0, std::string(190, 'a' + r % 26));
  Grid after = before;
  after.Print(30, 0, "\x1b[38;5;33m" + std::string(190, '#'));
  EXPECT_LT(DiffFrames(&before, after).size(), 1024u);
}

// A frame drawn from the rows that changed gives the very bytes of a whole new frame diffed
// against the last, through a sequence of frames that grow, shrink, restyle, go wide, overflow
// the height and change size.
TEST(ShownFrame, RedrawingChangedRowsGivesTheWholeFramesBytes) {
  struct Frame {
    int width, height;
    std::string text;
  } frames[] = {
      {12, 4, "hello\nworld"},
      {12, 4, "hello\nworld"},
      {12, 4, "hello\nworld!\n\x1b[1mbold\x1b[0m"},
      {12, 4, "中文字符中文字符\nworld!\n\x1b[31mred"},
      {12, 4, "中文字符中文字符x\nw\n\x1b[31mred\nfour\nfive past the height"},
      {12, 4, "e\xcc\x81" "a\tb\x01\n\n\nlast"},
      {12, 4, ""},
      {8, 3, "smaller\nnow"},
      {8, 3, "smaller\nnow 中"},
  };
  ShownFrame shown;
  std::unique_ptr<Grid> before;
  for (const Frame& f : frames) {
    auto whole = std::make_unique<Grid>(f.width, f.height);
    whole->PrintLines(0, 0, f.text);
    EXPECT_EQ(shown.Show(f.text, f.width, f.height), DiffFrames(before.get(), *whole)) << f.text;
    before = std::move(whole);
  }
  // Forgotten, the next frame is drawn whole.
  shown.Forget();
  Grid whole(8, 3);
  whole.PrintLines(0, 0, "again");
  EXPECT_EQ(shown.Show("again", 8, 3), DiffFrames(nullptr, whole));
}

}  // namespace
}  // namespace vusk::tui
