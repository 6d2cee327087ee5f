/*
 * Pins down the encoders in two ways: by comparing their exact text, and by reading that text back
 * with python3's tomllib and with toml++. The exact comparisons fix spacing, key order and
 * comments, which a reader would not notice, while reading back shows that the values survive. The
 * tests share no state, but those that read back through tomllib need a python3 that provides it.
 */
#include "internal/config/render_values.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/config/render_test_support.h"

namespace vusk::config {
namespace {

using render_testing::CppTOML;
using render_testing::ExpectSameInBothReaders;
using render_testing::PythonTOML;

// The cases reach each branch of formatFloat: zeros after the point (0.00000025), a point among
// the digits (-2.5), zeros added before the point (1e21) and the three non-finite words.
TEST(RenderValues, FormatFloatIsPlainDecimalWithAPoint) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0.0"},
      {1, "1.0"},
      {0.8, "0.8"},
      {0.7, "0.7"},
      {0.00000025, "0.00000025"},
      {-2.5, "-2.5"},
      {1e21, "1000000000000000000000.0"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatFloat(c.in), c.want) << c.in;
}

// 0.00001 has the decimal exponent -5 and 1.5e6 has 6, so both fall just inside the exponent
// range, while 0.5 and 2 stay plain.
TEST(RenderValues, PriceNumbersUseTheShortestFormWithExponents) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {2, "2"}, {0.5, "0.5"}, {0.00001, "1e-05"}, {1.5e6, "1.5e+06"}, {0, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatPriceNumber(c.in), c.want) << c.in;
}

TEST(RenderValues, QuoteUsesOnlyEscapesTOMLKnows) {
  // The input is a std::string because one case holds a NUL byte. Its length is given as 8, three
  // letters, the NUL, three letters and 0x01; without it the text would end at the NUL.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {"bell\a vt\v", "\"bell\\u0007 vt\\u000b\""},
      {std::string("nul\0soh\x01", 8), "\"nul\\u0000soh\\u0001\""},
      {"del\x7f", "\"del\\u007f\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"中文 律师", "\"中文 律师\""},
      {"ideographic\u3000space", "\"ideographic\\u3000space\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(tomlQuote(c.in), c.want) << c.in;
}

// Every awkward text reads back unchanged through both readers, as a basic string and as a
// multi-line string.
TEST(RenderValues, AwkwardStringsReadBackUnchanged) {
  const std::string texts[] = {
      "C:\\Users\\律师\\案卷",
      "regex \\d+\\s*$",
      "three \"\"\" quotes \"\"\"\" and four",
      "ends with a quote\"",
      "ends with two quotes\"\"",
      "line\r\nwith crlf",
      std::string("controls \a\b\f\v\x01\x1f\x7f end", 19),
      "\n\nleading blank lines",
      "trailing backslash \\",
      "[注意]\n[[plugins]]\n# not a comment",
      "ideographic\u3000space and \u2028 separator",
      "",
      "'''literal''' and 'single'",
  };
  // One document for all of them: each reader runs once.
  std::string doc;
  // Each text gets two keys with its index, a0 and b0 for the first, so a failure names both the
  // text and the form that broke it.
  for (size_t i = 0; i < std::size(texts); ++i) {
    doc += "a" + std::to_string(i) + " = " + tomlQuote(texts[i]) + "\n";
    doc += "b" + std::to_string(i) + " = " + tomlMultilineString(texts[i]) + "\n";
  }
  render_testing::Parsed py = PythonTOML(doc);
  render_testing::Parsed cpp = CppTOML(doc);
  // A failed parse must stop the test here, because the lookups below would have no document to
  // search. The whole text is printed to show which line the reader refused.
  ASSERT_TRUE(py.ok) << py.error << doc;
  ASSERT_TRUE(cpp.ok) << cpp.error << doc;
  for (size_t i = 0; i < std::size(texts); ++i) {
    for (const char* kind : {"a", "b"}) {
      const std::string key = kind + std::to_string(i);
      // The result is compared with the original text and not just between readers, so a loss that
      // both readers share is caught too. For the CRLF text this shows that the carriage return
      // survives.
      EXPECT_EQ(py.value[key], texts[i]) << key << "\n" << doc;
      EXPECT_EQ(cpp.value[key], texts[i]) << key << "\n" << doc;
    }
  }
}

TEST(RenderValues, MultilineStringKeepsSafeTextAsHeld) {
  // Single quotes inside the text and a final line feed do not force escaping, so this text stands
  // between the delimiters byte for byte.
  EXPECT_EQ(tomlMultilineString("第一行\n[注意] quote \"x\" here\n"),
            "\"\"\"\n第一行\n[注意] quote \"x\" here\n\"\"\"");
  // The empty text takes the raw path, leaving only the line feed that the reader drops.
  EXPECT_EQ(tomlMultilineString(""), "\"\"\"\n\"\"\"");
  // One backslash is enough to switch to the escaped form, where it is doubled.
  EXPECT_EQ(tomlMultilineString("a\\b"), "\"\"\"\na\\\\b\"\"\"");
}

TEST(RenderValues, InvalidUTF8BecomesTheReplacementCharacter) {
  // 0xC3 opens a two-byte sequence and y cannot continue it. Only the 0xC3 may be replaced; the y
  // has to survive in both forms.
  const std::string doc = "a = " + tomlQuote("x\xc3y") + "\nb = " + tomlMultilineString("x\xc3y") + "\n";
  render_testing::Parsed py = PythonTOML(doc);
  ASSERT_TRUE(py.ok) << py.error;
  EXPECT_EQ(py.value["a"], "x\uFFFDy");
  EXPECT_EQ(py.value["b"], "x\uFFFDy");
}

TEST(RenderValues, KeysAreBareOnlyWhenTOMLAllowsIt) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"ts_server-2", "ts_server-2"},
      {"my server", "\"my server\""},
      {"a.b", "\"a.b\""},
      {"", "\"\""},
      {"律师", "\"律师\""},
      // Broken UTF-8 cannot be held, but two such keys must stay two.
      {"go\xff", "\"go\xef\xbf\xbdxff\""},
      {"go\xfe", "\"go\xef\xbf\xbdxfe\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderTOMLKeyPart(c.key), c.want) << c.key;
    // A key counts as bare exactly when its expected form equals the key itself, so the one table
    // checks both functions. The empty key is expected as two quotes and therefore must not count
    // as bare.
    EXPECT_EQ(isBareTOMLKey(c.key), std::string(c.key) == c.want) << c.key;
  }
}

