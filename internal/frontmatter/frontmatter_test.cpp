/*
 * Feeds whole texts through Split and compares the full map and body, so a stray key fails a case
 * as much as a missing one. The trimming and lower-casing that Split relies on for markers and
 * keys are then checked alone.
 */
#include "internal/frontmatter/frontmatter.h"

#include <gtest/gtest.h>

#include "internal/frontmatter/text.h"

namespace vusk::frontmatter {
namespace {

using Meta = std::map<std::string, std::string>;

TEST(FrontmatterSplitTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    Meta want_meta;
    std::string want_body;
  };
  // In the folded case the parts are "one", "two", "" and "three": a blank joins the first two,
  // the empty part adds a line end, and "three" follows it without a blank, giving "one
  // two\nthree". An unclosed block returns everything as body, opening marker included, but still
  // with its CRLFs changed to LF. An empty value takes nothing from the lines after it unless they
  // start with "-", so "k: v" is still read as a key.
  const Case cases[] = {
      {"no block", "# Title\r\nbody\r\n", {}, "# Title\nbody\n"},
      {"empty text", "", {}, ""},
      {"never closed", "---\r\nname: x\r\nbody", {}, "---\nname: x\nbody"},
      {"byte order mark before the marker", "\xEF\xBB\xBF---\nname: x\n---\nbody", {},
       "\xEF\xBB\xBF---\nname: x\n---\nbody"},
      {"markers with spaces", "---   \nname: x\n  ---\nbody", {{"name", "x"}}, "body"},
      {"empty block", "---\n---\nline three\nfour\n", {}, "line three\nfour\n"},
      {"closing marker is the last line", "---\nname: x\n---", {{"name", "x"}}, ""},
      {"crlf body", "---\r\nname: x\r\n---\r\na\r\nb\r\n", {{"name", "x"}}, "a\nb\n"},
      {"body of blank lines, no last line end", "---\nk: v\n---\n\na\n\n---\nb", {{"k", "v"}},
       "\na\n\n---\nb"},
      {"keys lower-cased, last wins, values keep case and comments",
       "---\nName: First\nNAME: Second # note\nTitle: 起诉状\n---\n",
       {{"name", "Second # note"}, {"title", "起诉状"}}, ""},
      {"quotes and colons",
       "---\na: \"quoted\"\nb: 'single'\nc: \"'mixed'\"\nurl: http://x:80/y\n---\n",
       {{"a", "quoted"}, {"b", "single"}, {"c", "mixed"}, {"url", "http://x:80/y"}}, ""},
      {"list", "---\ntools:\n- a\n  - 'b'\nnext: 1\n---\n", {{"tools", "a, b"}, {"next", "1"}}, ""},
      {"literal block", "---\ntext: |\n  one\n  two\n---\n", {{"text", "one\ntwo"}}, ""},
      {"folded block with blank line", "---\ntext: >-\n  one\n  two\n\n  three\nafter: x\n---\n",
       {{"text", "one two\nthree"}, {"after", "x"}}, ""},
      {"block scalar of empty lines", "---\ntext: |+\n\n   \nk: v\n---\n", {{"k", "v"}}, ""},
      {"empty value without list", "---\nempty:\nk: v\n---\n", {{"k", "v"}}, ""},
      {"line without colon ignored", "---\n# a comment\nk: v\n---\n", {{"k", "v"}}, ""},
      {"indented key is its own key", "---\nouter:\n  inner: 1\n---\n", {{"inner", "1"}}, ""},
      {"unicode space trimmed", "---\nk:\u3000值\u3000\n---\n", {{"k", "值"}}, ""},
  };
  for (const auto& c : cases) {
    // Names the failing row, as all rows share the two checks below.
    SCOPED_TRACE(c.name);
    Document doc = Split(c.text);
    EXPECT_EQ(doc.meta, c.want_meta);
    EXPECT_EQ(doc.body, c.want_body);
  }
}

TEST(FrontmatterTextTest, TrimAndLower) {
  EXPECT_EQ(TrimSpace(" \t\u00a0x y\u3000\n"), "x y");
  EXPECT_EQ(TrimSpace("\u2003\u2003"), "");
  // The byte-order mark does not count as white space, so a first line that starts with one is no
  // marker to Split; NormalizeText is what removes it.
  EXPECT_EQ(TrimSpace("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(ToLower("ReadMe ÉCOLE 案卷"), "readme école 案卷");
  // A byte that is not valid UTF-8 comes back as U+FFFD, not unchanged.
  EXPECT_EQ(ToLower("a\xFF"), "a\uFFFD");
}

}  // namespace
}  // namespace vusk::frontmatter
