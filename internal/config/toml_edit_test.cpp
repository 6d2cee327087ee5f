/*
 * Checks the text editing functions and the path editor by comparing whole output strings, so a
 * lost blank line or comment fails as surely as a wrong value. The first tests cover how single
 * lines are recognised and how multi-line values are tracked, on which the later replace, remove
 * and merge tests rest. The last test runs the path editor through open, queued changes and the
 * final text.
 */
#include "internal/config/toml_edit.h"

#include "internal/config/toml_path_edit.h"

#include <gtest/gtest.h>

namespace vusk::config {
namespace {

// A header may be indented, padded inside its brackets and followed by a comment; a blank name is
// refused in both kinds. The quoted part of a name keeps its quotes, since names compare as
// written.
TEST(TomlEdit, HeaderLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    bool array;
  } cases[] = {
      {"[agent]\n", true, "agent", false},
      {"  [agent]   # the agent\n", true, "agent", false},
      {"[[plugins]]", true, "plugins", true},
      {"[ lsp.servers.\"my server\" ]", true, "lsp.servers.\"my server\"", false},
      {"[\"a#b\"]", false, "", false},  // the comment cut leaves no closing bracket
      {"[]", false, "", false},
      {"[[ ]]", false, "", false},
      {"# [agent]", false, "", false},
      {"", false, "", false},
      {"key = [1]", false, "", false},
  };
  for (const Case& c : cases) {
    tomlHeader h;
    ASSERT_EQ(tomlEditSectionHeader(c.line, &h), c.ok) << c.line;
    // The header's content is checked only when the line was accepted.
    if (!c.ok) continue;
    EXPECT_EQ(h.name, c.name) << c.line;
    EXPECT_EQ(h.array, c.array) << c.line;
  }
}

// A key needs an equals sign with a name before it; spaces around the sign are optional, and a
// dotted name is refused.
TEST(TomlEdit, TopLevelKeys) {
  struct Case {
    const char* line;
    bool ok;
    const char* key;
  } cases[] = {
      {"default_model = \"x\"\n", true, "default_model"},
      {"  language=\"zh\"  # c", true, "language"},
      {"a.b = 1", false, ""},
      {"# a = 1", false, ""},
      {"= 1", false, ""},
      {"no assignment", false, ""},
  };
  for (const Case& c : cases) {
    std::string key;
    ASSERT_EQ(tomlTopLevelKey(c.line, &key), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(key, c.key) << c.line;
    }
  }
  EXPECT_TRUE(tomlBodyHasTopLevelKey("a = 1\n[t]\nb = 2\n", "a"));
  // Here b is assigned, but below the header, so it belongs to the table t.
  EXPECT_FALSE(tomlBodyHasTopLevelKey("a = 1\n[t]\nb = 2\n", "b"));
  EXPECT_TRUE(tomlBodyHasSection("a = 1\n[[plugins]]\n", "plugins"));
  // Names must match whole: "plugin" is only the start of "plugins".
  EXPECT_FALSE(tomlBodyHasSection("a = 1\n[[plugins]]\n", "plugin"));
}

TEST(TomlEdit, LinesInsideMultilineValuesAreNeverHeaders) {
  const std::string text =
      "[agent]\n"
      "system_prompt = \"\"\"\n"
      "[注意]\n"
      "a = 1 \\\"\"\"\n"
      "[[plugins]]\n"
      "\"\"\"\n"
      "lit = '''\n[x]\n'''\n"
      "allow = [\n"
      "  [\"nested\"],\n"
      "[y]\n"
      "]\n"
      "[sandbox]\n";
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  ASSERT_EQ(spans.size(), 14u);
  // The line that closes a value still counts as a continuation, because it began inside the
  // value.
  const bool want[] = {false, false, true, true, true, true, false, true, true,
                       false, true, true, true, false};
  std::string joined;
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].continuation, want[i]) << i << ": " << spans[i].text;
    EXPECT_EQ(text.substr(spans[i].start, spans[i].end - spans[i].start), spans[i].text);
    joined += spans[i].text;
  }
  // The spans joined give back the text, so they leave no gap and drop no byte.
  EXPECT_EQ(joined, text);
  EXPECT_FALSE(tomlBodyHasSection(text, "plugins"));
  EXPECT_FALSE(tomlBodyHasSection(text, "注意"));
  EXPECT_TRUE(tomlBodyHasSection(text, "sandbox"));
  // Replacing [agent] takes the whole prompt with it.
  EXPECT_EQ(replaceTOMLSection(text, "agent", "[agent]\ntemperature = 0.5\n\n"),
            "[agent]\ntemperature = 0.5\n\n[sandbox]\n");
  // Outside a value, quotes open no multi-line string (such a line is not TOML anyway).
  EXPECT_TRUE(tomlBodyHasSection("stray \"\"\" text\n[ui]\n", "ui"));
  EXPECT_TRUE(tomlLineSpans("").empty());
  // A last line without a line feed is still a line, and none is added to it.
  EXPECT_EQ(tomlLineSpans("a = 1").back().text, "a = 1");
}

