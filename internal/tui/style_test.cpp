/*
 * Pins the exact strings that Style::Render and ForegroundSGR return, escape bytes and trailing
 * blanks included. Each case builds a Style through chained setters and compares the whole
 * rendered text, so a change in padding, wrapping, borders or SGR order shows up at once.
 */
#include "internal/tui/style.h"

#include <gtest/gtest.h>

namespace vusk::tui {
namespace {

TEST(StyleTest, RendersBordersPaddingAndWidth) {
  struct Case {
    const char* name;
    Style style;
    const char* text;
    const char* want;
  } cases[] = {
      {"plain", Style(), "ab\ncde", "ab \ncde"},
      {"top and bottom with padding",
       Style().BorderSides(true, false, true, false).PaddingLeft(1), "hi", "───\n hi\n───"},
      {"full box", Style().BorderSides(true, true, true, true), "中文", "┌────┐\n│中文│\n└────┘"},
      {"top only at a width", Style().BorderSides(true, false, false, false).Width(4), "a",
       "────\na   "},
      {"width wraps", Style().Width(5), "aaa bbb", "aaa  \nbbb  "},
      {"bold foreground 256", Style().Foreground("173").Bold(), "x", "\x1b[1;38;5;173mx\x1b[0m"},
      {"border colour hex", Style().BorderSides(false, false, true, false).BorderForeground("#d97757"),
       "ab", "ab\n\x1b[38;2;217;119;87m──\x1b[0m"},
      {"unreadable colour is none", Style().Foreground("nope"), "x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.style.Render(c.text), c.want) << c.name;
}

TEST(StyleTest, ForegroundSGRReadsBothForms) {
  EXPECT_EQ(ForegroundSGR("#ffffff"), "\x1b[38;2;255;255;255m");
  EXPECT_EQ(ForegroundSGR("42"), "\x1b[38;5;42m");
  // Each rejected form gives an empty string, not a partial escape: "256" is one past the last
  // palette index, and "#fff" has three digits where six are read.
  for (const char* bad : {"", "#fff", "256", "-1", "12a", "#gggggg"}) EXPECT_EQ(ForegroundSGR(bad), "") << bad;
}

}  // namespace
}  // namespace vusk::tui
