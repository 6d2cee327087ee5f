/*
 * Pins how Sprintf fills Go-style verbs from C++ arguments, what it prints when verbs and
 * arguments disagree, and which verb letters Placeholders reports.
 */
#include "internal/i18n/format.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/error.h"

namespace vusk::i18n {
namespace {

TEST(I18nFormatTest, FillsGoVerbs) {
  EXPECT_EQ(Sprintf("%s retrying (%d/%d)…", "⠋", 2, 11), "⠋ retrying (2/11)…");
  // %q adds the outer quotes and escapes the inner ones and the newline.
  EXPECT_EQ(Sprintf("session renamed to %q", "a \"b\"\n"), "session renamed to \"a \\\"b\\\"\\n\"");
  EXPECT_EQ(Sprintf("%v %v %v", true, false, 1e-05), "true false 1e-05");
  EXPECT_EQ(Sprintf("%v|%s", 2.5, std::string("x")), "2.5|x");
  EXPECT_EQ(Sprintf("%d%% of %d", uint64_t{50}, int64_t{-3}), "50% of -3");
  EXPECT_EQ(Sprintf("failed: %v", Error::New("boom")), "failed: boom");
}

TEST(I18nFormatTest, MismatchedArgumentsAreVisible) {
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%d", "text"), "%!d(text)");
  // Unlike Go's fmt, which appends an EXTRA note, a surplus argument leaves no trace.
  EXPECT_EQ(Sprintf("plain", "extra"), "plain");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %");
}

TEST(I18nFormatTest, ListsPlaceholders) {
  EXPECT_EQ(Placeholders("%s thinking… (%ds · Esc cancels)"), "sd");
  // The escaped %% contributes no letter.
  EXPECT_EQ(Placeholders("100%% done, %q left"), "q");
  EXPECT_EQ(Placeholders("none"), "");
}

}  // namespace
}  // namespace vusk::i18n
