/*
 * Checks the in-place save of a project file by editing a decoded settings object and comparing
 * both the resulting text and the settings it decodes to. Edit decodes the given text as the base
 * and passes it to editConfigText with the changed document; TextSettings and Settings reduce a
 * text and a document to the same rendered form, so the two can be compared as strings. Failures
 * come back as text in angle brackets and show up in the failed comparison. Larger tables of cases
 * collect their outputs and hand them to a Python TOML reader in one batch, as a second opinion on
 * validity.
 */
#include "internal/config/save_merge.h"

#include <gtest/gtest.h>

#include "internal/config/render.h"
#include "internal/config/render_delta.h"
#include "internal/config/render_test_support.h"
#include "internal/config/test_home.h"
#include "tests/support/temp_dir.h"

namespace vusk::config {
namespace {

using render_testing::DecodeOverDefault;

// Everything a document sets, as the complete render writes it.
std::string Settings(const Config& cfg) { return RenderTOMLForScope(&cfg, "full"); }

// The settings a text holds, as the editing load reads them.
std::string TextSettings(std::string_view text) {
  // With no `under` given, the text is laid over Default(), and normalising matches what
  // editConfigText does to its document. Without the same normalisation here, equal settings could
  // render differently.
  Result<Config> cfg = decodeConfigText(text, true);
  return cfg.ok() ? Settings(*cfg) : "<" + cfg.error().Text() + ">";
}

// The project file's text after saving `cfg` into it; the error text when the save fails.
std::string Edit(std::string_view text, const Config& cfg) {
  // The base comes from the very text being edited, so what the planner sees as a change is what
  // the caller altered in `cfg`.
  Result<Config> held = decodeConfigText(text, true);
  // A text that does not decode stops here, before any edit is tried. The brackets keep an error
  // message from being mistaken for a saved file, which a test would otherwise compare as plain
  // text.
  if (!held.ok()) return "<" + held.error().Text() + ">";
  // `always` stays empty, so no key is forced into the text, and `under` stays null, so the result
  // is read back over Default() just like the base. With `project` set, a changed user-only
  // setting is refused.
  Result<std::string> out = editConfigText(text, *held, cfg, {.project = true});
  return out.ok() ? *out : "<" + out.error().Text() + ">";
}

// A project file as a person writes it: comments everywhere, tables the document does not
// know, a prompt with a line that looks like a header.
constexpr const char* kProjectFile =
    "# Project settings for the Zhang case.\n"
    "config_version = 3\n"
    "default_model = \"deepseek-pro\"  # the team's choice\n"
    "\n"
    "# Look\n"
    "[ui]\n"
    "show_reasoning = true   # we like to read it\n"
    "\n"
    "[agent]\n"
    "# Our own prompt.\n"
    "system_prompt = \"\"\"\n"
    "你是本所的助手。\n"
    "[注意]\n"
    "只引用现行有效的法律。\"\"\"\n"
    "temperature = 0.2\n"
    "\n"
    "[sandbox]\n"
    "# Builds need the network off.\n"
    "bash = \"off\"\n"
    "network = false\n"
    "\n"
    "[custom_table]\n"
    "# not ours\n"
    "key = 1\n";

std::string Diff(const std::string& before, const std::string& after) {
  vusk::testing::TempDir dir;
  const std::string a = dir.Write("a.toml", before).string();
  const std::string b = dir.Write("b.toml", after).string();
  std::string out;
  FILE* f = ::popen(("diff '" + a + "' '" + b + "'").c_str(), "r");
  if (f == nullptr) return "popen failed";
  char buf[4096];
  // Reads in chunks until fread returns 0, so the buffer size does not limit how long the output
  // may be.
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Every section a project file may hold, changed and set back, in the file a person wrote: the
// result is valid TOML for both readers, reads back as the document and keeps the lines the
// save has no business with.
TEST(ProjectSave, EverySectionChangesAndGoesBack) {
  // The edits capture nothing, which is what lets a lambda convert to this plain function pointer.
  struct Case {
    const char* name;
    void (*edit)(Config&);
  } cases[] = {
      {"version", [](Config& c) { c.ConfigVersion = 4; }},
      {"language", [](Config& c) { c.Language = "en"; }},
      {"default model back", [](Config& c) { c.DefaultModel = Default().DefaultModel; }},
      {"ui back", [](Config& c) { c.UI = Default().UI; }},
      {"ui theme", [](Config& c) { c.UI.Theme = "light"; }},
      {"network", [](Config& c) { c.Network.ProxyMode = "custom"; c.Network.Proxy.Server = "p"; }},
      {"agent back", [](Config& c) { c.Agent = Default().Agent; }},
      {"agent prompt", [](Config& c) { c.Agent.SystemPrompt = "新的\n[[plugins]]\n\"\"\" \\ end"; }},
      {"agent plan tools", [](Config& c) { c.Agent.PlanModeAllowedTools = {"web_fetch"}; }},
      {"providers",
       [](Config& c) {
         // Copying a built-in entry gives the new provider valid fields; the new name keeps names
         // unique, so entries can still be paired by name. The price key "a b" holds a space,
         // which forces the render to quote it.
         ProviderEntry p = Default().Providers[0];
         p.Name = "team";
         p.Prices = PriceMap{{"a b", {1, 2, 3, "USD"}}};
         c.Providers.push_back(p);
       }},
      {"tools", [](Config& c) { c.Tools.Enabled = {"read_file"}; c.Tools.BashTimeoutSeconds = 30; }},
      {"tools nested", [](Config& c) {
         // The three assignments land in three different tables below [tools], so a single save
         // has to place keys in several nested tables at once.
         c.Tools.BackgroundJobs.StalledWarningSeconds = 60;
         c.Tools.Search.Engine = "rg";
         c.Tools.Shell.Path = "/bin/zsh";
       }},
      {"lsp", [](Config& c) { c.LSP.Servers["my server"].Command = "srv"; }},
      {"skills", [](Config& c) { c.Skills.MaxDepth = 4; c.Skills.DisabledSkills = {"review"}; }},
      {"permissions", [](Config& c) { c.Permissions.Deny = {"Bash(rm -rf*)"}; }},
      {"sandbox back", [](Config& c) { c.Sandbox = Default().Sandbox; }},
      {"sandbox root", [](Config& c) { c.Sandbox.WorkspaceRoot = "/srv/案卷"; }},
      {"statusline", [](Config& c) { c.Statusline.Command = "s.sh"; }},
      {"serve", [](Config& c) { c.Serve.AuthMode = "token"; c.Serve.Token = "t"; }},
      {"plugins", [](Config& c) { c.Plugins = {PluginEntry{.Name = "p", .Headers = {{"X.Y Z", "v"}}}}; }},
  };
  // The file a person wrote, and the commented file a first save writes.
  testing_support::TestHome home;
  // Rendering with a null document in the "project" scope gives the commented starting file, used
  // below as the second base.
  const std::string fresh = RenderTOMLForScope(nullptr, "project");
  std::vector<std::string> outs;
  std::vector<std::string> names;
  // Each edit runs on both bases: the handwritten file lacks many of the keys, so the save must
  // insert them, while the fresh file brings the render's own layout and comments.
  for (const std::string& base : {std::string(kProjectFile), fresh}) {
    for (const Case& c : cases) {
      names.push_back(std::string(c.name) + (base == fresh ? " (fresh file)" : ""));
      // Dereferencing the result is a precondition that the base decodes. It is decoded as Edit
      // does it, so `cfg` differs from Edit's own base only by the case's edit.
      const Config before = *decodeConfigText(base, true);
      Config cfg = before;
      c.edit(cfg);
      const std::string out = Edit(base, cfg);
      // The text must change exactly when the settings do. Going from config_version 3 to 4 makes
      // both comparisons false; an edit that sets what the file already holds makes both true, and
      // then no byte may move.
      EXPECT_EQ(out == base, Settings(cfg) == Settings(before)) << names.back();
      EXPECT_EQ(TextSettings(out), Settings(cfg)) << names.back() << "\n" << out;
      const Config back = *decodeConfigText(out, true);
      const std::string first_line = base.substr(0, base.find('\n') + 1);
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check: the opening line with its line end must survive each edit.
      EXPECT_EQ(out.rfind(first_line, 0), 0u) << names.back();
      if (base != fresh) {
        // The settings do not know this table, so it appears in neither rendered side and the
        // planner never visits it. Its header, comment and key must therefore still stand
        // together, unaltered.
        EXPECT_NE(out.find("[custom_table]\n# not ours\nkey = 1\n"), std::string::npos) << names.back();
      }
      // Saving the same document again changes nothing.
      EXPECT_EQ(Edit(out, back), out) << names.back();
      outs.push_back(out);
    }
  }
  // One call for all outputs; the results are matched to `outs` and `names` by index, so the three
  // lists must grow in step.
  std::vector<render_testing::Parsed> parsed = render_testing::PythonTOMLMany(outs);
  for (size_t i = 0; i < outs.size(); ++i) {
    EXPECT_TRUE(parsed[i].ok) << names[i] << ": " << parsed[i].error << "\n" << outs[i];
  }
}

// Base and document render to equal tables, so the planner records no edit and the text has to
// come back as it was, including comments, spacing and the unknown table.
TEST(ProjectSave, UnchangedDocumentKeepsEveryByte) {
  const Config cfg = DecodeOverDefault(kProjectFile);
  EXPECT_EQ(Edit(kProjectFile, cfg), kProjectFile);
}

TEST(ProjectSave, ChangedTableIsTheOnlyDifference) {
  Config cfg = DecodeOverDefault(kProjectFile);
  cfg.Permissions.Allow = {"Bash(go test:*)"};
  cfg.UI.Theme = "dark";
  const std::string after = Edit(kProjectFile, cfg);
  // The changed table gains its key beside the person's comment; the new table is appended.
  EXPECT_EQ(Diff(kProjectFile, after),
            "7a8\n"
            "> theme = \"dark\"\n"
            "24a26,28\n"
            "> \n"
            "> [permissions]\n"
            "> allow = [\"Bash(go test:*)\"]\n");
  // The diff proves the wording; decoding proves that the rule, with its parentheses and colon,
  // survives quoting.
  EXPECT_EQ(DecodeOverDefault(after).Permissions.Allow, cfg.Permissions.Allow);
}

// Guards the layout of a rendered file: only the value's span is replaced, so the two spaces that
// follow `mode` stay.
TEST(ProjectSave, CommentedFreshFileChangesOnlyTheSettingsLine) {
  testing_support::TestHome home;
  const std::string fresh = RenderTOMLForScope(nullptr, "project");
  Config cfg = DecodeOverDefault(fresh);
  cfg.Permissions.Mode = "allow";
  const std::string after = Edit(fresh, cfg);
  const std::string diff = Diff(fresh, after);
  EXPECT_NE(diff.find("c"), std::string::npos);
  // Cutting the first diff line drops the line numbers, which depend on the length of the rendered
  // file. What remains must match in full, so a second hunk anywhere would fail the comparison.
  EXPECT_EQ(diff.substr(diff.find('\n') + 1), "< mode  = \"ask\"\n---\n> mode  = \"allow\"\n");
  // And back: the same line holds the default again, so the project still overrides the user.
  cfg.Permissions.Mode = "ask";
  // Compares with the whole fresh text, so the round trip must restore it byte for byte.
  EXPECT_EQ(Edit(after, cfg), fresh);
}

TEST(ProjectSave, SettingsGoBackToTheirDefaults) {
  Config cfg = DecodeOverDefault(kProjectFile);
  const Config d = Default();
  cfg.Sandbox = d.Sandbox;            // bash back to enforce, network back on
  cfg.DefaultModel = d.DefaultModel;  // top-level key back
  cfg.UI.ShowReasoning = false;
  const std::string after = Edit(kProjectFile, cfg);
  const Config back = DecodeOverDefault(after);
  EXPECT_EQ(back.Sandbox, d.Sandbox);
  EXPECT_EQ(back.DefaultModel, d.DefaultModel);
  EXPECT_EQ(back.UI, d.UI);
  // The prompt was not edited, so it must pass unharmed through a save that rewrites lines before
  // and after it.
  EXPECT_EQ(back.Agent.SystemPrompt, cfg.Agent.SystemPrompt);
  // The lines stay and hold the defaults, so the project keeps overriding the user file there;
  // the comments stay too.
  EXPECT_EQ(Diff(kProjectFile, after),
            "3c3\n"
            "< default_model = \"deepseek-pro\"  # the team's choice\n"
            "---\n"
            "> default_model = \"deepseek-flash\"  # the team's choice\n"
            "7c7\n"
            "< show_reasoning = true   # we like to read it\n"
            "---\n"
            "> show_reasoning = false   # we like to read it\n"
            "19,20c19,20\n"
            "< bash = \"off\"\n"
            "< network = false\n"
            "---\n"
            "> bash = \"enforce\"\n"
            "> network = true\n");
}

// The prompt contains the line [注意], which would look like a table header to anything that splits
// the text by lines. If it were taken for one, `temperature`, which follows the prompt, would no
// longer be found in [agent].
TEST(ProjectSave, PromptLinesThatLookLikeHeadersStayInsideTheTable) {
  Config cfg = DecodeOverDefault(kProjectFile);
  cfg.Agent.Temperature = 0.5;
  const std::string after = Edit(kProjectFile, cfg);
  render_testing::ExpectSameInBothReaders(after);
  const Config back = DecodeOverDefault(after);
  EXPECT_EQ(back.Agent.Temperature, 0.5);
  // TOML drops the line break right after the opening quotes, so the value starts with the first
  // character of the prompt and not with an empty line.
  EXPECT_EQ(back.Agent.SystemPrompt, "你是本所的助手。\n[注意]\n只引用现行有效的法律。");
  EXPECT_EQ(back.Sandbox.Bash, "off");
}

// Entries of a map of tables are added and removed whole, unlike single values, which keep their
// line and take an empty form.
TEST(ProjectSave, ToolServersAndLanguageServersFollowTheDocument) {
  const std::string file =
      "[lsp]\nenabled = true\n\n[lsp.servers.go]\ncommand = \"gopls\"\n\n"
      "[[plugins]]\nname = \"a\"\ncommand = \"x\"\n\n"
      "[permissions]\nmode = \"allow\"\n";
  Config cfg = DecodeOverDefault(file);
  // `lsp.servers` exists on both sides, so the planner walks down to the server names: `py` is
  // only in the document and is added, `go` is only in the text and its table is removed.
  cfg.LSP.Servers.erase("go");
  cfg.LSP.Servers["py"].Command = "pylsp";
  cfg.Plugins.clear();
  const std::string after = Edit(file, cfg);
  const Config back = DecodeOverDefault(after);
  EXPECT_EQ(back.LSP, cfg.LSP);
  EXPECT_TRUE(back.Plugins.empty());
  EXPECT_EQ(back.Permissions.Mode, "allow");
  // Looks at the raw text as well, so that no leftover command line can remain after its header is
  // gone.
  EXPECT_EQ(after.find("gopls"), std::string::npos);
}

// Settings written in the forms TOML allows besides a plain table are changed where they stand.
TEST(ProjectSave, EveryFormOfKeyIsEditedInPlace) {
  // `want` is the complete expected file, so misplaced lines, lost comments and changed spacing
  // all fail, and not just wrong values.
  struct Case {
    const char* name;
    const char* file;
    void (*edit)(Config&);
    const char* want;
  } cases[] = {
      {"dotted key back to its default", "sandbox.network = false  # off here\n",
       [](Config& c) { c.Sandbox.Network = true; }, "sandbox.network = true  # off here\n"},
      {"dotted key beside its sibling", "sandbox.network = false\n[ui]\ntheme = \"dark\"\n",
       [](Config& c) { c.Sandbox.Bash = "off"; },
       "sandbox.network = false\nsandbox.bash = \"off\"\n[ui]\ntheme = \"dark\"\n"},
      {"inline table", "sandbox = { bash = \"off\" }  # ours\n",
       [](Config& c) { c.Sandbox.Network = false; },
       "sandbox = { bash = \"off\", network = false }  # ours\n"},
      {"empty inline table", "sandbox = {}\n", [](Config& c) { c.Sandbox.Network = false; },
       "sandbox = { network = false }\n"},
      {"quoted header", "[\"permissions\"]  # team\nmode = \"deny\"\n",
       [](Config& c) { c.Permissions.Allow = {"Read"}; },
       "[\"permissions\"]  # team\nmode = \"deny\"\nallow = [\"Read\"]\n"},
      {"quoted key", "[permissions]\n\"mode\" = \"deny\"  # team rule\n",
       [](Config& c) { c.Permissions.Mode = "ask"; },
       "[permissions]\n\"mode\" = \"ask\"  # team rule\n"},
      {"spaced header", "[ tools . shell ]\nprefer = \"zsh\"\n",
       [](Config& c) { c.Tools.Shell.Path = "/bin/zsh"; },
       "[ tools . shell ]\nprefer = \"zsh\"\npath = \"/bin/zsh\"\n"},
      // The mark goes: other readers refuse it.
      {"byte-order mark", "\xEF\xBB\xBF[permissions]\nmode = \"deny\"  # team rule\n\n[desktop]\ntheme = \"dark\"\n",
       [](Config& c) { c.Permissions.Allow = {"Bash(ls:*)"}; },
       "[permissions]\nmode = \"deny\"  # team rule\nallow = [\"Bash(ls:*)\"]\n\n[desktop]\n"
       "theme = \"dark\"\n"},
      {"top-level key after a mark", "\xEF\xBB\xBF# notes\n[ui]\ntheme = \"dark\"\n",
       [](Config& c) { c.Language = "en"; },
       "# notes\nlanguage = \"en\"\n\n[ui]\ntheme = \"dark\"\n"},
      {"zero that means no cap", "[tools]\nbash_timeout_seconds = 30\n[tools.background_jobs]\nstalled_warning_seconds = 60\n",
       [](Config& c) {
         // Both lines must stay and say 0. Whether the render writes the zero or leaves the key
         // out, the planner sets 0 explicitly; dropping the line would let the value from
         // Default() come back on the next read.
         c.Tools.BashTimeoutSeconds = 0;
         c.Tools.BackgroundJobs.StalledWarningSeconds = 0;
       },
       "[tools]\nbash_timeout_seconds = 0\n[tools.background_jobs]\nstalled_warning_seconds = 0\n"},
      {"line ends of the file", "[permissions]\r\nmode = \"deny\"\r\n",
       [](Config& c) {
         // Three kinds of edit in one file: a replaced value, a key added to an existing table and
         // a new table. Added lines must take over the file's \r\n ends, including the blank line
         // before [desktop].
         c.Permissions.Mode = "ask";
         c.Permissions.Allow = {"Read"};
         c.Desktop.Theme = "dark";
       },
       "[permissions]\r\nmode = \"ask\"\r\nallow = [\"Read\"]\r\n\r\n[desktop]\r\ntheme = \"dark\"\r\n"},
      {"multi-line prompt kept as written", "[agent]\nsystem_prompt = \"\"\"\n律师助手。\n\"\"\"\ntemperature = 0.2\n",
       [](Config& c) { c.Agent.Temperature = 0.3; },
       "[agent]\nsystem_prompt = \"\"\"\n律师助手。\n\"\"\"\ntemperature = 0.3\n"},
  };
  std::vector<std::string> outs;
  for (const Case& c : cases) {
    Config cfg = *decodeConfigText(c.file, true);
    c.edit(cfg);
    const std::string out = Edit(c.file, cfg);
    EXPECT_EQ(out, c.want) << c.name;
    // Checks the wanted text itself: if `want` were written wrongly, a match on wording alone
    // would not show that the settings are right.
    EXPECT_EQ(TextSettings(out), Settings(cfg)) << c.name;
    outs.push_back(out);
  }
  std::vector<render_testing::Parsed> parsed = render_testing::PythonTOMLMany(outs);
  // `outs` gets one entry per case, in order, so the index also finds the case's name.
  for (size_t i = 0; i < outs.size(); ++i) EXPECT_TRUE(parsed[i].ok) << cases[i].name << ": " << parsed[i].error;
}

// What cannot change in place fails, naming the setting; the caller then writes nothing.
TEST(ProjectSave, WhatCannotChangeInPlaceFails) {
  // The refusals arise at different stages. The inline array is held by the text but counts as no
  // [[...]] block, which does not match its 1 entry; the user-only setting is refused before the
  // editor is even opened; the server is turned down when its table is to be removed from the
  // inline table.
  struct Case {
    const char* name;
    const char* file;
    void (*edit)(Config&);
    const char* error;
  } cases[] = {
      {"providers as an inline array",
       "providers = [{ name = \"a\", kind = \"openai\", base_url = \"http://127.0.0.1:9\", model = \"m\" }]\n",
       [](Config& c) { c.Providers[0].Model = "n"; },
       "cannot change providers in place: its entries are not 1 [[...]] blocks"},
      {"a user-only setting", "[agent]\ntemperature = 0.2\n", [](Config& c) { c.Agent.AutoPlan = "on"; },
       "agent.auto_plan is a user setting; a project file does not hold it"},
      {"a server inside an inline table", "lsp = { servers = { go = { command = \"gopls\" } } }\n",
       [](Config& c) { c.LSP.Servers.erase("go"); },
       "cannot change lsp.servers in place: it stands inside an inline table"},
  };
  for (const Case& c : cases) {
    // Each text is valid and decodes, so the error can only come from the edit that follows.
    Config cfg = *decodeConfigText(c.file, true);
    c.edit(cfg);
    // Edit puts its error text in angle brackets, so the expected message is wrapped the same way;
    // the whole message must match, including the setting's name.
    EXPECT_EQ(Edit(c.file, cfg), "<" + std::string(c.error) + ">") << c.name;
  }
}

// The version key stands between a comment and another top-level key. Going from 2 to 3 must
// replace the value on that line, not remove the key and add it elsewhere.
TEST(ProjectSave, VersionLineKeepsItsPlace) {
  const std::string file = "# v\nconfig_version = 2\nlanguage = \"zh\"\n\n[ui]\ntheme = \"dark\"\n";
  Config cfg = DecodeOverDefault(file);
  cfg.ConfigVersion = 3;
  EXPECT_EQ(Edit(file, cfg),
            "# v\nconfig_version = 3\nlanguage = \"zh\"\n\n[ui]\ntheme = \"dark\"\n");
}

}  // namespace
}  // namespace vusk::config
