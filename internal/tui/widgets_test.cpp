// The viewport, the spinner and the inline renderer.
#include <gtest/gtest.h>

#include "internal/tui/inline.h"
#include "internal/tui/spinner.h"
#include "internal/tui/viewport.h"

namespace vusk::tui {
namespace {

TEST(ViewportTest, ScrollsAndFollowsTheBottom) {
  Viewport v;
  v.SetSize(4, 2);
  v.SetContent("a\nb\nc");
  EXPECT_EQ(v.View(), "b   \nc   ");  // starts at the bottom
  v.SetContent("a\nb\nc\nd");
  EXPECT_EQ(v.View(), "c   \nd   ");  // stays there as content grows
  InputEvent wheel_up;
  wheel_up.kind = InputEvent::Kind::Mouse;
  wheel_up.button = 64;
  EXPECT_TRUE(v.HandleEvent(wheel_up));
  EXPECT_EQ(v.Offset(), 0);
  v.SetContent("a\nb\nc\nd\ne");
  EXPECT_EQ(v.View(), "a   \nb   ");  // scrolled away: new content does not move it
  InputEvent pgdown;
  pgdown.key = "pgdown";
  EXPECT_TRUE(v.HandleEvent(pgdown));
  EXPECT_EQ(v.Offset(), 2);
  v.SetContent("中文中文中文");
  EXPECT_EQ(v.View(), "中文\n    ");
}

TEST(SpinnerTest, TurnsByTheClock) {
  Spinner s({"a", "b", "c"}, std::chrono::milliseconds(100));
  auto t0 = Spinner::Clock::time_point{} + std::chrono::seconds(5);
  s.Start(t0);
  EXPECT_FALSE(s.Tick(t0 + std::chrono::milliseconds(99)));
  EXPECT_TRUE(s.Tick(t0 + std::chrono::milliseconds(100)));
  EXPECT_EQ(s.View(), "b");
  EXPECT_TRUE(s.Tick(t0 + std::chrono::milliseconds(350)));  // skipped frames do not pile up
  EXPECT_EQ(s.View(), "a");
}

TEST(InlineRendererTest, RedrawsInPlaceAndPrintsAbove) {
  InlineRenderer r;
  EXPECT_EQ(r.Frame("one\ntwo", 10), "\x1b[?2026h\r\x1b[Jone\r\ntwo\x1b[?2026l");
  // Back up one row to the top of the two-row area, clear, draw again.
  EXPECT_EQ(r.Frame("x", 10), "\x1b[?2026h\r\x1b[1A\x1b[Jx\x1b[?2026l");
  EXPECT_EQ(r.PrintAbove("done", 10), "\x1b[?2026h\r\x1b[Jdone\x1b[0m\r\nx\x1b[?2026l");
  // Rows are cut one short of the edge so the cursor never sits in the pending-wrap column.
  EXPECT_EQ(r.Frame("abcdef", 4), "\x1b[?2026h\r\x1b[Jabc\x1b[?2026l");
  EXPECT_EQ(r.Clear(), "\r\x1b[J");
}

}  // namespace
}  // namespace vusk::tui
