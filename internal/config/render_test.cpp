/*
 * Checks the commented TOML documents that RenderTOMLForScope writes for the user, project and
 * full scopes. Rich() builds a configuration full of awkward values, and the round-trip test
 * renders it, decodes the text over the defaults and renders it again. The other tests look for
 * exact fragments, or cut the text between two markers, to pin wording, section order, what a
 * scope leaves out and how odd values are normalised. A change to a comment in the rendered
 * document can therefore fail a test here just as a changed value can.
 */
#include "internal/config/render.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/config/accessors.h"
#include "internal/config/render_delta.h"
#include "internal/config/render_test_support.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using render_testing::DecodeOverDefault;
using render_testing::ExpectSameInBothReaders;

// An exact substring search, which also matches inside a commented-out line. Some expectations
// therefore start with a line break: "\nmax_depth = 5" cannot match "# max_depth = 5".
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every setting of the schema set, each already in the form the renderer writes it (so the
// whole record reads back unchanged), with awkward texts where a file format could break.
Config Rich() {
  // The documents are decoded over Default() too, so a field left alone here has the same value on
  // both sides of the later comparison.
  Config c = Default();
  c.ConfigVersion = 3;
  c.DefaultModel = "work/gpt";
  c.Language = "zh";
  c.CredentialsStore = "file";
  // Assigning a braced value replaces the whole struct, so a field not named here gets its type's
  // own initial value and not the one from Default(). CloseBehavior stays empty because the user
  // scope does not write the old [ui] key, and a value here would be lost on the way back.
  c.UI = {.Theme = "dark", .ThemeStyle = "aurora", .ShortcutLayout = "desktop",
          .CloseBehavior = "", .ShowReasoning = true};
  c.Desktop.Language = "en";
  c.Desktop.LayoutStyle = "classic";
  c.Desktop.Theme = "dark";
  c.Desktop.ThemeStyle = "slate";
  c.Desktop.CloseBehavior = "quit";
  c.Desktop.DisplayMode = "compact";
  c.Desktop.StatusBarStyle = "icon";
  // Takes two valid names in reversed order, so the read-back must keep the order of the list. The
  // default list needs at least three entries for items[2] to exist.
  const StringList items = DefaultDesktopStatusBarItems();
  c.Desktop.StatusBarItems = {items[2], items[0]};
  c.Desktop.CheckUpdates = true;
  c.Desktop.Telemetry = false;
  c.Desktop.Metrics = false;
  c.Desktop.ProviderAccess = {"work", "deepseek-pro"};
  c.Desktop.ExpandThinking = true;
  c.Desktop.PrimaryLegalSource = "wk";
  c.Notifications = {.Enabled = true, .TurnDone = false, .ApprovalRequest = true, .AskRequest = false};

  AgentConfig& a = c.Agent;
  // One text with the hard cases for a multi-line TOML string: a line that looks like a section
  // header, backslashes, three quotes in a row, a tab, a carriage return, and a final quote that
  // would touch the closing delimiter.
  a.SystemPrompt = "你是律师助手。\n[注意]\n路径 C:\\案卷\\2024 与 \"\"\" 引号\n\ttab\r\nend\"";
  a.SystemPromptFile = "prompts/sys.md";
  a.MaxSteps = 40;
  a.PlannerMaxSteps = 8;
  a.Temperature = 0.3;
  a.PlannerModel = "work/gpt";
  a.SubagentModel = "deepseek-pro";
  // A key with a space, as in "security review", has to be quoted, since a bare TOML key allows
  // only letters, digits, underscores and dashes.
  a.SubagentModels = {{"review", "work/gpt"}, {"security review", "x"}};
  a.SubagentEffort = "high";
  a.SubagentEfforts = {{"task", "max"}};
  a.OutputStyle = "concise";
  a.AutoPlan = "on";
  a.ReasoningLanguage = "en";
  a.AutoPlanClassifier = "deepseek-flash";
  a.SoftCompactRatio = 0.45;
  a.CompactRatio = 0.75;
  a.CompactForceRatio = 0.95;
  a.Keep = StringList{"errors", "user_marked"};
  a.RecentKeep = 4;
  a.ColdResumePrune = false;
  a.PlanModeAllowedTools = {"web_fetch", "mcp__docs__search"};

  ProviderEntry work;
  work.Name = "work";
  work.Kind = "openai";
  work.BaseURL = "https://llm.example.com/v1";
  work.Models = {"gpt", "gpt-mini"};
  work.Default = "gpt";
  work.ModelsURL = "https://llm.example.com/v1/models";
  work.APIKeyEnv = "WORK_KEY";
  work.BalanceURL = "https://llm.example.com/balance";
  work.ContextWindow = 200000;
  // The prices run from 0.00001 to 1.5e6 and include whole numbers, so a number format that rounds
  // or drops digits shows up when the records are compared.
  work.Price = provider::Pricing{0.1, 1, 4, "¥"};
  work.Prices = PriceMap{{"gpt", {0.00001, 2.5, 1.5e6, "$"}}, {"gpt mini", {0, 0.5, 1, "¥"}}};
  work.Thinking = "enabled";
  work.Effort = "high";
  work.Vision = true;
  work.VisionModels = StringList{"gpt"};
  work.VisionDetail = "high";
  work.ReasoningProtocol = "openai";
  work.SupportedEfforts = {"low", "high"};
  work.DefaultEffort = "high";
  work.NoProxy = true;
  ProviderEntry local;
  local.Name = "local";
  local.Kind = "anthropic";
  local.Model = "claude";
  // Replaces the default providers instead of adding to them, and the decoded document must do the
  // same for the records to match. The second entry sets a single Model and leaves the rest empty,
  // which covers absent keys.
  c.Providers = {work, local};

  c.Tools.Enabled = {"read_file", "bash"};
  c.Tools.BashTimeoutSeconds = 60;
  // Must stay within the limit the renderer applies: 100000 would be written as 86400 and the
  // record would no longer read back unchanged.
  c.Tools.BackgroundJobs.StalledWarningSeconds = 300;
  c.Tools.Search = {.Engine = "rg", .RgPath = "/usr/bin/rg"};
  c.Tools.Shell = {.Prefer = "bash", .Path = "/bin/bash"};
  // The last rule holds the value \\server\share with three backslashes, and they must survive
  // escaping and decoding without one being lost or doubled.
  c.Permissions = {.Mode = "allow", .Allow = {"Bash(go test:*)"}, .Ask = {"Edit(src/**)"},
                   .Deny = {"Bash(rm -rf*)", "Read(\\\\server\\share)"}};
  // The mode has to be lower case: "OFF" would be written as "enforce" and the comparison would
  // fail.
  c.Sandbox = {.WorkspaceRoot = "/srv/案卷", .AllowWrite = {"/tmp"}, .Bash = "off", .Network = false};
  c.Network.ProxyMode = "custom";
  c.Network.ProxyURL = "socks5://127.0.0.1:7890";
  c.Network.NoProxy = "localhost,.local";
  // The ${...} text here, and in the tool server settings below, must come back as written. A
  // reader that put in the variable's value would change the record.
  c.Network.Proxy = {.Type = "socks5", .Server = "127.0.0.1", .Port = 7890, .Username = "u",
                     .Password = "${PROXY_PASS}"};

  PluginEntry docs;
  docs.Name = "docs";
  docs.Command = "docs-server";
  docs.Args = {"--root", "C:\\docs"};
  docs.Env = {{"DOCS_TOKEN", "${DOCS_TOKEN}"}};
  docs.AutoStart = false;
  PluginEntry remote;
  remote.Name = "remote tools";
  remote.Type = "http";
  remote.URL = "https://mcp.example.com/mcp";
  // Without quotes the dot in "X.Api Key" would split it into nested keys, and the space would not
  // parse. The two names are given out of alphabetical order, while the document writes
  // Authorization first.
  remote.Headers = {{"X.Api Key", "Bearer ${K}"}, {"Authorization", "a\"b"}};
  c.Plugins = {docs, remote};

  // MaxDepth has to lie between 1 and 5, because values outside are clamped, and 0 would leave
  // only the commented example.
  c.Skills = {.Paths = {"~/my-skills"}, .ExcludedPaths = {"~/.agents/skills"},
              .DisabledSkills = {"review"}, .MaxDepth = 2};
  c.Statusline.Command = "my-statusline.sh --json";
  c.LSP.Enabled = false;
  c.LSP.Servers["clangd"] = {.Command = "clangd", .Args = {"--background-index"},
                             .Env = {{"A", "1"}}, .LanguageID = "cpp", .Extensions = {".cc", ".h"},
                             .InstallHint = "apt install clangd"};
  // This name lands in a table header, [lsp.servers.…], where the space calls for quotes too. Only
  // the command is set, so the other fields must read back empty.
  c.LSP.Servers["my server"] = {.Command = "srv"};

  BotConfig& b = c.Bot;
  b.Enabled = true;
  b.Model = "work/gpt";
  b.ToolApprovalMode = "auto";
  b.MaxSteps = 10;
  b.DebounceMs = 500;
  b.Allowlist = {.Enabled = true, .AllowAll = false, .QQUsers = {"1"}, .FeishuUsers = {"ou_x"},
                 .WeixinUsers = {}, .QQGroups = {"g"}, .FeishuGroups = {}, .WeixinGroups = {"w"}};
  b.QQ = {.Enabled = true, .AppID = "qq-app", .AppSecretEnv = "QQ_SECRET", .Sandbox = true};
  b.Feishu.Enabled = true;
  b.Feishu.AppID = "cli_x";
  b.Feishu.VerificationToken = "vt";
  b.Feishu.WebhookPort = 9000;
  b.Weixin.Enabled = true;
  BotConnectionConfig conn;
  conn.ID = "conn-1";
  conn.Provider = "feishu";
  conn.Domain = "lark";
  conn.Label = "律所群";
  conn.Enabled = true;
  conn.Status = "connected";
  conn.Model = "deepseek-pro";
  conn.ToolApprovalMode = "ask";
  conn.WorkspaceRoot = "/srv/案卷";
  conn.Credential = {.AppID = "cli_y", .AppSecretEnv = "LARK_SECRET"};
  conn.SessionMappings = {{.RemoteID = "oc_1", .SessionID = "s1", .ChatType = "group",
                           .UpdatedAt = "2026-01-02T03:04:05Z"}};
  conn.LastError = "timeout \"x\"";
  conn.CreatedAt = "2026-01-01T00:00:00Z";
  // The second connection has nothing but an ID, so its unset fields must neither stop the
  // document from parsing nor pick up values from the connection before it.
  b.Connections = {conn, BotConnectionConfig{.ID = "conn-2"}};

  c.Serve = {.AuthMode = "token", .Token = "tok", .PasswordHash = "", .BehindProxy = true};
  return c;
}

// GoogleTest builds a new fixture object for each test, so home_ exists before the test body
// starts and is destroyed after it. No test uses it by name; only its lifetime matters.
class RenderTest : public ::testing::Test {
 protected:
  testing_support::TestHome home_;
};

TEST_F(RenderTest, WholeDocumentsReadBackInEveryScope) {
  const Config rich = Rich();
  // A null configuration renders the defaults. The cast gives both list elements the same type,
  // which the loop's initializer list needs.
  for (const Config* cfg : {static_cast<const Config*>(nullptr), &rich}) {
    for (const char* scope : {"user", "project", "full"}) {
      SCOPED_TRACE(std::string(scope) + (cfg ? " rich" : " default"));
      const std::string text = RenderTOMLForScope(cfg, scope);
      ExpectSameInBothReaders(text);
      // Read back and rendered again, the document does not change.
      const Config back = DecodeOverDefault(text);
      // Compares text with text, so it also works for the null case, where there is no record to
      // compare with.
      EXPECT_EQ(RenderTOMLForScope(&back, scope), text);
      // The user and full scopes carry the complete record, so it must come back equal.
      if (cfg != nullptr && std::string(scope) != "project") {
        EXPECT_EQ(back, rich);
      } else if (cfg != nullptr) {
        // The project scope leaves out the user-only settings, so the decoded record holds their
        // defaults and cannot equal the rich one. Comparing the two deltas limits the check to
        // what a project may set.
        EXPECT_EQ(RenderTOMLProjectDelta(&back), RenderTOMLProjectDelta(&rich));
      }
    }
  }
}

// [serve] is written only when it is set. The default document must lack it and still decode to an
// untouched ServeConfig, while the rich one must show it along with the search, shell and plan
// mode settings.
TEST_F(RenderTest, SettingsOutsideTheCommentedLayoutSurviveAReadBack) {
  const Config back = DecodeOverDefault(RenderTOMLForScope(nullptr, "user"));
  EXPECT_EQ(back.Serve, ServeConfig{});
  const Config rich = Rich();
  const std::string text = RenderTOMLForScope(&rich, "user");
  EXPECT_TRUE(Has(text, "[serve]\nauth_mode = \"token\""));
  EXPECT_TRUE(Has(text, "[tools.search]\n"));
  EXPECT_TRUE(Has(text, "[tools.shell]\n"));
  EXPECT_TRUE(Has(text, "plan_mode_allowed_tools = [\"web_fetch\", \"mcp__docs__search\"]"));
  EXPECT_FALSE(Has(RenderTOMLForScope(nullptr, "user"), "[serve]"));
}

// Scope names match exactly, so "User" with a capital is unknown and falls back to full. The last
// check shows that the user and full documents do differ, without which the equalities would say
// little.
TEST_F(RenderTest, UnknownScopesRenderAsFull) {
  const Config rich = Rich();
  const std::string full = RenderTOMLForScope(&rich, "full");
  EXPECT_EQ(RenderTOMLForScope(&rich, "User"), full);
  EXPECT_EQ(RenderTOMLForScope(&rich, ""), full);
  EXPECT_NE(RenderTOMLForScope(nullptr, "user"), RenderTOMLForScope(nullptr, "full"));
}

TEST_F(RenderTest, HeaderAndTopLevelKeys) {
  Config c = Default();
  // A version of -1 is written as 3. The empty default model is still written, as "", so that
  // reading the document back does not restore the built-in model.
  c.ConfigVersion = -1;
  c.DefaultModel = "";
  const std::string text = RenderTOMLForScope(&c, "user");
  // Cuts the text before the first "[ui]", so that marker must not appear in the header comments.
  EXPECT_EQ(text.substr(0, text.find("[ui]")),
            "# VUSK configuration.\n"
            "# Resolution order: flag > ./vusk.toml > ~/.vusk/config.toml > built-in defaults.\n"
            "# Fields marked user/global only are not overridden by ./vusk.toml.\n"
            "# Secrets are named via api_key_env and stored in VUSK's global .env; never put keys "
            "here.\n\n"
            "config_version = 3   # schema marker for diagnostics; old versions may ignore it\n"
            "default_model = \"\"\n"
            "# language      = \"zh\"   # ui/model language; empty = auto-detect from $LANG / "
            "$BRIMLOW_LANG\n"
            "credentials_store = \"auto\"   # legacy compatibility; provider keys are saved in "
            "VUSK's global .env\n\n");
}

TEST_F(RenderTest, FixedSectionsOfTheDefaults) {
  const std::string text = RenderTOMLForScope(nullptr, "user");
  const size_t from = text.find("[tools]\n");
  const size_t to = text.find("# Bot gateway");
  // Both markers have to be found before the cut: substr throws when its start is npos, and a
  // missing end would give a wrong length.
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(text.substr(from, to - from),
            "[tools]\n"
            "enabled = []   # empty = all built-in tools\n"
            "bash_timeout_seconds = 120   # foreground safety cap; set 0 for no tool-local cap\n\n"
            "[tools.background_jobs]\n"
            "stalled_warning_seconds = 900   # warn once per background job after this many quiet "
            "seconds; 0 disables\n\n"
            "[lsp]\n"
            "enabled = true   # language server tools; servers launch lazily when used\n"
            "# [lsp.servers.go]\n# command = \"gopls\"\n# args = []\n# extensions = [\".go\"]\n\n"
            "[skills]\n"
            "# paths = [\"~/my-skills\", \"../shared/skills\"]   # extra custom skill roots\n"
            "# excluded_paths = [\"~/.agents/skills\"]   # hide convention roots without deleting "
            "folders\n"
            "# max_depth = 3   # nested scan depth; set 1 for legacy root-only discovery\n"
            "# disabled_skills = [\"review\"]   # hide noisy or unwanted skills\n\n"
            "[permissions]\n"
            "# Per-call gating. mode = writer fallback when no rule matches: ask|allow|deny.\n"
            "# Readers always default to allow. Precedence: deny > ask > allow > fallback.\n"
            "# Rules are \"Tool\" or \"Tool(specifier)\"; e.g. Bash(go test:*), Edit(src/**).\n"
            "mode  = \"ask\"\n"
            "# deny = [\"Bash(rm -rf*)\", \"Bash(git push*)\"]   # hard-blocked in every mode\n"
            "# allow = [\"Bash(go test:*)\", \"Bash(git status:*)\"]   # never prompted\n"
            "# ask = [\"Edit(src/**)\"]   # force a prompt even if otherwise allowed\n\n"
            "[sandbox]\n"
            "# Confine tool blast radius. File-writers (write_file/edit_file/multi_edit/move_file)\n"
            "# may only write under workspace_root (empty = current dir) and allow_write extras.\n"
            "# bash = \"enforce\" (default) jails each command (macOS Seatbelt/Linux bubblewrap).\n"
            "# Missing enforcement blocks bash fail-closed; \"off\" explicitly disables it.\n"
            "# workspace_root = \"\"            # default: current working directory\n"
            "# allow_write = [\"/tmp\"]          # extra dirs writers may also modify\n"
            "bash    = \"enforce\"\n"
            "network = true\n\n"
            "[statusline]\n"
            "# A custom status line: a command whose first stdout line replaces the built-in\n"
            "# data row. It receives {\"model\",\"contextUsed\",\"contextWindow\",\"cwd\"} as JSON on "
            "stdin.\n"
            "# command = \"my-statusline.sh\"\n\n");
}

TEST_F(RenderTest, ProjectScopeLeavesOutUserSettingsAndDefaults) {
  const std::string text = RenderTOMLForScope(nullptr, "project");
  for (const char* absent : {"credentials_store", "[desktop]", "[notifications]", "max_steps  ",
                             "planner_max_steps", "auto_plan  ", "[ui]", "[network]",
                             "[[providers]]", "[bot]"}) {
    EXPECT_FALSE(Has(text, absent)) << absent;
  }
  EXPECT_TRUE(Has(text, "default_model = \"deepseek-flash\"\n"
                        "# language      = \"zh\"   # ui/model language; empty = auto-detect from "
                        "$LANG / $BRIMLOW_LANG\n\n[agent]\n"));
  // Each change below must bring back a section that the defaults left out. [bot] does appear in
  // this document once the bot is enabled, although the project delta ignores the same change.
  Config c = Default();
  c.UI.ShowReasoning = true;
  c.Network.Proxy.Port = 1080;
  c.Bot.Enabled = true;
  c.Providers[0].resolvedAPIKey = "sk-resolved";  // differs in a hidden field only
  const std::string changed = RenderTOMLForScope(&c, "project");
  for (const char* present : {"[ui]\n", "[network]\n", "[network.proxy]\n", "[[providers]]\n", "[bot]\n"}) {
    EXPECT_TRUE(Has(changed, present)) << present;
  }
  // The resolved key is enough to make the provider count as changed, but its value must not reach
  // the text.
  EXPECT_FALSE(Has(changed, "sk-resolved"));
}

TEST_F(RenderTest, ProjectScopeShowsTheProjectsOwnProviders) {
  Config c = Default();
  ProviderEntry user = c.Providers[0];
  user.Name = "mine";
  ProviderEntry proj = user;
  proj.Name = "team";
  // Keeps the name "mine" and changes only the address: this is a project entry hidden by the
  // user's entry of the same name.
  ProviderEntry hidden = user;
  hidden.BaseURL = "https://project.example.com";
  c.Providers = {user, proj};
  c.providerSources = {{"mine", "user"}, {"team", "project"}};
  c.shadowedProjectProviders = {hidden};
  const Config scoped = projectScopedConfigForRender(c);
  // The user's own "mine" drops out, "team" stays, and the hidden project entry follows it. The
  // result is again two providers, so the names and addresses have to be checked as well as the
  // size.
  ASSERT_EQ(scoped.Providers.size(), 2u);
  EXPECT_EQ(scoped.Providers[0].Name, "team");
  EXPECT_EQ(scoped.Providers[1].BaseURL, "https://project.example.com");
  EXPECT_EQ(c.Providers.size(), 2u);  // the source is untouched
  const std::string text = RenderTOMLForScope(&c, "project");
  // If "team" were missing, find would return npos, the largest value, and the comparison would
  // fail as well.
  EXPECT_LT(text.find("name        = \"team\""), text.find("name        = \"mine\""));
  EXPECT_TRUE(Has(text, "base_url    = \"https://project.example.com\""));
  // The user scope keeps the user's entry, with the address copied from the default provider.
  EXPECT_TRUE(Has(RenderTOMLForScope(&c, "user"), "base_url    = \"https://api.deepseek.com\""));
}

TEST_F(RenderTest, NormalisedAndClampedValues) {
  // Out-of-range numbers go to a limit or a default: depth 9 becomes 5 and -2 becomes 1, a stall
  // warning of 100000 becomes 86400, and a bash timeout of -5 becomes 120. Zero is a real value
  // for both timeouts and is written as 0, but for the depth it means unset and leaves the
  // commented example. " ASK " is trimmed and matched without regard to case, giving "on", whereas
  // the sandbox mode "OFF" is not recognised and becomes "enforce".
  struct Case {
    const char* name;
    void (*set)(Config&);
    const char* want;
  } cases[] = {
      {"bash timeout unset", [](Config&) {}, "bash_timeout_seconds = 120   #"},
      {"bash timeout negative", [](Config& c) { c.Tools.BashTimeoutSeconds = -5; },
       "bash_timeout_seconds = 120   #"},
      {"bash timeout zero", [](Config& c) { c.Tools.BashTimeoutSeconds = 0; },
       "bash_timeout_seconds = 0   #"},
      {"stalled unset", [](Config&) {}, "stalled_warning_seconds = 900   #"},
      {"stalled too large",
       [](Config& c) { c.Tools.BackgroundJobs.StalledWarningSeconds = 100000; },
       "stalled_warning_seconds = 86400   #"},
      {"stalled zero", [](Config& c) { c.Tools.BackgroundJobs.StalledWarningSeconds = 0; },
       "stalled_warning_seconds = 0   #"},
      {"depth high", [](Config& c) { c.Skills.MaxDepth = 9; }, "\nmax_depth = 5   #"},
      {"depth low", [](Config& c) { c.Skills.MaxDepth = -2; }, "\nmax_depth = 1   #"},
      {"depth zero", [](Config&) {}, "\n# max_depth = 3   #"},
      {"empty proxy type", [](Config&) {}, "\ntype = \"http\"   # http|https|socks5|socks5h\n"},
      {"auto plan ask", [](Config& c) { c.Agent.AutoPlan = " ASK "; }, "auto_plan   = \"on\"   #"},
      {"bash mode", [](Config& c) { c.Sandbox.Bash = "OFF"; }, "bash    = \"enforce\"\n"},
      {"nan temperature",
       [](Config& c) { c.Agent.Temperature = std::numeric_limits<double>::quiet_NaN(); },
       "temperature       = nan\n"},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    c.set(cfg);
    const std::string text = RenderTOMLForScope(&cfg, "user");
    EXPECT_TRUE(Has(text, c.want)) << c.name;
    // NaN equals nothing, not even itself, so the decoded value is tested with isnan.
    if (std::isnan(cfg.Agent.Temperature)) {
      // JSON has no NaN, so only check that both readers take the document.
      EXPECT_TRUE(std::isnan(DecodeOverDefault(text).Agent.Temperature));
      EXPECT_TRUE(render_testing::PythonAccepts(text));
    }
  }
}

// The user and project documents keep only a commented placeholder for the built-in prompt, so it
// is not frozen into a saved file. The full document writes it out.
TEST_F(RenderTest, SystemPromptByScope) {
  const std::string commented =
      "# system_prompt = \"\"\"...\"\"\"   # omit to use the built-in prompt for this version\n";
  Config c = Default();
  EXPECT_TRUE(Has(RenderTOMLForScope(&c, "user"), commented));
  EXPECT_TRUE(Has(RenderTOMLForScope(&c, "project"), commented));
  // The prompt is compared unescaped, so this holds only while the built-in text contains nothing
  // the renderer has to escape.
  EXPECT_TRUE(Has(RenderTOMLForScope(&c, "full"),
                  "system_prompt = \"\"\"\n" + BuiltinSystemPrompt() + "\"\"\"\n"));
  c.Agent.SystemPrompt = " \n\t ";
  EXPECT_TRUE(Has(RenderTOMLForScope(&c, "user"), commented));
  // TOML drops a line break directly after the opening quotes, so this form reads back as an empty
  // string.
  c.Agent.SystemPrompt = "";
  EXPECT_TRUE(Has(RenderTOMLForScope(&c, "full"), "system_prompt = \"\"\"\n\"\"\"\n"));
}

// The old value "exit" is written as "quit" in both scopes. The project document keeps it under
// the legacy key, while the user document shows it as the desktop setting and leaves the legacy
// line out.
TEST_F(RenderTest, LegacyCloseBehaviorOnlyInProjectScope) {
  Config c = Default();
  c.UI.CloseBehavior = "exit";
  EXPECT_TRUE(Has(RenderTOMLForScope(&c, "project"), "close_behavior = \"quit\"   # legacy"));
  const std::string user = RenderTOMLForScope(&c, "user");
  EXPECT_FALSE(Has(user, "# legacy desktop close behavior"));
  EXPECT_TRUE(Has(user, "close_behavior = \"quit\"   # desktop: quit|background"));
}

// The tool servers come last: the defaults end with the commented example, and the rich
// configuration ends with the headers of its second server.
TEST_F(RenderTest, DocumentEndsWithTheToolServers) {
  const std::string none = RenderTOMLForScope(nullptr, "user");
  const std::string example = "\n# headers = { Authorization = \"Bearer ${STRIPE_KEY}\" }\n";
  EXPECT_EQ(none.substr(none.size() - example.size()), example);
  const Config rich = Rich();
  const std::string text = RenderTOMLForScope(&rich, "user");
  // Headers are sorted by name, a name is quoted only where it needs it, and the quote inside a"b
  // is escaped.
  const std::string last = "headers = { Authorization = \"a\\\"b\", \"X.Api Key\" = \"Bearer ${K}\" }\n";
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
  // The rich prompt contains a carriage return, so this shows that it is written as an escape and
  // never as a raw character.
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace vusk::config
