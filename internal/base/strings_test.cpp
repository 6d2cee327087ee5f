#include <gtest/gtest.h>

#include <string>

#include "internal/base/strings.h"

namespace vusk {
namespace {

// Trimming reads only the ends of a text; these ends hold what a rune-by-rune reading of the
// whole text would see differently from a byte-by-byte one.
TEST(TrimSpace, KeepsWhatAWholeReadingKeeps) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xe3\x80\x80 \xe3\x80\x80", ""},                     // ideographic spaces only
      {"  合同 ", "合同"},
      {"合同\xe3\x80\x80\n", "合同"},                        // a Chinese space before the line feed
      {"\xe3\x80\x80合同\xe3\x80\x80", "合同"},
      {"a\xe3\x80\x80 \xe3\x80\x80", "a"},                   // spaces after an ASCII letter
      {"a \xe5\x90", "a \xe5\x90"},                          // a cut-off rune is not space
      {"\xff", "\xff"},
      {" \xe5\x90 \xe3\x80\x80", "\xe5\x90"},
      {"x\xc2\xa0", "x"},                                    // no-break space
      {"\xc2\xa0\xc2\xa0", ""},
      {"\xe3\x80\x80x\xe3\x80\x80y\xe3\x80\x80", "x\xe3\x80\x80y"},
      {"\xe5\x90\xe3\x80\x80", "\xe5\x90"},                 // a space right after a cut-off rune
      {"合\x80\xe3\x80\x80", "合\x80"},                       // after a stray continuation byte
      {"合\xe3\x80", "合\xe3\x80"},                           // a cut-off space is not space
      {"x\x80\x80\x80\x80", "x\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// Chinese text is copied as it stands, capitals of every script fold, and bytes that are not
// UTF-8 become U+FFFD one by one, also where a Chinese character is cut off.
TEST(ToLower, FoldsCapitalsAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"NDA 合同", "nda 合同"},
      {"\xe3\x80\x80「ÄRZTE」\xe3\x81\x82", "\xe3\x80\x80「ärzte」\xe3\x81\x82"},  // ideographic space, kana
      {"ΣΑ ＡＢ Ⅻ", "σα ａｂ ⅻ"},                                                     // Greek, full width, numerals
      {"\xe5\x90", "\xef\xbf\xbd\xef\xbf\xbd"},                                      // a cut-off character
      {"\xe5\x90" "A", "\xef\xbf\xbd\xef\xbf\xbd" "a"},
      {"\xe9\xbf\xbf\xea\x99\x80", "\xe9\xbf\xbf\xea\x99\x81"},                  // U+9FFF kept, U+A640 folds
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vusk
