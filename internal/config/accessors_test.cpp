/*
 * Checks how raw configuration values are read back: defaults, accepted spellings, limits,
 * expansion and the order in which sources are tried. Tests fill the public fields of a Config
 * directly and then call the accessors, so no configuration file is parsed. Table tests run one
 * rule over many inputs. The system prompt tests use real files in a temporary folder, and one of
 * them changes the working directory of the process for a moment.
 */
#include "internal/config/accessors.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vusk::config {
namespace {

using testing::EnvOverride;
using testing::TempDir;

// Each row names a field through its setter, the accessor to call, the raw text and the expected
// answer. The lambdas capture nothing, which is what lets them convert to plain function pointers.
TEST(Appearance, NormalisesRawValues) {
  struct Case {
    const char* what;
    void (*set)(Config&, const char*);
    std::string (Config::*read)() const;
    const char* raw;
    const char* want;
  } cases[] = {
      {"ui theme dark", [](Config& c, const char* v) { c.UI.Theme = v; }, &Config::UITheme, " Dark ", "dark"},
      {"ui theme unknown", [](Config& c, const char* v) { c.UI.Theme = v; }, &Config::UITheme, "sepia", "auto"},
      {"desktop theme AUTO", [](Config& c, const char* v) { c.Desktop.Theme = v; }, &Config::DesktopTheme, "AUTO ", "auto"},
      {"desktop theme unknown", [](Config& c, const char* v) { c.Desktop.Theme = v; }, &Config::DesktopTheme, "sepia", "light"},
      {"desktop theme empty", [](Config& c, const char* v) { c.Desktop.Theme = v; }, &Config::DesktopTheme, "", "light"},
      {"ui palette", [](Config& c, const char* v) { c.UI.ThemeStyle = v; }, &Config::UIThemeStyle, " Nocturne", "nocturne"},
      {"desktop palette unknown", [](Config& c, const char* v) { c.Desktop.ThemeStyle = v; }, &Config::DesktopThemeStyle, "rainbow", ""},
      {"shortcut dual-axis", [](Config& c, const char* v) { c.UI.ShortcutLayout = v; }, &Config::UIShortcutLayout, "Dual_Axis", "desktop"},
      {"shortcut other", [](Config& c, const char* v) { c.UI.ShortcutLayout = v; }, &Config::UIShortcutLayout, "emacs", "classic"},
      {"desktop language zh", [](Config& c, const char* v) { c.Desktop.Language = v; }, &Config::DesktopLanguage, " ZH ", "zh"},
      {"desktop language auto", [](Config& c, const char* v) { c.Desktop.Language = v; }, &Config::DesktopLanguage, "auto", ""},
      {"layout workspace", [](Config& c, const char* v) { c.Desktop.LayoutStyle = v; }, &Config::DesktopLayoutStyle, "Workspace", "workbench"},
      {"layout creation", [](Config& c, const char* v) { c.Desktop.LayoutStyle = v; }, &Config::DesktopLayoutStyle, "creation", "creation"},
      {"layout empty", [](Config& c, const char* v) { c.Desktop.LayoutStyle = v; }, &Config::DesktopLayoutStyle, "", "classic"},
      {"display minimal", [](Config& c, const char* v) { c.Desktop.DisplayMode = v; }, &Config::DesktopDisplayMode, "minimal", "compact"},
      {"display other", [](Config& c, const char* v) { c.Desktop.DisplayMode = v; }, &Config::DesktopDisplayMode, "dense", "standard"},
      {"status bar icon", [](Config& c, const char* v) { c.Desktop.StatusBarStyle = v; }, &Config::DesktopStatusBarStyle, " ICON", "icon"},
      {"status bar other", [](Config& c, const char* v) { c.Desktop.StatusBarStyle = v; }, &Config::DesktopStatusBarStyle, "emoji", "text"},
      {"close exit", [](Config& c, const char* v) { c.Desktop.CloseBehavior = v; }, &Config::DesktopCloseBehavior, "Exit", "quit"},
      {"close unknown", [](Config& c, const char* v) { c.Desktop.CloseBehavior = v; }, &Config::DesktopCloseBehavior, "minimise", "background"},
  };
  for (const Case& tc : cases) {
    // A fresh record for each row, so a value set by one row can't affect the next.
    Config c;
    tc.set(c, tc.raw);
    // The inner parentheses are needed, because a call binds tighter than the member pointer
    // operator. The row's label is printed on failure.
    EXPECT_EQ((c.*tc.read)(), tc.want) << tc.what;
  }
}

TEST(Appearance, CloseBehaviourFallsBackToTheOlderPlace) {
  Config c;
  // Two spaces count as not set, so the UI value decides.
  c.Desktop.CloseBehavior = "  ";
  c.UI.CloseBehavior = "exit";
  EXPECT_EQ(c.DesktopCloseBehavior(), "quit");
  EXPECT_EQ(c.UICloseBehavior(), "quit");
  // The UI field still says "exit" here, which shows that the desktop field wins once it is
  // filled.
  c.Desktop.CloseBehavior = "background";
  EXPECT_EQ(c.UICloseBehavior(), "background");
}

TEST(Appearance, StatusBarItems) {
  Config c;
  // The first two become the same name after trimming, "Model" fails on its capital letter and
  // "weather" is unknown, so one item remains.
  c.Desktop.StatusBarItems = {" cost", "cost", "Model", "weather"};
  EXPECT_EQ(c.DesktopStatusBarItems(), StringList{"cost"});
  // The default order has "model" first; the user's order must survive.
  c.Desktop.StatusBarItems = {"balance", "model"};
  EXPECT_EQ(c.DesktopStatusBarItems(), (StringList{"balance", "model"}));
  // An empty list and a list with nothing known in it must both fall back. "Cost" is there because
  // case counts.
  for (const StringList& none : {StringList{}, StringList{"x", "Cost"}}) {
    c.Desktop.StatusBarItems = none;
    StringList got = c.DesktopStatusBarItems();
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got, DefaultDesktopStatusBarItems());
  }
  // Spelled out in full because the loop above compares the function with itself and would not
  // notice a changed order.
  EXPECT_EQ(DefaultDesktopStatusBarItems(),
            (StringList{"model", "workspace", "git_branch", "cache", "cache_avg",
                        "session_tokens", "turn_tokens", "turn_cost", "session_turns", "context",
                        "compact", "cost", "balance"}));
  EXPECT_EQ(ThemePalettes().size(), 12u);
}

