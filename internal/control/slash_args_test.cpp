// Completion of slash-command arguments: typed lines against the items and offsets offered, in
// both catalogues, the effort levels read from a real configuration file, and hostile lines.
#include "internal/control/slash_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/config/effort.h"
#include "internal/config/paths.h"
#include "internal/config/test_home.h"
#include "internal/control/control_test_util.h"
#include "internal/i18n/language.h"

namespace vusk::control {
namespace {

// An item as "Label|Insert|Hint" with a final ">" when it descends.
std::string Show(const SlashItem& i) {
  // Insert and Descend are shown separately because they can differ: "--simple" inserts a trailing
  // space but gets no ">".
  return i.Label + "|" + i.Insert + "|" + i.Hint + (i.Descend ? ">" : "");
}

// Keeps the order, so comparing the lists also checks the sequence in which items are offered.
std::vector<std::string> ShowAll(const std::vector<SlashItem>& items) {
  std::vector<std::string> out;
  for (const SlashItem& i : items) out.push_back(Show(i));
  return out;
}

// Sets just the two fields the completion reads: the name becomes the label and the scope the
// hint.
skill::Skill NamedSkill(std::string name, std::string scope) {
  skill::Skill s;
  s.Name = std::move(name);
  s.Scope = std::move(scope);
  return s;
}

// The server lists overlap: "law" and "court" each stand in two of them, and one entry is empty,
// so merging has both repeats and a blank to drop. Both enabled skills start with "re", so it
// takes "red" to tell them apart.
ArgData Data() {
  ArgData d;
  d.Skills = {NamedSkill("review", "builtin"), NamedSkill("redline", "project")};
  d.DisabledSkills = {NamedSkill("drafts", "global")};
  d.ServerNames = {"docs", "law"};
  d.ConfiguredMCP = {"law", "", "court"};
  d.DisconnectedMCP = {"court", "archive"};
  d.ModelRefs = {"deepseek/v4-flash", "deepseek/v4-pro"};
  d.CurrentModel = "";  // the effort cases set their own
  d.ProviderNames = {"deepseek", "mimo"};
  d.CurrentProvider = "mimo";
  return d;
}

TEST(SlashArgs, TypedLinesOfferTheirItems) {
  for (std::string_view lang : {i18n::kLangEnglish, i18n::kLangChinese}) {
    // Has to precede the cases: their wanted hints are read from the catalogue in force, and so
    // are the hints the code returns. The hints written out in English are the same in both
    // languages.
    testpeer::LanguageScope in(lang);
    const auto& M = i18n::M();
    struct Case {
      std::string line;
      std::vector<std::string> want;
      size_t from;
    };
    // The last number is the byte offset just after the line's last blank, given even when nothing
    // is offered. "/skills show re" gives 8 + 5 = 13, and a tab counts as one byte like a space.
    // Lines without a blank give 0.
    const std::vector<Case> cases = {
        // The command word itself is being typed.
        {"/goal", {}, 0},
        {"/go", {}, 0},
        {"/goal ",
         {"--research|--research |force durable AutoResearch state", "--simple|--simple |force lightweight Goal",
          "status|status|show active goal", "clear|clear|stop goal mode"},
         6},
        {"/goal ST", {"status|status|show active goal"}, 6},
        {"/goal\t--s", {"--simple|--simple |force lightweight Goal"}, 6},
        // Inserting "status" would change nothing.
        {"/goal status", {}, 6},
        {"/goal status ", {}, 13},
        {"/Goal ", {}, 6},
        {"/hooks ", {"list|list|" + M.ArgHooksList, "trust|trust|" + M.ArgHooksTrust}, 7},
        {"/hooks list ", {}, 12},
        {"/theme gl", {"glacier|glacier|light · cool blue accent"}, 7},
        {"/theme a",
         {"auto|auto|mode · detect system or terminal background", "aurora|aurora|dark · cool teal accent"},
         7},
        {"/theme s", {"sandstone|sandstone|light · default warm light accent"}, 7},
        {"/model ", {"deepseek/v4-flash|deepseek/v4-flash|", "deepseek/v4-pro|deepseek/v4-pro|"}, 7},
        {"/provider ", {"deepseek|deepseek|", "mimo|mimo|" + M.ArgModelCurrent}, 10},
        {"/language ",
         {"auto|auto|" + M.ArgLanguageAuto, "en|en|" + M.ArgLanguageEn, "zh|zh|" + M.ArgLanguageZh},
         10},
        {"/auto-plan o",
         {"off|off|manual plan mode only", "on|on|auto-enter plan mode for complex tasks"},
         11},
        {"/reasoning-language z", {"zh|zh|prefer Chinese visible reasoning"}, 20},
        {"/skill ",
         {"show|show |" + M.ArgSkillShow + ">", "enable|enable |enable a disabled skill>",
          "disable|disable |disable an enabled skill>", "new|new|" + M.ArgSkillNew,
          "paths|paths|" + M.ArgSkillPaths},
         7},
        {"/skills show re", {"review|review|builtin", "redline|redline|project"}, 13},
        {"/skill cat ", {"review|review|builtin", "redline|redline|project"}, 11},
        {"/skill disable red", {"redline|redline|project"}, 15},
        {"/skill enable ", {"drafts|drafts|global"}, 14},
        {"/skill Show ", {}, 12},
        {"/skill show review ", {}, 19},
        {"/mcp ",
         {"add|add |" + M.ArgMcpAdd + ">", "connect|connect |connect a configured MCP server>",
          "show|show |show MCP server details>", "tools|tools |show MCP server tools>",
          "remove|remove |" + M.ArgMcpRemove + ">", "import|import|import MCP servers from cc-switch"},
         5},
        {"/mcp add law -",
         {"--http|--http |Streamable HTTP URL>", "--sse|--sse |legacy SSE URL>", "--env|--env |KEY=VALUE (stdio)>",
          "--header|--header |KEY=VALUE (remote)>"},
         13},
        {"/mcp add law --http https://x --e", {"--env|--env |KEY=VALUE (stdio)>"}, 30},
        {"/mcp add law ", {}, 13},
        {"/mcp rm ", {"docs|docs|" + M.ArgMcpConnected, "law|law|" + M.ArgMcpConnected}, 8},
        {"/mcp remove l", {"law|law|" + M.ArgMcpConnected}, 12},
        {"/mcp RM ", {}, 8},
        // Connected and configured: listed once, at its first place; blank names left out.
        {"/mcp show ", {"docs|docs|", "law|law|", "court|court|", "archive|archive|"}, 10},
        {"/mcp tools c", {"court|court|"}, 11},
        {"/mcp connect ", {"court|court|configured", "archive|archive|configured"}, 13},
        {"/mcp connect court ", {}, 19},
        {"/unknown ", {}, 9},
    };
    const ArgData d = Data();
    for (const Case& c : cases) {
      SlashArgCompletion got = SlashArgItems(c.line, d);
      // Compares the whole list, so an extra, missing or misplaced item fails as well as a wrong
      // hint.
      EXPECT_EQ(ShowAll(got.items), c.want) << lang << " " << c.line;
      EXPECT_EQ(got.from, c.from) << lang << " " << c.line;
    }
  }
}

// /effort reads the configuration of the working directory for the current model's levels.
TEST(SlashArgs, EffortLevelsComeFromTheConfiguration) {
  config::testing_support::TestHome home;
  const std::string user = config::UserConfigPath();
  std::filesystem::create_directories(std::filesystem::path(user).parent_path());
  // The model is then addressed as "work/m", the entry's name and its model. The entry lists low,
  // max and turbo; the "auto" wanted below is not in the file but comes from
  // EffortCapabilityForEntry.
  home.Write(std::filesystem::relative(user, home.root()).string(),
             "[[providers]]\nname = \"work\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
             "model = \"m\"\napi_key_env = \"\"\nsupported_efforts = [\"low\", \"max\", \"turbo\"]\n");
  // Taken from the same function the completion calls, not written out, so the fallback checks
  // hold even if the default levels change.
  const std::vector<std::string> none = config::EffortCapabilityForEntry(nullptr).Levels;

  struct Case {
    const char* line;
    const char* model;
    std::vector<std::string> want;  // labels and hints, "level|hint"
  };
  const auto& M = i18n::M();
  // "turbo" has no text in the hint table, so its hint is blank. "/effort m" must give only "max":
  // "medium" has a hint but is not among this entry's levels. "/effort max" gives nothing, as
  // inserting it would leave the line unchanged.
  const Case cases[] = {
      {"/effort ", "work/m", {"auto|" + M.ArgEffortAuto, "low|" + M.ArgEffortLow, "max|" + M.ArgEffortMax, "turbo|"}},
      {"/effort m", "work/m", {"max|" + M.ArgEffortMax}},
      {"/effort max", "work/m", {}},
  };
  for (const Case& c : cases) {
    ArgData d;
    d.CurrentModel = c.model;
    std::vector<std::string> got;
    for (const SlashItem& i : SlashArgItems(c.line, d).items) got.push_back(i.Label + "|" + i.Hint);
    EXPECT_EQ(got, c.want) << c.line;
  }
  // A blank or unknown model, or a file that does not load: the levels of no entry.
  for (const char* model : {"", "  ", "nowhere/x"}) {
    // The two blank models return before the configuration is read; "nowhere/x" gets through the
    // load and then fails to resolve. Both ways must end in the same levels.
    ArgData d;
    d.CurrentModel = model;
    std::vector<std::string> got;
    for (const SlashItem& i : SlashArgItems("/effort ", d).items) got.push_back(i.Label);
    EXPECT_EQ(got, none) << model;
  }
  // The table header lacks a closing bracket, so parsing fails. The model is the one that resolved
  // above, which leaves the failed load as the only cause of a different answer. This relies on
  // the configuration being read again on each call; a cached one would still give the old levels.
  home.Write(std::filesystem::relative(user, home.root()).string(), "[[providers]\nbroken");
  ArgData d;
  d.CurrentModel = "work/m";
  std::vector<std::string> got;
  for (const SlashItem& i : SlashArgItems("/effort ", d).items) got.push_back(i.Label);
  EXPECT_EQ(got, none);
}

TEST(SlashArgs, HostileLines) {
  const ArgData d = Data();
  // One mebibyte, to run the scans and the splitting over a very long word.
  const std::string long_word(1 << 20, 'a');
  struct Case {
    std::string line;
    size_t want_items;
    size_t from;
  };
  // In the offsets, "/mcp add " is 9 bytes and the blank after the long word makes 10; "/mcp show
  // " likewise gives 11. A lone "-" matches all four flags. The line of 65536 spaces has an empty
  // command and no finished words. The last string is given its length, 9, because otherwise it
  // would end at the embedded NUL.
  const Case cases[] = {
      {long_word, 0, 0},
      {"/goal " + long_word, 0, 6},
      {"/mcp add " + long_word + " -", 4, 10 + long_word.size()},
      {"/mcp show " + long_word + " ", 0, 11 + long_word.size()},
      {std::string(1 << 16, ' '), 0, 1 << 16},
      {"/skill show \xff\xfe", 0, 12},
      {"/skill show \xe4\xb8", 0, 12},
      {"/mcp \xc3", 0, 5},
      {std::string("/goal \0st", 9), 0, 6},
  };
  for (const Case& c : cases) {
    SlashArgCompletion got = SlashArgItems(c.line, d);
    // The line is cut to 40 bytes so that a failure does not print a megabyte.
    EXPECT_EQ(got.items.size(), c.want_items) << c.line.substr(0, 40);
    EXPECT_EQ(got.from, c.from) << c.line.substr(0, 40);
    // Only the flag case yields items, so this loop runs for that one alone.
    for (const SlashItem& i : got.items) EXPECT_TRUE(IsValidUtf8(i.Label));
  }
  // Names that are not valid UTF-8 are offered as they are and still filter.
  ArgData odd;
  // The literal is split because a hex escape takes every hex digit that follows, and "bad"
  // consists of them.
  odd.ServerNames = {"\xff" "bad", "ok"};
  // The word is already complete, so nothing is offered; one letter less and the item is back.
  // With an empty word both names appear, the invalid one included.
  EXPECT_EQ(SlashArgItems("/mcp rm ok", odd).items.size(), 0u);
  EXPECT_EQ(SlashArgItems("/mcp rm o", odd).items.size(), 1u);
  EXPECT_EQ(SlashArgItems("/mcp rm ", odd).items.size(), 2u);
}

}  // namespace
}  // namespace vusk::control
