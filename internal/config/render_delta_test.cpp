#include "internal/config/render_delta.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/config/render.h"
#include "internal/config/render_test_support.h"
#include "internal/config/test_home.h"
#include "tests/support/temp_dir.h"

namespace vusk::config {
namespace {

using render_testing::DecodeOverDefault;

TEST(ProjectDelta, DefaultsAndUserOnlySettingsRenderNothing) {
  EXPECT_EQ(RenderTOMLProjectDelta(nullptr), "");
  const Config d = Default();
  EXPECT_EQ(RenderTOMLProjectDelta(&d), "");
  struct Case {
    const char* name;
    void (*set)(Config&);
  } cases[] = {
      {"max_steps", [](Config& c) { c.Agent.MaxSteps = 50; }},
      {"planner_max_steps", [](Config& c) { c.Agent.PlannerMaxSteps = 5; }},
      {"auto_plan", [](Config& c) { c.Agent.AutoPlan = "on"; }},
      {"desktop", [](Config& c) { c.Desktop.Theme = "dark"; }},
      {"notifications", [](Config& c) { c.Notifications.Enabled = true; }},
      {"bot", [](Config& c) { c.Bot.Enabled = true; }},
      {"credentials_store", [](Config& c) { c.CredentialsStore = "file"; }},
      {"prompt padded", [](Config& c) { c.Agent.SystemPrompt = "\n  " + c.Agent.SystemPrompt + "\n"; }},
      {"prompt blank", [](Config& c) { c.Agent.SystemPrompt = " \n "; }},
      {"user providers",
       [](Config& c) {
         c.Providers[0].BaseURL = "https://elsewhere.example.com";
         c.providerSources = {{"deepseek-flash", "user"}, {"deepseek-pro", "user"}};
       }},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    c.set(cfg);
    EXPECT_EQ(RenderTOMLProjectDelta(&cfg), "") << c.name;
  }
}

TEST(ProjectDelta, ExactTexts) {
  struct Case {
    const char* name;
    void (*set)(Config&);
    const char* want;
  } cases[] = {
      {"show reasoning", [](Config& c) { c.UI.ShowReasoning = true; },
       "[ui]\nshow_reasoning = true\n\n"},
      {"stalled large", [](Config& c) { c.Tools.BackgroundJobs.StalledWarningSeconds = 100000; },
       "[tools]\n\n[tools.background_jobs]\nstalled_warning_seconds = 100000\n\n"},
      {"stalled zero", [](Config& c) { c.Tools.BackgroundJobs.StalledWarningSeconds = 0; },
       "[tools]\n\n"},
      {"bash timeout zero", [](Config& c) { c.Tools.BashTimeoutSeconds = 0; }, "[tools]\n\n"},
      // An empty proxy type is what the clients read as http.
      {"proxy port", [](Config& c) { c.Network.Proxy.Port = 8080; },
       "[network]\n[network.proxy]\ntype = \"http\"\nport = 8080\n\n"},
      {"sandbox network", [](Config& c) { c.Sandbox.Network = false; },
       "[sandbox]\nnetwork = false\n\n"},
      {"sandbox enforce", [](Config& c) { c.Sandbox.Bash = "ENFORCE"; }, "[sandbox]\n\n"},
      {"skills paths", [](Config& c) { c.Skills.Paths = {"a"}; }, "[skills]\npaths = [\"a\"]\n"},
      {"skills disabled", [](Config& c) { c.Skills.DisabledSkills = {"review", "review", "bad name"}; },
       "[skills]\ndisabled_skills = [\"review\"]\n\n"},
      {"nan temperature",
       [](Config& c) { c.Agent.Temperature = std::numeric_limits<double>::quiet_NaN(); },
       "[agent]\ntemperature = nan\n\n"},
      {"top level", [](Config& c) { c.ConfigVersion = 4; c.DefaultModel = ""; c.Language = "en"; },
       "config_version = 4\ndefault_model = \"\"\nlanguage = \"en\"\n"},
      {"permissions", [](Config& c) { c.Permissions = {.Mode = "", .Allow = {"Read"}, .Deny = {"Bash"}}; },
       "[permissions]\ndeny = [\"Bash\"]\nallow = [\"Read\"]\n\n"},
      {"serve", [](Config& c) { c.Serve.AuthMode = "password"; c.Serve.PasswordHash = "$2a$x"; },
       "[serve]\nauth_mode = \"password\"\npassword_hash = \"$2a$x\"\n\n"},
      {"search and shell",
       [](Config& c) { c.Tools.Search.RgPath = "/opt/rg"; c.Tools.Shell.Prefer = "zsh"; },
       "[tools]\n\n[tools.search]\nrg_path = \"/opt/rg\"\n\n[tools.shell]\nprefer = \"zsh\"\n\n"},
      {"plan mode tools", [](Config& c) { c.Agent.PlanModeAllowedTools = {"web_fetch"}; },
       "[agent]\nplan_mode_allowed_tools = [\"web_fetch\"]\n\n"},
      {"prompt", [](Config& c) { c.Agent.SystemPrompt = "  你好\n[注意] C:\\x  \n"; },
       "[agent]\nsystem_prompt = \"\"\"\n你好\n[注意] C:\\\\x\"\"\"\n\n"},
      {"plugin", [](Config& c) { c.Plugins = {PluginEntry{.Name = "a", .URL = "u", .AutoStart = true}}; },
       "[[plugins]]\nname    = \"a\"\nurl     = \"u\"\nauto_start = true\n\n"},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    c.set(cfg);
    EXPECT_EQ(RenderTOMLProjectDelta(&cfg), c.want) << c.name;
  }
}

TEST(ProjectDelta, ProjectProvidersOnly) {
  Config c = Default();
  ProviderEntry team = c.Providers[0];
  team.Name = "team";
  team.Price.reset();
  team.Prices.reset();
  c.Providers.push_back(team);
  c.providerSources = {{"deepseek-flash", "user"}, {"deepseek-pro", "user"}, {"team", "project"}};
  const std::string delta = RenderTOMLProjectDelta(&c);
  EXPECT_EQ(delta,
            "[[providers]]\nname        = \"team\"\nkind        = \"openai\"\n"
            "base_url    = \"https://api.deepseek.com\"\nmodel       = \"deepseek-v4-flash\"\n"
            "api_key_env = \"DEEPSEEK_API_KEY\"\n"
            "balance_url = \"https://api.deepseek.com/user/balance\"\ncontext_window = 1000000\n\n");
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
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Every section a project file may hold, changed and set back, in the file a person wrote: the
// result is valid TOML for both readers, reads back as the document and keeps the lines the
// save has no business with.
TEST(ProjectSave, EverySectionChangesAndGoesBack) {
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
         ProviderEntry p = Default().Providers[0];
         p.Name = "team";
         p.Prices = PriceMap{{"a b", {1, 2, 3, "USD"}}};
         c.Providers.push_back(p);
       }},
      {"tools", [](Config& c) { c.Tools.Enabled = {"read_file"}; c.Tools.BashTimeoutSeconds = 30; }},
      {"tools nested", [](Config& c) {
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
  const std::string fresh = RenderTOMLForScope(nullptr, "project");
  std::vector<std::string> outs;
  std::vector<std::string> names;
  for (const std::string& base : {std::string(kProjectFile), fresh}) {
    for (const Case& c : cases) {
      names.push_back(std::string(c.name) + (base == fresh ? " (fresh file)" : ""));
      const Config before = DecodeOverDefault(base);
      Config cfg = before;
      c.edit(cfg);
      const std::string out = mergeProjectTOMLText(base, cfg);
      EXPECT_EQ(out == base, cfg == before) << names.back();
      const Config back = DecodeOverDefault(out);
      EXPECT_EQ(RenderTOMLProjectDelta(&back), RenderTOMLProjectDelta(&cfg))
          << names.back() << "\n" << out;
      EXPECT_EQ(back.Plugins, cfg.Plugins) << names.back();
      const std::string first_line = base.substr(0, base.find('\n') + 1);
      EXPECT_EQ(out.rfind(first_line, 0), 0u) << names.back();
      if (base != fresh) {
        EXPECT_NE(out.find("[custom_table]\n# not ours\nkey = 1\n"), std::string::npos) << names.back();
      }
      // Saving the same document again changes nothing.
      EXPECT_EQ(mergeProjectTOMLText(out, back), out) << names.back();
      outs.push_back(out);
    }
  }
  std::vector<render_testing::Parsed> parsed = render_testing::PythonTOMLMany(outs);
  for (size_t i = 0; i < outs.size(); ++i) {
    EXPECT_TRUE(parsed[i].ok) << names[i] << ": " << parsed[i].error << "\n" << outs[i];
  }
}

TEST(ProjectSave, UnchangedDocumentKeepsEveryByte) {
  const Config cfg = DecodeOverDefault(kProjectFile);
  EXPECT_EQ(mergeProjectTOMLText(kProjectFile, cfg), kProjectFile);
}

TEST(ProjectSave, ChangedTableIsTheOnlyDifference) {
  Config cfg = DecodeOverDefault(kProjectFile);
  cfg.Permissions.Allow = {"Bash(go test:*)"};
  cfg.UI.Theme = "dark";
  const std::string after = mergeProjectTOMLText(kProjectFile, cfg);
  // The changed table gains its key beside the person's comment; the new table is appended.
  EXPECT_EQ(Diff(kProjectFile, after),
            "7a8\n"
            "> theme = \"dark\"\n"
            "24a26,29\n"
            "> \n"
            "> [permissions]\n"
            "> allow = [\"Bash(go test:*)\"]\n"
            "> \n");
  EXPECT_EQ(DecodeOverDefault(after).Permissions.Allow, cfg.Permissions.Allow);
}

TEST(ProjectSave, CommentedFreshFileChangesOnlyTheSettingsLine) {
  testing_support::TestHome home;
  const std::string fresh = RenderTOMLForScope(nullptr, "project");
  Config cfg = DecodeOverDefault(fresh);
  cfg.Permissions.Mode = "allow";
  const std::string after = mergeProjectTOMLText(fresh, cfg);
  const std::string diff = Diff(fresh, after);
  EXPECT_NE(diff.find("c"), std::string::npos);
  EXPECT_EQ(diff.substr(diff.find('\n') + 1), "< mode  = \"ask\"\n---\n> mode = \"allow\"\n");
  // And back: the line goes, the file reads the default again.
  cfg.Permissions.Mode = "ask";
  const std::string back = mergeProjectTOMLText(after, cfg);
  EXPECT_EQ(DecodeOverDefault(back).Permissions.Mode, "ask");
  EXPECT_EQ(back.find("mode = \"allow\""), std::string::npos);
  EXPECT_NE(back.find("# ask = [\"Edit(src/**)\"]   # force a prompt even if otherwise allowed\n"),
            std::string::npos);
}

TEST(ProjectSave, SettingsGoBackToTheirDefaults) {
  Config cfg = DecodeOverDefault(kProjectFile);
  const Config d = Default();
  cfg.Sandbox = d.Sandbox;            // bash back to enforce, network back on
  cfg.DefaultModel = d.DefaultModel;  // top-level key back
  cfg.UI.ShowReasoning = false;
  const std::string after = mergeProjectTOMLText(kProjectFile, cfg);
  const Config back = DecodeOverDefault(after);
  EXPECT_EQ(back.Sandbox, d.Sandbox);
  EXPECT_EQ(back.DefaultModel, d.DefaultModel);
  EXPECT_EQ(back.UI, d.UI);
  EXPECT_EQ(back.Agent.SystemPrompt, cfg.Agent.SystemPrompt);
  // Only the assignments go (the project no longer overrides the user file there); the tables
  // keep their headers and the person's comments.
  EXPECT_EQ(Diff(kProjectFile, after),
            "3d2\n"
            "< default_model = \"deepseek-pro\"  # the team's choice\n"
            "7d5\n"
            "< show_reasoning = true   # we like to read it\n"
            "19,20d16\n"
            "< bash = \"off\"\n"
            "< network = false\n");
}

TEST(ProjectSave, PromptLinesThatLookLikeHeadersStayInsideTheTable) {
  Config cfg = DecodeOverDefault(kProjectFile);
  cfg.Agent.Temperature = 0.5;
  const std::string after = mergeProjectTOMLText(kProjectFile, cfg);
  render_testing::ExpectSameInBothReaders(after);
  const Config back = DecodeOverDefault(after);
  EXPECT_EQ(back.Agent.Temperature, 0.5);
  EXPECT_EQ(back.Agent.SystemPrompt, "你是本所的助手。\n[注意]\n只引用现行有效的法律。");
  EXPECT_EQ(back.Sandbox.Bash, "off");
}

TEST(ProjectSave, ToolServersAndLanguageServersFollowTheDocument) {
  const std::string file =
      "[lsp]\nenabled = true\n\n[lsp.servers.go]\ncommand = \"gopls\"\n\n"
      "[[plugins]]\nname = \"a\"\ncommand = \"x\"\n\n"
      "[permissions]\nmode = \"allow\"\n";
  Config cfg = DecodeOverDefault(file);
  cfg.LSP.Servers.erase("go");
  cfg.LSP.Servers["py"].Command = "pylsp";
  cfg.Plugins.clear();
  const std::string after = mergeProjectTOMLText(file, cfg);
  const Config back = DecodeOverDefault(after);
  EXPECT_EQ(back.LSP, cfg.LSP);
  EXPECT_TRUE(back.Plugins.empty());
  EXPECT_EQ(back.Permissions.Mode, "allow");
  EXPECT_EQ(after.find("gopls"), std::string::npos);
}

TEST(ProjectSave, FormsTheEditorCannotFollowStillReadBack) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"dotted keys", "sandbox.bash = \"off\"\n\n[ui]\nshow_reasoning = true\n"},
      {"inline table", "sandbox = { bash = \"off\" }\n"},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    cfg.Sandbox.Network = false;
    const std::string after = mergeProjectTOMLText(c.file, cfg);
    const Config back = DecodeOverDefault(after);
    EXPECT_EQ(back.Sandbox, cfg.Sandbox) << c.name << "\n" << after;
  }
}

TEST(ProjectSave, TextThatIsNotTOMLIsEditedLineByLine) {
  const std::string file = "# draft\n[sandbox]\nbash = \"off\"\n\n[notes]\nthis is = = not toml\n";
  Config cfg = Default();
  cfg.Sandbox.Network = false;
  EXPECT_EQ(mergeProjectTOMLText(file, cfg),
            "# draft\n[sandbox]\nnetwork = false\n\n[notes]\nthis is = = not toml\n");
}

TEST(ProjectSave, VersionLineKeepsItsPlace) {
  const std::string file = "# v\nconfig_version = 2\nlanguage = \"zh\"\n\n[ui]\ntheme = \"dark\"\n";
  Config cfg = DecodeOverDefault(file);
  cfg.ConfigVersion = 3;
  EXPECT_EQ(mergeProjectTOMLText(file, cfg),
            "# v\nconfig_version = 3\nlanguage = \"zh\"\n\n[ui]\ntheme = \"dark\"\n");
}

}  // namespace
}  // namespace vusk::config