// First reads the flags unset, then sets each to the opposite of its default, so an accessor that
// ignored its field would fail.
TEST(Appearance, OptionalFlagsAndNullRecord) {
  Config c;
  EXPECT_FALSE(c.DesktopCheckUpdates());
  EXPECT_FALSE(c.DesktopTelemetry());  // off until the lawyer turns it on
  EXPECT_FALSE(c.DesktopMetrics());
  EXPECT_TRUE(c.ColdResumePruneEnabled());
  c.Desktop.CheckUpdates = true;
  c.Desktop.Telemetry = true;
  c.Desktop.Metrics = true;
  c.Agent.ColdResumePrune = false;
  EXPECT_TRUE(c.DesktopCheckUpdates());
  EXPECT_TRUE(c.DesktopTelemetry());
  EXPECT_TRUE(c.DesktopMetrics());
  EXPECT_FALSE(c.ColdResumePruneEnabled());

  // The same defaults are expected from the free functions when there is no record at all.
  const Config* none = nullptr;
  EXPECT_EQ(PrimaryLegalSource(none), "pkulaw");
  EXPECT_FALSE(DesktopCheckUpdates(none));
  EXPECT_FALSE(DesktopTelemetry(none));
  EXPECT_FALSE(DesktopMetrics(none));
  EXPECT_TRUE(ColdResumePruneEnabled(none));
  EXPECT_EQ(ReasoningLanguage(none), "auto");
  EXPECT_EQ(SkillMaxDepth(none), 3);
}

// Covers reading an untidy stored value, storing an alias in its normalised form, and refusing an
// unknown name.
TEST(PrimaryLegalSource, NormalisedAndRefused) {
  Config c;
  EXPECT_EQ(c.PrimaryLegalSource(), "pkulaw");
  c.Desktop.PrimaryLegalSource = " PKU-Law ";
  EXPECT_EQ(c.PrimaryLegalSource(), "pkulaw");
  ASSERT_TRUE(c.SetPrimaryLegalSource("威科").ok());
  EXPECT_EQ(c.Desktop.PrimaryLegalSource, "wk");
  Status s = c.SetPrimaryLegalSource("lexis");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "unknown primary legal source \"lexis\"");
  // Still the value from the successful call: a refusal must not clear or overwrite it.
  EXPECT_EQ(c.Desktop.PrimaryLegalSource, "wk");
}