TEST(TomlEdit, TopLevelFields) {
  // The whole line is replaced, so its trailing comment goes too, while the a under [ui] is left
  // alone.
  EXPECT_EQ(replaceTOMLTopLevelField("# c\na = 1  # old\n\n# ui\n[ui]\na = 2\n", "a", "a = 3\n"),
            "# c\na = 3\n\n# ui\n[ui]\na = 2\n");
  // The new line lands directly above the header, below the blank line that was there.
  EXPECT_EQ(replaceTOMLTopLevelField("x = 1\n\n[ui]\n", "lang", "lang = \"zh\"\n"),
            "x = 1\n\nlang = \"zh\"\n[ui]\n");
  // The text has no final line feed, so one is put in before the new line.
  EXPECT_EQ(replaceTOMLTopLevelField("x = 1", "lang", "lang = \"zh\"\n"), "x = 1\nlang = \"zh\"\n");
  // An assignment inside a table does not count as the top-level one, so the field is inserted
  // instead of replaced.
  EXPECT_EQ(replaceTOMLTopLevelField("[ui]\nlang = 1\n", "lang", "lang = 2\n"),
            "lang = 2\n[ui]\nlang = 1\n");
  EXPECT_EQ(replaceTOMLTopLevelField("m = \"\"\"\nx\n\"\"\"\nk = 1\n", "m", "m = \"y\"\n"),
            "m = \"y\"\nk = 1\n");
  EXPECT_EQ(removeTOMLTopLevelField("a = 1\nb = 2\n", "a"), "b = 2\n");
  // Spaces around a field line are stripped and the comment line among the fields is skipped.
  EXPECT_EQ(mergeTOMLTopLevelFields("a = 1\n[t]\n", "  a = 2  \n# c\nb = 3\n"),
            "a = 2\nb = 3\n[t]\n");
}

TEST(TomlEdit, Sections) {
  // The run covers both neighbouring blocks and [plugins.x]; [permissions] ends it, so the block
  // named "late" survives each edit below.
  const std::string plugins =
      "top = 1\n\n"
      "[[plugins]]\nname = \"a\"\n\n"
      "[[plugins]]\nname = \"b\"\n\n"
      "[plugins.x]\nk = 1\n\n"
      "[permissions]\nmode = \"ask\"\n\n"
      "[[plugins]]\nname = \"late\"\n";
  // The blank lines that end the new section are cut to a single line feed here.
  EXPECT_EQ(replaceTOMLSection(plugins, "plugins", "[[plugins]]\nname = \"new\"\n\n\n"),
            "top = 1\n\n[[plugins]]\nname = \"new\"\n[permissions]\nmode = \"ask\"\n\n"
            "[[plugins]]\nname = \"late\"\n");
  // Removing the run also takes the blank line in front of it.
  EXPECT_EQ(removeTOMLSection(plugins, "plugins"),
            "top = 1\n[permissions]\nmode = \"ask\"\n\n[[plugins]]\nname = \"late\"\n");
  EXPECT_EQ(removeTOMLSection("[a]\nk = 1\n", "a"), "");
  EXPECT_EQ(removeTOMLSection("[a]\nk = 1\n", "b"), "[a]\nk = 1\n");

  // A table's span stops at the next header, so its sub-tables stay.
  const std::string network = "[network]  # proxy\nproxy_mode = \"env\"\n\n[network.proxy]\nport = 1\n";
  EXPECT_EQ(replaceTOMLSection(network, "network", "[network]\nproxy_mode = \"off\"\n\n"),
            "[network]\nproxy_mode = \"off\"\n\n[network.proxy]\nport = 1\n");
  // The two removals differ on the same text: this one leaves [network.proxy], the next one takes
  // it along.
  EXPECT_EQ(removeTOMLTable(network, "network"), "[network.proxy]\nport = 1\n");
  EXPECT_EQ(removeTOMLSection(network, "network"), "");

  // Blank lines at the end of the text shrink to one before the appended table, and an empty text
  // gets none.
  EXPECT_EQ(replaceTOMLSection("a = 1\n\n\n", "ui", "[ui]\nx = 1\n"), "a = 1\n\n[ui]\nx = 1\n");
  EXPECT_EQ(replaceTOMLSection("", "ui", "[ui]\nx = 1\n"), "[ui]\nx = 1\n");
}

