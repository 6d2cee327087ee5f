/*
 * Pins the exact text of the project delta, both for settings that must leave it empty and for
 * settings that must write a given section. The two table tests take a fresh Default() for each
 * case, change it through the case's function and compare the whole string, so a moved key or an
 * extra blank line fails. The last test adds provider sources, which decide the providers that
 * reach the delta.
 */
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

// Besides user-only keys, this covers values that count as no change: a built-in prompt with extra
// outer white space, and a prompt of white space alone.
TEST(ProjectDelta, DefaultsAndUserOnlySettingsRenderNothing) {
  EXPECT_EQ(RenderTOMLProjectDelta(nullptr), "");
  const Config d = Default();
  EXPECT_EQ(RenderTOMLProjectDelta(&d), "");
  // A plain function pointer is enough here because the lambdas capture nothing.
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
         // The address now differs from the default, so a comparison of values alone would write
         // this provider. The sources set next mark both names as the user's, and that must keep
         // the delta empty.
         c.Providers[0].BaseURL = "https://elsewhere.example.com";
         c.providerSources = {{"deepseek-flash", "user"}, {"deepseek-pro", "user"}};
       }},
  };
  for (const Case& c : cases) {
    // A new configuration for each case keeps one change from reaching the next.
    Config cfg = Default();
    c.set(cfg);
    EXPECT_EQ(RenderTOMLProjectDelta(&cfg), "") << c.name;
  }
}

TEST(ProjectDelta, ExactTexts) {
  // A changed section writes its header even if the changed key is not written: a bash timeout of
  // 0 gives just "[tools]\n\n". Numbers are not clamped here: 100000 stays 100000, while the full
  // document writes 86400. The list {"review", "review", "bad name"} comes out as "review" once,
  // without the duplicate and the name with a space. The prompt loses its outer white space and
  // has its backslash doubled, but keeps the line that looks like a section header.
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
      {"serve streams", [](Config& c) { c.Serve.MaxStreams = 100; }, "[serve]\nmax_streams = 100\n\n"},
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
  // A copy, so the renaming below leaves the default entry as it was.
  ProviderEntry team = c.Providers[0];
  team.Name = "team";
  // Clears any prices the copy brought along, so the expected text needs no price keys.
  team.Price.reset();
  team.Prices.reset();
  c.Providers.push_back(team);
  // Sources are looked up by provider name. Of the three entries only "team" belongs to the
  // project, so the text must hold one [[providers]] block.
  c.providerSources = {{"deepseek-flash", "user"}, {"deepseek-pro", "user"}, {"team", "project"}};
  const std::string delta = RenderTOMLProjectDelta(&c);
  EXPECT_EQ(delta,
            "[[providers]]\nname        = \"team\"\nkind        = \"openai\"\n"
            "base_url    = \"https://api.deepseek.com\"\nmodel       = \"deepseek-v4-flash\"\n"
            "api_key_env = \"DEEPSEEK_API_KEY\"\n"
            "balance_url = \"https://api.deepseek.com/user/balance\"\ncontext_window = 1000000\n\n");
}

}  // namespace
}  // namespace vusk::config