// Every spelling goes through both the free function and the Config method, so the two can't drift
// apart.
TEST(ReasoningLanguage, Spellings) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {{"中文", "zh"}, {" CN", "zh"}, {"Chinese", "zh"}, {"English", "en"},
               {"EN", "en"},   {"fr", "auto"}, {"", "auto"},      {"model_default", "auto"}};
  for (const Case& tc : cases) {
    EXPECT_EQ(NormalizeReasoningLanguage(tc.raw), tc.want) << tc.raw;
    Config c;
    c.Agent.ReasoningLanguage = tc.raw;
    EXPECT_EQ(c.ReasoningLanguage(), tc.want) << tc.raw;
  }
}

// The pairs cover both sides of each limit: below zero, zero, within the range, the top value 5
// and beyond it.
TEST(Skills, DepthNamesAndPaths) {
  Config c;
  for (const auto& [raw, want] : std::vector<std::pair<int64_t, int64_t>>{
           {-2, 1}, {0, 3}, {1, 1}, {4, 4}, {5, 5}, {9, 5}}) {
    c.Skills.MaxDepth = raw;
    EXPECT_EQ(c.SkillMaxDepth(), want) << raw;
  }

  // After trimming, the first two are the same name. The others fail on a space, on being empty,
  // on a leading dash and on being 65 characters long, one more than allowed; only "x.y-z_1" joins
  // "review".
  c.Skills.DisabledSkills = {" review ", "review", "bad name", "", "x.y-z_1", "-dash",
                             std::string(65, 'a')};
  EXPECT_EQ(c.DisabledSkillNames(), (StringList{"review", "x.y-z_1"}));
  EXPECT_TRUE(c.IsSkillDisabled("review"));
  EXPECT_TRUE(c.IsSkillDisabled(" review"));
  EXPECT_FALSE(c.IsSkillDisabled("Review"));
  // This name is in the list above, but an invalid name disables nothing.
  EXPECT_FALSE(c.IsSkillDisabled("bad name"));
  // Sixty-four characters is the longest name allowed.
  EXPECT_EQ(SkillNameKey(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(SkillNameKey(" Ab "), "Ab");

  EnvOverride home("H5_SKILL_ROOT", "/srv/skills");
  EnvOverride none("H5_SKILL_NONE", std::nullopt);
  // This variable comes from the record's own table and not from the process environment, so both
  // sources are covered.
  c.expansionEnv = {{"H5_SKILL_PROJECT", "/proj"}};
  // The second path expands to nothing and the third to two spaces, so both are dropped. The
  // fourth keeps its trailing space, and "~" is not expanded.
  c.Skills.Paths = {"${H5_SKILL_ROOT}/a", "${H5_SKILL_NONE}", " ${H5_SKILL_NONE} ",
                    "${H5_SKILL_PROJECT}/b ", "~/c"};
  EXPECT_EQ(c.SkillCustomPaths(), (StringList{"/srv/skills/a", "/proj/b ", "~/c"}));
  // The text after ":-" is used because the variable has no value.
  c.Skills.ExcludedPaths = {"${H5_SKILL_NONE:-/fallback}"};
  EXPECT_EQ(c.SkillExcludedPaths(), StringList{"/fallback"});
}

TEST(SandboxAndTools, WriteRootsBashAndTimeouts) {
  Config c;
  EnvOverride root("H5_WS_ROOT", "/cases/a");
  c.Sandbox.WorkspaceRoot = "${H5_WS_ROOT}";
  // The first entry expands to nothing and is dropped, while the repeated folder is kept twice.
  c.Sandbox.AllowWrite = {"${H5_WS_MISSING}", "/tmp/x", "/tmp/x"};
  // The configured root is used and the fallback "/other" does not appear.
  EXPECT_EQ(c.WriteRootsForRoot("/other"), (StringList{"/cases/a", "/tmp/x", "/tmp/x"}));

  // With both settings cleared, the result is the fallback alone.
  c.Sandbox.WorkspaceRoot.clear();
  c.Sandbox.AllowWrite.clear();
  EXPECT_EQ(c.WriteRootsForRoot("/other"), StringList{"/other"});
  EXPECT_EQ(c.WriteRoots(), StringList{std::filesystem::current_path().string()});
  // An empty fallback means the working directory, just as "." does.
  EXPECT_EQ(c.WriteRootsForRoot(""), StringList{std::filesystem::current_path().string()});

  // Only the exact text turns enforcement off; another case or a leading space must not.
  for (const auto& [raw, want] : std::vector<std::pair<std::string, std::string>>{
           {"off", "off"}, {"OFF", "enforce"}, {" off", "enforce"}, {"", "enforce"}}) {
    c.Sandbox.Bash = raw;
    EXPECT_EQ(c.BashMode(), want) << raw;
  }

  // One raw value is put into both settings, and the two columns show where the rules differ:
  // 100000 passes unchanged as the bash timeout but is capped at 86400 for the stall warning.
  struct Timeout {
    std::optional<int64_t> raw;
    int64_t bash;
    int64_t stalled;
  } timeouts[] = {
      {std::nullopt, 120, 900}, {0, 0, 0}, {-1, 120, 900}, {300, 300, 300}, {100000, 100000, 86400},
  };
  for (const Timeout& t : timeouts) {
    c.Tools.BashTimeoutSeconds = t.raw;
    c.Tools.BackgroundJobs.StalledWarningSeconds = t.raw;
    EXPECT_EQ(c.BashTimeoutSeconds(), t.bash);
    EXPECT_EQ(c.BackgroundJobStalledWarningSeconds(), t.stalled);
  }
}

// The first plugin leaves AutoStart unset and the third sets it to true; both start, in their
// original order. Only an explicit false keeps one out.
TEST(Plugins, AutoStartAndTier) {
  Config c;
  c.Plugins.resize(3);
  c.Plugins[0].Name = "a";
  c.Plugins[1].Name = "b";
  c.Plugins[1].AutoStart = false;
  c.Plugins[2].Name = "c";
  c.Plugins[2].AutoStart = true;
  std::vector<PluginEntry> started = c.AutoStartPlugins();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].Name, "a");
  EXPECT_EQ(started[1].Name, "c");
  for (const auto& [tier, want] : std::vector<std::pair<const char*, const char*>>{
           {" Eager ", "eager"}, {"", "background"}, {"lazy", "background"}}) {
    PluginEntry p;
    p.Tier = tier;
    EXPECT_EQ(p.ResolvedTier(), want) << tier;
  }
}