TEST(TomlEdit, MergeDelta) {
  const std::string file =
      "# Project\n"
      "default_model = \"a\"\n"
      "\n"
      "[agent]   # tuned\n"
      "temperature = 0.1\n"
      "\n"
      "[sandbox]\n"
      "bash = \"off\"\n"
      "\n"
      "[[plugins]]\nname = \"old\"\n";
  const std::string delta =
      "default_model = \"b\"\n"
      "language = \"zh\"\n"
      "[agent]\ntemperature = 0.2\nsystem_prompt = \"\"\"\n[not a header]\n\"\"\"\n\n"
      "[[plugins]]\nname = \"p1\"\n\n"
      "[[plugins]]\nname = \"p2\"\n\n"
      "[ui]\nshow_reasoning = true\n\n";
  // The [agent] comment "# tuned" goes because the table is replaced whole, and the bracketed line
  // in the new prompt does not split it. Two plugin blocks replace the single old one as one run,
  // language goes above the first header, and [ui] is appended.
  EXPECT_EQ(mergeTOMLDelta(file, delta),
            "# Project\n"
            "default_model = \"b\"\n"
            "\n"
            "language = \"zh\"\n"
            "[agent]\ntemperature = 0.2\nsystem_prompt = \"\"\"\n[not a header]\n\"\"\"\n\n"
            "[sandbox]\n"
            "bash = \"off\"\n"
            "\n"
            "[[plugins]]\nname = \"p1\"\n\n[[plugins]]\nname = \"p2\"\n"
            "\n[ui]\nshow_reasoning = true\n\n");
  EXPECT_EQ(mergeTOMLDelta(file, ""), file);
}


// Removals next to each other share the blank lines between their tables: they merge instead of
// failing as overlapping changes.
TEST(TomlPathEdit, RemovingNeighbouringTablesAmongBlankLines) {
  const std::string text =
      "top = 1\n\n[[p]]\nname = \"a\"\n\n[[p]]\nname = \"b\"\n\n\n# mine\n[[p]]\nname = \"c\"\n\n";
  struct Case {
    const char* name;
    std::vector<size_t> drop;
    const char* want;
  } cases[] = {
      // The comment is the user's: it stays where it was.
      {"the last", {2}, "top = 1\n\n[[p]]\nname = \"a\"\n\n[[p]]\nname = \"b\"\n\n\n# mine\n"},
      {"the last two", {1, 2}, "top = 1\n\n[[p]]\nname = \"a\"\n\n# mine\n"},
      {"all", {0, 1, 2}, "top = 1\n\n# mine\n"},
      {"the middle", {1}, "top = 1\n\n[[p]]\nname = \"a\"\n\n# mine\n[[p]]\nname = \"c\"\n\n"},
      {"the first two", {0, 1}, "top = 1\n\n# mine\n[[p]]\nname = \"c\"\n\n"},
  };
  // Each case opens its own editor, since changes pile up in one.
  for (const Case& c : cases) {
    auto editor = TomlTextEditor::Open(text);
    ASSERT_TRUE(editor.ok()) << editor.error().Text();
    // Indexes name the blocks of the opened text; dropping 1 does not turn 2 into 1.
    for (size_t index : c.drop) ASSERT_TRUE(editor->RemoveElement({"p"}, index).ok()) << c.name;
    auto out = editor->Text();
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.name;
  }
  // An element added after a comment that ends the file, with the last one dropped.
  auto editor = TomlTextEditor::Open("[[p]]\nname = \"a\"\n\n[[p]]\nname = \"b\"\n\n# the end\n");
  ASSERT_TRUE(editor.ok());
  ASSERT_TRUE(editor->RemoveElement({"p"}, 1).ok());
  ASSERT_TRUE(editor->AppendElement({"p"}, "[[p]]\nname = \"n\"\n").ok());
  auto out = editor->Text();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // The new element was placed after the dropped block, so it moves to where the removal ends,
  // just above the comment. One blank line is the old one after "a", the other comes with the new
  // block.
  EXPECT_EQ(*out, "[[p]]\nname = \"a\"\n\n\n[[p]]\nname = \"n\"\n# the end\n");
}

}  // namespace
}  // namespace vusk::config