TEST(RenderValues, StringMapsSortKeysAndQuoteTheAwkwardOnes) {
  // The entries are given with task first, and the expected text shows that the output follows the
  // key order.
  EXPECT_EQ(renderStringMap({{"task", "high"}, {"review", "max"}}),
            "{ review = \"max\", task = \"high\" }");
  const StringMap headers = {{"X.Api Key", "Bearer ${K}"}, {"Authorization", "a\"b"}, {"", "e"}};
  const std::string doc = "h = " + renderStringMap(headers) + "\n";
  // This proves only that the two readers agree with each other. The lookups below check the
  // values themselves, including the one under the empty key.
  ExpectSameInBothReaders(doc);
  render_testing::Parsed py = PythonTOML(doc);
  ASSERT_TRUE(py.ok);
  EXPECT_EQ(py.value["h"]["X.Api Key"], "Bearer ${K}");
  EXPECT_EQ(py.value["h"]["Authorization"], "a\"b");
  EXPECT_EQ(py.value["h"][""], "e");
}

TEST(RenderValues, ArraysAndRuleLists) {
  EXPECT_EQ(renderStringArray({}), "[]");
  EXPECT_EQ(renderStringArray({"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
  EXPECT_EQ(renderRuleList("deny", {"Bash(rm -rf*)"}, "ex"), "deny = [\"Bash(rm -rf*)\"]\n");
  // The example is passed with its own trailing comment, which must come through unquoted behind
  // the commented key.
  EXPECT_EQ(renderRuleList("ask", {}, "[\"Edit(src/**)\"]   # c"), "# ask = [\"Edit(src/**)\"]   # c\n");
}

TEST(RenderValues, Prices) {
  EXPECT_EQ(renderPricingInline(nullptr), "{}");
  // The fields are given by position: cache hit, input, output and currency, as the expected text
  // shows.
  provider::Pricing cny{0.5, 2, 8, "CNY"};
  EXPECT_EQ(renderPricingMap({{"m", cny}}),
            "{ \"m\" = { cache_hit = 0.5, input = 2, output = 8, currency = \"¥\" } }");
  provider::Pricing usd{0.00001, 1.5e6, 3, "USD"};
  EXPECT_EQ(renderPricingInline(&usd),
            "{ cache_hit = 1e-05, input = 1.5e+06, output = 3, currency = \"$\" }");
  // An empty currency is written with the same sign as "CNY".
  provider::Pricing none{1, 1, 1, ""};
  EXPECT_EQ(renderPricingInline(&none), "{ cache_hit = 1, input = 1, output = 1, currency = \"¥\" }");
  // A map holding just a blank name must give the same {} as an empty map, with no stray brace or
  // comma.
  EXPECT_EQ(renderPricingMap({{"  ", cny}}), "{}");
  EXPECT_EQ(renderPricingMap({}), "{}");
  ExpectSameInBothReaders("p = " + renderPricingMap({{"a.b c", cny}, {"z", usd}}) + "\n");
}

TEST(RenderValues, ProviderBlockModelsAndKeys) {
  ProviderEntry both;
  both.Name = "p";
  both.Models = {"m1", "m2"};
  // Model is set beside Models to show that it does not reach the output. The comparison covers
  // the whole block, so any other key that appeared for an unset field would fail it as well.
  both.Model = "m0";
  both.Default = "m2";
  std::string out;
  renderProviderBlock(out, both);
  EXPECT_EQ(out,
            "[[providers]]\nname        = \"p\"\nkind        = \"\"\nbase_url    = \"\"\n"
            "models      = [\"m1\", \"m2\"]\ndefault     = \"m2\"\napi_key_env = \"\"\n\n");

  ProviderEntry single;
  single.Name = "q";
  single.Model = "m0";
  single.Default = "ignored";
  // The map is not empty, but its only name is blank, so the key is written with {} as its value.
  single.Prices = PriceMap{{" ", provider::Pricing{}}};
  single.VisionModels = StringList{};
  out.clear();
  renderProviderBlock(out, single);
  EXPECT_NE(out.find("model       = \"m0\"\n"), std::string::npos);
  // The search covers the explanations too. Those that contain this word belong to
  // supported_efforts and default_effort, which are unset here.
  EXPECT_EQ(out.find("default"), std::string::npos);
  EXPECT_NE(out.find("prices      = {}   # per-model prices, per 1M tokens\n"), std::string::npos);
  // An empty list is a statement of its own; only an absent one is left out.
  EXPECT_NE(out.find("vision_models = []   # models in this provider that accept image input\n"),
            std::string::npos);
  single.VisionModels.reset();
  out.clear();
  renderProviderBlock(out, single);
  EXPECT_EQ(out.find("vision_models"), std::string::npos);
}

TEST(RenderValues, LanguageServersInNameOrderWithQuotedNames) {
  LSPConfig lsp;
  lsp.Enabled = true;
  // The servers are added out of name order, so the position check below depends on the sorting
  // and not on the order of insertion.
  lsp.Servers["python"].Command = "pylsp";
  lsp.Servers["clangd"].Args = {"--background-index"};
  lsp.Servers["my server"].Env = {{"A B", "1"}};
  std::string out;
  renderLSPConfig(out, lsp);
  EXPECT_LT(out.find("[lsp.servers.clangd]"), out.find("[lsp.servers.python]"));
  // Command and Args are empty for this server, so env must follow its header directly, and a
  // blank line must close the table.
  EXPECT_NE(out.find("[lsp.servers.\"my server\"]\nenv = { \"A B\" = \"1\" }\n\n"), std::string::npos);
  ExpectSameInBothReaders(out);

  std::string empty;
  renderLSPConfig(empty, LSPConfig{});
  EXPECT_EQ(empty,
            "[lsp]\nenabled = false   # language server tools; servers launch lazily when used\n"
            "# [lsp.servers.go]\n# command = \"gopls\"\n# args = []\n# extensions = [\".go\"]\n\n");
}

TEST(RenderValues, BotSections) {
  BotConfig bot = Default().Bot;
  std::string out;
  renderBotSections(out, bot);
  // With no connections the section must still end in a blank line after its last key.
  const std::string tail = "api_base = \"https://ilinkai.weixin.qq.com\"\n\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

  BotConnectionConfig conn;
  conn.ID = "c1";
  // A mapping with nothing set must stay in the array with its two fixed keys. The second mapping
  // shows that of the optional fields only the set one, user_id, is added.
  conn.SessionMappings.push_back({});
  conn.SessionMappings.push_back({.RemoteID = "r", .SessionID = "s", .UserID = "u"});
  bot.Connections = {conn};
  out.clear();
  renderBotSections(out, bot);
  // No credential field is set on the connection, so the key has to be missing altogether and not
  // hold an empty table.
  EXPECT_EQ(out.find("credential = "), std::string::npos);
  EXPECT_NE(out.find("session_mappings = [{ remote_id = \"\", session_id = \"\" }, "
                     "{ remote_id = \"r\", session_id = \"s\", user_id = \"u\" }]\n"),
            std::string::npos);
  EXPECT_EQ(renderBotCredential({.AppID = "a", .TokenEnv = "T"}), "{ app_id = \"a\", token_env = \"T\" }");
  ExpectSameInBothReaders(out);
}

TEST(RenderValues, PluginListEndsTheDocument) {
  std::string none;
  renderPluginBlocks(none, {});
  const std::string last = "# headers = { Authorization = \"Bearer ${STRIPE_KEY}\" }\n";
  // Comparing the tail up to the last character shows that no blank line follows the commented
  // example.
  EXPECT_EQ(none.substr(none.size() - last.size()), last);
  EXPECT_NE(none.find("# [[plugins]]" + std::string(34, ' ') +
                      "# a remote server over Streamable HTTP\n"),
            std::string::npos);

  PluginEntry p;
  p.Name = "docs";
  p.Command = "docs-server";
  p.Headers = {{"X-Key", "${K}"}};
  // An explicit false, so that the expected text can show it is written and not mistaken for
  // unset. Tier is set as well, but no line for it is expected.
  p.AutoStart = false;
  p.Tier = "eager";
  std::string out;
  renderPluginBlocks(out, {p});
  // Cutting from the first real block skips the leading comment. As the comparison runs to the end
  // of the text, it also shows that nothing follows the last key.
  EXPECT_EQ(out.substr(out.find("\n[[plugins]]")),
            "\n[[plugins]]\nname    = \"docs\"\ncommand = \"docs-server\"\n"
            "headers = { X-Key = \"${K}\" }\nauto_start = false\n");
}

}  // namespace
}  // namespace vusk::config