TEST(Network, ProxySpecAndDirectHosts) {
  Config c;
  EnvOverride pw("H5_PROXY_PASS", "s3cret");
  c.Network.ProxyMode = " Auto ";
  c.Network.ProxyURL = "socks5://127.0.0.1:${H5_PROXY_PORT:-1080}";
  c.Network.NoProxy = "localhost,${H5_PROXY_NONE}";
  // The values are in field order: type, server, port, user name and password.
  c.Network.Proxy = {"SOCKS5", "${H5_PROXY_NONE:-proxy.local}", 1080, "u", "${H5_PROXY_PASS}"};
  // The first two providers share a host once port and path are gone, the third isn't marked for
  // direct access, the fourth has no usable address and the fifth tests an IPv6 host.
  c.Providers.resize(5);
  c.Providers[0].NoProxy = true;
  c.Providers[0].BaseURL = " https://API.Mimo.example:8443/v1 ";
  c.Providers[1].NoProxy = true;
  c.Providers[1].BaseURL = "https://API.Mimo.example/v2";
  c.Providers[2].BaseURL = "https://not-direct.example";
  c.Providers[3].NoProxy = true;
  c.Providers[3].BaseURL = "not a url";
  c.Providers[4].NoProxy = true;
  c.Providers[4].BaseURL = "http://[::1]:9000";

  netclient::ProxySpec spec = c.NetworkProxySpec();
  // The mode is passed on with its spaces and capital; the normalised form is checked separately
  // further down.
  EXPECT_EQ(spec.Mode, " Auto ");
  EXPECT_EQ(spec.URL, "socks5://127.0.0.1:1080");
  // The unset variable leaves nothing behind the comma, and the comma itself stays.
  EXPECT_EQ(spec.NoProxy, "localhost,");
  EXPECT_EQ(spec.Type, "SOCKS5");
  EXPECT_EQ(spec.Server, "proxy.local");
  EXPECT_EQ(spec.Port, 1080);
  EXPECT_EQ(spec.Username, "u");
  EXPECT_EQ(spec.Password, "s3cret");
  // The host keeps its letter case, and the IPv6 address loses its brackets.
  EXPECT_EQ(spec.DirectHosts, (StringList{"API.Mimo.example", "::1"}));
  EXPECT_EQ(c.NetworkProxyMode(), "auto");

  // The providers are unchanged, so the empty lists come from the mode alone.
  c.Network.ProxyMode = "custom";
  EXPECT_TRUE(c.directProxyHosts().empty());
  EXPECT_TRUE(c.NetworkProxySpec().DirectHosts.empty());

  // A port that does not fit stays invalid instead of wrapping into a valid one.
  c.Network.Proxy.Port = (int64_t{1} << 32) + 80;
  EXPECT_EQ(c.NetworkProxySpec().Port, -1);
}

