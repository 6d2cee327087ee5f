/*
 * Drives TextArea through key events and direct calls, then checks its text, byte cursor and
 * rendered rows. The cases cover editing by grapheme, cleaning of pasted bytes, wrapping with wide
 * characters, scrolling, and the view kept between calls. Most views are compared with the area
 * blurred, since a focused one carries cursor escapes inside its rows.
 */
#include "internal/tui/textarea.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/tui/width.h"

namespace vusk::tui {
namespace {

// A named key ("left", "ctrl+k") or, for a single character, that character typed.
InputEvent Key(const std::string& name) {
  InputEvent ev;
  ev.key = name;
  // Only one-byte names carry text, so "b" reaches the insertion branch of HandleEvent, while
  // "space" is matched there by its key name.
  if (name.size() == 1) ev.text = name;
  return ev;
}

TEST(TextAreaTest, EditsByGrapheme) {
  // The cursor is counted in bytes, not characters: after "中" it stands at 3. Each case starts
  // with the cursor at the end of the text, where SetValue leaves it.
  struct Case {
    const char* name;
    const char* start;
    std::vector<std::string> keys;
    const char* want;
    size_t cursor_byte;
  } cases[] = {
      {"backspace removes a whole Chinese character", "中文", {"backspace"}, "中", 3},
      {"backspace takes an emoji with its modifier", "a👍🏽b", {"left", "backspace"}, "ab", 1},
      {"combining mark moves with its base", "e\u0301x", {"home", "right", "delete"}, "e\u0301", 3},
      {"word left then kill to end", "one two three", {"ctrl+left", "ctrl+k"}, "one two ", 8},
      {"alt+b twice and ctrl+u", "one two three", {"alt+b", "alt+b", "ctrl+u"}, "two three", 0},
      {"ctrl+w deletes the word before", "say hello", {"ctrl+w"}, "say ", 4},
      {"backspace at line start joins lines", "ab\ncd", {"home", "backspace"}, "abcd", 2},
      {"delete at line end joins lines", "ab\ncd", {"up", "end", "delete"}, "abcd", 2},
      {"typed text goes in at the cursor", "ac", {"left", "b"}, "abc", 2},
      {"space key types a blank", "a", {"space"}, "a ", 2},
  };
  for (const Case& c : cases) {
    TextArea ta;
    ta.SetWidth(40);
    ta.SetValue(c.start);
    for (const std::string& k : c.keys) ta.HandleEvent(Key(k));
    EXPECT_EQ(ta.Value(), c.want) << c.name;
    EXPECT_EQ(ta.CursorByte(), c.cursor_byte) << c.name;
  }
}

TEST(TextAreaTest, ControlBytesNeverReachTheBuffer) {
  TextArea ta;
  InputEvent paste;
  paste.kind = InputEvent::Kind::Paste;
  paste.text = "a\x1b[2Jb\r\nc\rd\te\xff";
  ta.HandleEvent(paste);
  EXPECT_EQ(ta.Value().find('\x1b'), std::string::npos);
  EXPECT_EQ(ta.Value().find('\r'), std::string::npos);
  // ESC turns into the two visible characters "^[", CR LF and the lone CR give one line break
  // each, the tab becomes four spaces, and the invalid byte becomes U+FFFD.
  EXPECT_EQ(ta.Value(), "a^[[2Jb\nc\nd    e\uFFFD");
}

TEST(TextAreaTest, WrapsWideTextAndMovesByVisualRow) {
  TextArea ta;
  ta.SetWidth(6);
  ta.SetHeight(10);
  ta.SetValue("中文中文中文");  // 12 cells: two rows of three characters
  EXPECT_EQ(ta.VisualRows(), 3);  // the full last row leaves a row for the cursor
  ta.MoveLineStart();
  // The line start is the start of the logical line, so the cursor is on the first visual row and
  // one move down lands on the second.
  ta.MoveDown();
  EXPECT_EQ(ta.CursorByte(), 9u);  // first character of the second row
  ta.MoveRight();
  ta.MoveUp();
  // Moving right went from byte 9 to 12, which is cell 2 of the second row; cell 2 of the first
  // row is byte 3.
  EXPECT_EQ(ta.CursorByte(), 3u);
  ta.Focus(false);
  std::string view = ta.View();
  EXPECT_EQ(view, "中文中\n文中文\n      ");
  // The step past each line feed also ends the loop: after the last row nl equals the size, so
  // start becomes larger than it.
  for (size_t start = 0, nl; start <= view.size(); start = nl + 1) {
    nl = view.find('\n', start);
    if (nl == std::string::npos) nl = view.size();
    EXPECT_EQ(StringWidth(view.substr(start, nl - start)), 6);
  }
}

TEST(TextAreaTest, ViewFollowsTheCursorAndShowsPlaceholder) {
  TextArea ta;
  ta.SetWidth(10);
  ta.SetHeight(2);
  ta.SetPrompt("> ");
  ta.SetPlaceholder("ask anything at all");
  // The prompt takes two of the ten cells, so eight cells of the placeholder remain.
  EXPECT_EQ(ta.View(), "> ask anyt");
  ta.SetValue("1\n2\n3\n4");
  ta.Focus(false);
  // The cursor is on the fourth line and two rows fit, so the view has scrolled to the last two.
  EXPECT_EQ(ta.View(), "> 3       \n> 4       ");
  ta.MoveUp();
  ta.MoveUp();
  ta.MoveUp();
  EXPECT_EQ(ta.View(), "> 1       \n> 2       ");
  ta.Focus(true);
  ta.MoveLineStart();
  EXPECT_NE(ta.View().find("\x1b[7m1\x1b[0m"), std::string::npos);
}

// The view is kept between frames: after every kind of change it is the view of an area that
// never drew before and went through the same changes.
TEST(TextAreaTest, KeptViewFollowsEveryChange) {
  using Change = void (*)(TextArea&);
  // The steps build on one another, so their order matters: "kill to end" works on the line that
  // the earlier steps left behind.
  struct Step {
    const char* name;
    Change change;
  } steps[] = {
      {"typed text", [](TextArea& t) { t.InsertText("合同第一条"); }},
      {"cursor left", [](TextArea& t) { t.MoveLeft(); }},
      {"new line", [](TextArea& t) { t.InsertNewline(); }},
      {"cursor up", [](TextArea& t) { t.MoveUp(); }},
      {"line end", [](TextArea& t) { t.MoveLineEnd(); }},
      {"backspace", [](TextArea& t) { t.DeleteBackward(); }},
      {"kill to end", [](TextArea& t) { t.MoveLineStart(); t.DeleteToLineEnd(); }},
      {"narrower", [](TextArea& t) { t.SetWidth(7); }},
      {"taller", [](TextArea& t) { t.SetHeight(4); }},
      {"prompt", [](TextArea& t) { t.SetPrompt("› "); }},
      {"cursor colour", [](TextArea& t) { t.SetCursorColor("#2563eb"); }},
      {"styles", [](TextArea& t) {
         TextAreaStyles st;
         st.text = Style().Foreground("245");
         t.SetStyles(st, st);
       }},
      {"blurred", [](TextArea& t) { t.Focus(false); }},
      {"value set", [](TextArea& t) { t.SetValue("第二条\n第三条"); }},
      {"emptied", [](TextArea& t) { t.Reset(); }},
      {"placeholder", [](TextArea& t) { t.SetPlaceholder("ask"); }},
  };
  auto start = [](TextArea& t) {
    t.SetWidth(12);
    // Six rows, and later four, hold the whole text at each step, so neither area scrolls. A
    // scroll offset depends on earlier draws, and a fresh area has none.
    t.SetHeight(6);
  };
  TextArea kept;
  start(kept);
  std::vector<Change> done;
  for (const Step& step : steps) {
    (void)kept.View();
    // The view drawn just before this change is the stored one, so an input that View fails to
    // compare would bring back the old rows.
    step.change(kept);
    done.push_back(step.change);
    // Replaying all changes so far on a new area gives the expected rows without any stored view
    // to fall back on.
    TextArea fresh;
    start(fresh);
    for (Change c : done) c(fresh);
    EXPECT_EQ(kept.View(), fresh.View()) << step.name;
  }
}

}  // namespace
}  // namespace vusk::tui
