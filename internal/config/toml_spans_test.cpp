/*
 * Checks the scan through its public result: one table of texts compares paths, value bytes and
 * error messages, and a second test checks where sections begin and end. Entries flattens a scan
 * into one string, so an expected value shows order and nesting at once.
 */
#include "internal/config/toml_spans.h"

#include <gtest/gtest.h>

namespace vusk::config {
namespace {

// Every entry as "path=value text", in order; the scan's error in angle brackets.
std::string Entries(std::string_view text) {
  Result<TomlSpans> spans = scanTOMLSpans(text);
  if (!spans.ok()) return "<" + spans.error().Text() + ">";
  std::string out;
  for (const TomlSpanEntry& e : spans->entries) {
    if (!out.empty()) out += " ";
    // Cuts the value out of the original text by its offsets, so a wrong offset shows up as wrong
    // text.
    out += tomlPathText(e.path) + "=" + std::string(text.substr(e.value_start, e.value_end - e.value_start));
  }
  return out;
}

TEST(TomlSpans, PathsAndValuesOfEveryForm) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"escaped quote and comment", "a = \"x\\\"y\" # c\n", "a=\"x\\\"y\""},
      {"arrays of tables and their sub-tables",
       "[[p]]\nname = 1\n[p.sub]\nk = 2\n[[p]]\nname = 2\n", "p[0].name=1 p[0].sub.k=2 p[1].name=2"},
      {"brackets in comments and strings of an array", "x = [ 1, # ] not the end\n \"]\" ]\nnext = 1\n",
       "x=[ 1, # ] not the end\n \"]\" ] next=1"},
      {"quoted and escaped keys", "'quoted key'.\"b\\u00e9\" = 1\n", "quoted key.bé=1"},
      {"dotted keys in a spaced header", "[ a . \"b c\" ]\nd.e = true\n", "a.b c.d.e=true"},
      {"inline tables nest", "t = { a = 1, b = { c = \"}\" } }\n", "t={ a = 1, b = { c = \"}\" } } t.a=1 t.b={ c = \"}\" } t.b.c=\"}\""},
      {"date and time apart", "d = 1979-05-27 07:32:00Z\n", "d=1979-05-27 07:32:00Z"},
      {"multi-line strings with quotes at the end", "s = \"\"\"a\n[b]\n\"\"\"\"\"\nt = '''x'''\n",
       "s=\"\"\"a\n[b]\n\"\"\"\"\" t='''x'''"},
      {"line ends and a mark", "\xEF\xBB\xBF[a]\r\nb = 1\r\n", "a.b=1"},
      {"line feed inside an inline table", "t = { a = 1,\n b = 2 }\n", "<line 1: missing key>"},
      {"unterminated multi-line string", "s = \"\"\"never closed\n", "<line 2: unterminated multi-line string>"},
      {"two values on a line", "k = 1 2\n", "<line 1: text after a value>"},
      {"header without its bracket", "[a\n", "<line 1: unclosed table header>"},
      {"key without a value", "k =\n", "<line 1: missing value>"},
      {"bad escape in a key", "\"\\q\" = 1\n", "<line 1: unknown escape in a quoted key>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Entries(c.text), c.want) << c.name;
}

TEST(TomlSpans, SectionsEndWhereTheNextHeaderStarts) {
  const std::string text = "\xEF\xBB\xBFtop = 1\n\n[a]\nx = 1\n# about b\n[b]\n";
  Result<TomlSpans> spans = scanTOMLSpans(text);
  ASSERT_TRUE(spans.ok()) << spans.error().Text();
  EXPECT_EQ(spans->body_start, 3u);
  ASSERT_EQ(spans->sections.size(), 3u);
  // Offsets count the mark's three bytes, while substr takes a length: content_end is 11, so 11 -
  // 3 gives the 8 bytes of "top = 1\n".
  EXPECT_EQ(text.substr(spans->sections[0].header_start, spans->sections[0].content_end - 3), "top = 1\n");
  EXPECT_EQ(text.substr(spans->sections[1].header_start,
                        spans->sections[1].content_end - spans->sections[1].header_start),
            "[a]\nx = 1\n");
  // The "# about b" line lies between content_end and end of section a, so it is in neither
  // substring.
  EXPECT_EQ(text.substr(spans->sections[1].end), "[b]\n");
  // A header without entries has its content end right after its own line.
  EXPECT_EQ(spans->sections[2].content_end, text.size());
}

}  // namespace
}  // namespace vusk::config