// The test framework builds a new fixture object for each test, so every test has its own folder.
class SystemPrompt : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Goes through the sources from the last resort upwards: nothing set, blank text, real text, and
// then a file that takes precedence over the text still set.
TEST_F(SystemPrompt, FileThenTextThenBuiltin) {
  Config c;
  EXPECT_EQ(*c.ResolveSystemPrompt(), BuiltinSystemPrompt());
  c.Agent.SystemPrompt = "   \n";
  EXPECT_EQ(*c.ResolveSystemPrompt(), BuiltinSystemPrompt());
  c.Agent.SystemPrompt = " custom\n";
  // Inline text keeps its outer white space, while the file's content below is trimmed.
  EXPECT_EQ(*c.ResolveSystemPrompt(), " custom\n");

  dir_.Write("prompts/p.md", "\n  from file\n\n");
  c.Agent.SystemPromptFile = "prompts/p.md";
  // The folder "x" doesn't exist, so the read succeeds only if the root is cleaned as text before
  // the file is opened.
  EXPECT_EQ(*c.ResolveSystemPromptForRoot(dir_.path().string() + "//x/.."), "from file");
  c.Agent.SystemPromptFile = (dir_ / "prompts/p.md").string();
  // An absolute file path ignores the root, even one that doesn't exist.
  EXPECT_EQ(*c.ResolveSystemPromptForRoot("/nonexistent"), "from file");
}

TEST_F(SystemPrompt, RelativeFileWithDotRootReadsTheWorkingDirectory) {
  dir_.Write("p.md", "cwd prompt\n");
  std::filesystem::path old = std::filesystem::current_path();
  // This changes the whole process, so both reads are done first and the old folder is put back
  // before any assertion. A failing ASSERT returns at once and would otherwise leave later tests
  // in the wrong folder.
  std::filesystem::current_path(dir_.path());
  Config c;
  c.Agent.SystemPromptFile = "p.md";
  auto got = c.ResolveSystemPromptForRoot(".");
  auto got_empty = c.ResolveSystemPromptForRoot("");
  std::filesystem::current_path(old);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "cwd prompt");
  EXPECT_EQ(*got_empty, "cwd prompt");
}

TEST_F(SystemPrompt, MissingFileIsAnErrorWithoutFallback) {
  Config c;
  // The text is set on purpose, to show that it doesn't stand in for the missing file.
  c.Agent.SystemPrompt = "text";
  c.Agent.SystemPromptFile = "missing.md";
  auto got = c.ResolveSystemPromptForRoot(dir_.path().string());
  ASSERT_FALSE(got.ok());
  // The full text is compared, so the setting's name, the joined path and the cause must all be
  // present.
  EXPECT_EQ(got.error().Text(),
            "system_prompt_file: open " + (dir_ / "missing.md").string() +
                ": no such file or directory");
}

TEST_F(SystemPrompt, ProjectFileMustStayInsideTheRoot) {
  dir_.Write("root/inside.md", "ok");
  // Lies beside the root and not in it, so that each way out has a real file to reach.
  dir_.Write("secret.txt", "private");
  std::filesystem::create_symlink(dir_ / "secret.txt", dir_ / "root/link.md");
  const std::string root = (dir_ / "root").string();
  Config c;
  c.systemPromptFileFromProject = true;
  c.Agent.SystemPromptFile = "inside.md";
  EXPECT_EQ(*c.ResolveSystemPromptForRoot(root), "ok");
  // Three ways out of the root: a ".." path, a link inside the root that points outside, and an
  // absolute path.
  for (const std::string& escape : {std::string("../secret.txt"), std::string("link.md"),
                                    (dir_ / "secret.txt").string()}) {
    c.Agent.SystemPromptFile = escape;
    auto got = c.ResolveSystemPromptForRoot(root);
    ASSERT_FALSE(got.ok()) << escape;
    EXPECT_NE(got.error().Text().find("is outside the project root"), std::string::npos);
  }
  // The setting still holds the absolute path from the last round. With the flag off, the same
  // file is read without complaint, so the limit depends on where the setting came from.
  c.systemPromptFileFromProject = false;
  EXPECT_EQ(*c.ResolveSystemPromptForRoot(root), "private");
}

}  // namespace
}  // namespace vusk::config
