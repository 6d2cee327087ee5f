#include "internal/config/toml_edit.h"

#include <gtest/gtest.h>

namespace vusk::config {
namespace {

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
    if (!c.ok) continue;
    EXPECT_EQ(h.name, c.name) << c.line;
    EXPECT_EQ(h.array, c.array) << c.line;
  }
}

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
  EXPECT_FALSE(tomlBodyHasTopLevelKey("a = 1\n[t]\nb = 2\n", "b"));
  EXPECT_TRUE(tomlBodyHasSection("a = 1\n[[plugins]]\n", "plugins"));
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
  const bool want[] = {false, false, true, true, true, true, false, true, true,
                       false, true, true, true, false};
  std::string joined;
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].continuation, want[i]) << i << ": " << spans[i].text;
    EXPECT_EQ(text.substr(spans[i].start, spans[i].end - spans[i].start), spans[i].text);
    joined += spans[i].text;
  }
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
  EXPECT_EQ(tomlLineSpans("a = 1").back().text, "a = 1");
}

TEST(TomlEdit, TopLevelFields) {
  EXPECT_EQ(replaceTOMLTopLevelField("# c\na = 1  # old\n\n# ui\n[ui]\na = 2\n", "a", "a = 3\n"),
            "# c\na = 3\n\n# ui\n[ui]\na = 2\n");
  EXPECT_EQ(replaceTOMLTopLevelField("x = 1\n\n[ui]\n", "lang", "lang = \"zh\"\n"),
            "x = 1\n\nlang = \"zh\"\n[ui]\n");
  EXPECT_EQ(replaceTOMLTopLevelField("x = 1", "lang", "lang = \"zh\"\n"), "x = 1\nlang = \"zh\"\n");
  EXPECT_EQ(replaceTOMLTopLevelField("[ui]\nlang = 1\n", "lang", "lang = 2\n"),
            "lang = 2\n[ui]\nlang = 1\n");
  EXPECT_EQ(replaceTOMLTopLevelField("m = \"\"\"\nx\n\"\"\"\nk = 1\n", "m", "m = \"y\"\n"),
            "m = \"y\"\nk = 1\n");
  EXPECT_EQ(removeTOMLTopLevelField("a = 1\nb = 2\n", "a"), "b = 2\n");
  EXPECT_EQ(mergeTOMLTopLevelFields("a = 1\n[t]\n", "  a = 2  \n# c\nb = 3\n"),
            "a = 2\nb = 3\n[t]\n");
}

TEST(TomlEdit, Sections) {
  const std::string plugins =
      "top = 1\n\n"
      "[[plugins]]\nname = \"a\"\n\n"
      "[[plugins]]\nname = \"b\"\n\n"
      "[plugins.x]\nk = 1\n\n"
      "[permissions]\nmode = \"ask\"\n\n"
      "[[plugins]]\nname = \"late\"\n";
  EXPECT_EQ(replaceTOMLSection(plugins, "plugins", "[[plugins]]\nname = \"new\"\n\n\n"),
            "top = 1\n\n[[plugins]]\nname = \"new\"\n[permissions]\nmode = \"ask\"\n\n"
            "[[plugins]]\nname = \"late\"\n");
  EXPECT_EQ(removeTOMLSection(plugins, "plugins"),
            "top = 1\n[permissions]\nmode = \"ask\"\n\n[[plugins]]\nname = \"late\"\n");
  EXPECT_EQ(removeTOMLSection("[a]\nk = 1\n", "a"), "");
  EXPECT_EQ(removeTOMLSection("[a]\nk = 1\n", "b"), "[a]\nk = 1\n");

  // A table's span stops at the next header, so its sub-tables stay.
  const std::string network = "[network]  # proxy\nproxy_mode = \"env\"\n\n[network.proxy]\nport = 1\n";
  EXPECT_EQ(replaceTOMLSection(network, "network", "[network]\nproxy_mode = \"off\"\n\n"),
            "[network]\nproxy_mode = \"off\"\n\n[network.proxy]\nport = 1\n");
  EXPECT_EQ(removeTOMLTable(network, "network"), "[network.proxy]\nport = 1\n");
  EXPECT_EQ(removeTOMLSection(network, "network"), "");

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

}  // namespace
}  // namespace vusk::config

namespace vusk::config {
namespace {

// Values compare as text with blanks and comments removed: enough for these cases.
bool SameText(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    std::string out;
    for (char c : s.substr(0, s.find('#'))) {
      if (c != ' ' && c != '\n') out += c;
    }
    return out;
  };
  return strip(a) == strip(b);
}

const std::vector<std::string>* Managed(std::string_view table) {
  static const std::vector<std::string> kKeys = {"a", "b", "c"};
  return table == "t" || table == "t.sub" || table.rfind("t.map.", 0) == 0 ? &kKeys : nullptr;
}

std::optional<std::string> MergeKeys(std::string_view text, std::string_view replacement) {
  return mergeTOMLTableKeys(
      text, [](const tomlHeader& h) { return h.name == "t" || h.name.rfind("t.", 0) == 0; },
      replacement, Managed, [](std::string_view t) { return t.rfind("t.map.", 0) == 0; },
      SameText);
}

TEST(TomlEditKeys, MergesKeyByKeyKeepingComments) {
  const std::string file =
      "[t]   # mine\n"
      "# about a\n"
      "a = 1   # one\n"
      "b = [\n  2\n]\n"
      "other = \"kept\"\n"
      "\n"
      "[t.map.old]\n"
      "a = 1\n"
      "\n"
      "# next\n"
      "[u]\n";
  struct Case {
    const char* name;
    const char* replacement;
    const char* want;
  } cases[] = {
      {"same values keep their bytes", "[t]\na = 1\nb = [2]\n",
       "[t]   # mine\n# about a\na = 1   # one\nb = [\n  2\n]\nother = \"kept\"\n\n# next\n[u]\n"},
      {"changed, new and removed keys", "[t]\nb = [3]\nc = 4\n",
       "[t]   # mine\n# about a\nb = [3]\nother = \"kept\"\nc = 4\n\n# next\n[u]\n"},
      {"new tables after the family", "[t]\na = 1\nb = [2]\n[t.sub]\nc = 5\n\n",
       "[t]   # mine\n# about a\na = 1   # one\nb = [\n  2\n]\nother = \"kept\"\n\n[t.sub]\nc = 5\n"
       "\n# next\n[u]\n"},
      {"a table back to its defaults", "",
       "[t]   # mine\n# about a\nother = \"kept\"\n\n# next\n[u]\n"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> out = MergeKeys(file, c.replacement);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(TomlEditKeys, RefusesWhatItCannotMergeSafely) {
  EXPECT_FALSE(MergeKeys("[u]\nx = 1\n", "[t]\na = 1\n"));              // no table of the family
  EXPECT_FALSE(MergeKeys("[t]\na = 1\n[t]\nb = 2\n", "[t]\na = 2\n"));  // a name twice
  EXPECT_FALSE(MergeKeys("[[t]]\na = 1\n", "[t]\na = 2\n"));            // an array table
  EXPECT_FALSE(MergeKeys("[t.other]\na = 1\n", "[t.other]\na = 2\n"));  // unknown table
  EXPECT_FALSE(MergeKeys("[t]\na = 1\n", "a = 2\n"));                   // keys outside a table
  // The last line of a file without a line feed still gets its own line.
  EXPECT_EQ(MergeKeys("[t]\na = 1", "[t]\na = 1\nc = 2\n"), "[t]\na = 1\nc = 2\n");
}

}  // namespace
}  // namespace vusk::config
