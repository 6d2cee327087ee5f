/*
 * Checks the URI conversions in both directions and the columns and error texts of locate. The
 * tables run each input through the real functions, and every locate case that succeeds is asked
 * for in both encodings, so a mix-up of bytes and UTF-16 units shows as a wrong column.
 */
#include "internal/lsp/position.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vusk::lsp {
namespace {

TEST(URIs, PathsRoundTrip) {
  struct Case {
    std::string path;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {"/src/main.cpp", "file:///src/main.cpp"},
      {"/my docs/a b.go", "file:///my%20docs/a%20b.go"},
      {"/案件/起诉状.cpp", "file:///%E6%A1%88%E4%BB%B6/%E8%B5%B7%E8%AF%89%E7%8A%B6.cpp"},
      {"/a/100%/x?#", "file:///a/100%25/x%3F%23"},
      {"/keep/-_.~$&+,:;=@", "file:///keep/-_.~$&+,:;=@"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathToURI(c.path), c.uri);
    EXPECT_EQ(uriToPath(c.uri), c.path);
  }
  // The host is dropped, so this conversion cannot be reversed and stays out of the table.
  EXPECT_EQ(uriToPath("file://host/x/y"), "/x/y");
  EXPECT_EQ(uriToPath("file:///a%zzb"), "file:///a%zzb");  // not a URI: unchanged
  EXPECT_EQ(uriToPath("/plain/path"), "/plain/path");
}

TEST(Locate, ColumnsInBothEncodings) {
  struct Case {
    std::string name;
    std::string content;
    int64_t line;
    std::string symbol;
    int64_t utf16;
    int64_t utf8;
  };
  // In the Chinese case 3 + 4 + 8 characters precede the symbol, giving 15 units, while the four
  // ideographs take three bytes each, giving 3 + 12 + 8 = 23. The emoji is two units but four
  // bytes; the space after it makes 3 and 5.
  const std::vector<Case> cases = {
      {"ascii", "int x;\nint foo = 1;\n", 2, "foo", 4, 4},
      {"a with diaeresis", "x\nabcdä sym\n", 2, "sym", 6, 7},
      {"emoji", "😀 sym", 1, "sym", 3, 5},
      {"chinese comment", "/* 中文注释 */ int helper;", 1, "helper", 15, 23},
      {"carriage return", "a\r\nfoo\r\n", 2, "foo", 0, 0},
      {"first occurrence", "ab ab", 1, "ab", 0, 0},
      {"invalid byte counts one", "\xff sym", 1, "sym", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p16 = locate(c.content, c.line, c.symbol, "utf-16");
    ASSERT_TRUE(p16.ok()) << p16.error().Text();
    EXPECT_EQ(p16->line, c.line - 1);
    EXPECT_EQ(p16->character, c.utf16);
    auto p8 = locate(c.content, c.line, c.symbol, "utf-8");
    ASSERT_TRUE(p8.ok());
    EXPECT_EQ(p8->character, c.utf8);
  }
}

TEST(Locate, Refusals) {
  struct Case {
    std::string content;
    int64_t line;
    std::string symbol;
    std::string want;
  };
  // Two line feeds make three lines, the last one empty. The carriage return case fails because
  // locate strips it from the line end before searching.
  const std::vector<Case> cases = {
      {"a\nb\n", 0, "a", "line 0 out of range (file has 3 lines)"},
      {"a\nb\n", 4, "a", "line 4 out of range (file has 3 lines)"},
      {"a\nb", 2, "a", "symbol \"a\" not found on line 2"},
      {"a\r\n", 1, "\r", "symbol \"\\r\" not found on line 1"},
  };
  for (const Case& c : cases) {
    auto p = locate(c.content, c.line, c.symbol, "utf-16");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.want);
  }
  // The empty last line after a final line feed exists.
  EXPECT_FALSE(locate("a\n", 2, "x", "utf-16").error().Text().find("out of range") == 0);
}

}  // namespace
}  // namespace vusk::lsp
