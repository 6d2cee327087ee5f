/*
 * Exercises the configuration setters on in-memory documents: a test starts from Default(), calls
 * setters and compares the stored fields or the exact error text. The wording of the messages is
 * thus part of what is pinned, and changing one means changing its expectation here. Steps within
 * a test often build on the state left by earlier ones, so their order matters. Tests whose
 * outcome depends on the home directory, the working directory or stored provider keys create a
 * TestHome first and keep it alive to the end.
 */
#include "internal/config/edit.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/config/accessors.h"
#include "internal/config/pricing.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

// Gives an empty string on success, so comparing it with an expected message also fails when a
// call that should be refused goes through.
std::string ErrText(const Status& st) { return st.ok() ? "" : st.error().Text(); }

// One table covers the setters that take a single choice as text, since they share a signature and
// can be held as plain function pointers.
TEST(EditChoices, AcceptedInputsAndRefusals) {
  using Setter = Status (*)(Config*, std::string_view);
  // One call with its expected outcome. `field` reads back the member the setter writes; it may be
  // null in a failing row, because the loop calls it for successful rows only.
  struct Case {
    Setter set;
    const char* input;
    std::function<std::string(const Config&)> field;
    const char* want;  // stored value, or the error text when `fails`
    bool fails = false;
  };
  auto auto_plan = [](const Config& c) { return c.Agent.AutoPlan; };
  auto reasoning = [](const Config& c) { return c.Agent.ReasoningLanguage; };
  auto close = [](const Config& c) { return c.Desktop.CloseBehavior; };
  // The rows cover spelling variants and aliases as well as plain values: "  ASK " is stored as
  // "on" and "Dual_Axis" as "desktop". Empty input differs by setter: auto_plan refuses it, while
  // the shortcut layout takes it as "classic". Both close-behaviour setters write the same desktop
  // field but accept different words.
  const Case cases[] = {
      {SetAutoPlan, "  ASK ", auto_plan, "on"},
      {SetAutoPlan, "off", auto_plan, "off"},
      {SetAutoPlan, "", auto_plan, "auto_plan \"\": must be off|on", true},
      {SetUIShortcutLayout, "Dual_Axis", [](const Config& c) { return c.UI.ShortcutLayout; }, "desktop"},
      {SetUIShortcutLayout, "", [](const Config& c) { return c.UI.ShortcutLayout; }, "classic"},
      {SetUIShortcutLayout, "vim", nullptr, "shortcut_layout \"vim\": must be classic|desktop", true},
      {SetLanguage, "auto", [](const Config& c) { return c.Language; }, ""},
      {SetLanguage, " ZH", [](const Config& c) { return c.Language; }, "zh"},
      {SetLanguage, "fr", nullptr, "language \"fr\": must be auto|en|zh", true},
      {SetDesktopLanguage, "en", [](const Config& c) { return c.Desktop.Language; }, "en"},
      {SetDesktopLanguage, "de", nullptr, "desktop language \"de\": must be auto|en|zh", true},
      {SetReasoningLanguage, "中文", reasoning, "zh"},
      {SetReasoningLanguage, "English", reasoning, "en"},
      {SetReasoningLanguage, "Model-Default", reasoning, ""},
      {SetReasoningLanguage, "fr", nullptr, "reasoning language \"fr\": must be auto|zh|en", true},
      {SetDesktopLayoutStyle, "Workspace", [](const Config& c) { return c.Desktop.LayoutStyle; }, "workbench"},
      {SetDesktopLayoutStyle, "grid", nullptr,
       "desktop layout style \"grid\": must be classic|workbench|creation", true},
      {SetDesktopCloseBehavior, "exit", close, "quit"},
      {SetDesktopCloseBehavior, "hide", close, "background"},
      {SetUICloseBehavior, "Quit", close, "quit"},
      {SetUICloseBehavior, "minimize", nullptr, "close behavior \"minimize\": must be quit|background", true},
      {SetDesktopDisplayMode, "minimal", [](const Config& c) { return c.Desktop.DisplayMode; }, "compact"},
      {SetDesktopDisplayMode, "wide", nullptr, "display mode \"wide\": must be standard|compact", true},
      {SetDesktopStatusBarStyle, "labels", [](const Config& c) { return c.Desktop.StatusBarStyle; }, "text"},
      {SetDesktopStatusBarStyle, "ICONS", [](const Config& c) { return c.Desktop.StatusBarStyle; }, "icon"},
      {SetDesktopStatusBarStyle, "big", nullptr, "status bar style \"big\": must be icon|text", true},
      {SetPermissionMode, " Deny ", [](const Config& c) { return c.Permissions.Mode; }, "deny"},
      {SetPermissionMode, "yolo", nullptr, "permission mode \"yolo\": must be ask|allow|deny", true},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, as the assertions below are shared by all rows.
    SCOPED_TRACE(c.input);
    Config cfg = Default();
    // A full copy lets the refusal branch compare the whole document, so a stray write to an
    // unrelated field is caught too.
    const Config before = cfg;
    Status st = c.set(&cfg, c.input);
    if (c.fails) {
      EXPECT_EQ(ErrText(st), c.want);
      EXPECT_TRUE(cfg == before) << "a refused value changed the document";
    } else {
      // ASSERT leaves the test at the first unexpected refusal, before the field is read.
      ASSERT_TRUE(st.ok()) << ErrText(st);
      EXPECT_EQ(c.field(cfg), c.want);
    }
  }
}

TEST(EditChoices, LanguageBringsOfficialPricesUpToDate) {
  Config cfg = Default();
  // The pointer refers to the entry inside cfg, so the price set through it below is what
  // SetLanguage sees.
  ProviderEntry* flash = cfg.Provider("deepseek-flash");
  ASSERT_NE(flash, nullptr);
  // An earlier official dollar price is recognised and replaced by the current one.
  flash->Price = deepSeekV4FlashPriceUSD();
  // Switching to "zh" must replace the dollar price with the one deepSeekV4FlashPrice() returns,
  // although the test never sets a price through a provider setter.
  ASSERT_TRUE(SetLanguage(&cfg, "zh").ok());
  // The entry is looked up again after the call, so the check does not depend on the earlier
  // pointer still being valid.
  ASSERT_TRUE(cfg.Provider("deepseek-flash")->Price.has_value());
  EXPECT_TRUE(samePricing(*cfg.Provider("deepseek-flash")->Price, deepSeekV4FlashPrice()));
}

TEST(EditAppearance, ThemeAndStyle) {
  Config cfg = Default();
  // Blank arguments are accepted: the theme falls back to "dark" and the style becomes empty.
  ASSERT_TRUE(SetDesktopAppearance(&cfg, "", " ").ok());
  EXPECT_EQ(cfg.Desktop.Theme, "dark");
  EXPECT_EQ(cfg.Desktop.ThemeStyle, "");
  ASSERT_TRUE(SetDesktopAppearance(&cfg, "Auto", " Aurora ").ok());
  EXPECT_EQ(cfg.Desktop.ThemeStyle, "aurora");
  // The theme is stored before the style is checked.
  EXPECT_EQ(ErrText(SetDesktopAppearance(&cfg, "light", "neon")),
            "desktop theme style \"neon\": must be graphite|aurora|slate|carbon|nocturne|amber");
  // The call failed on the style, yet the new theme is in place and the old style is kept. Callers
  // cannot treat an error here as no change.
  EXPECT_EQ(cfg.Desktop.Theme, "light");
  EXPECT_EQ(cfg.Desktop.ThemeStyle, "aurora");
  EXPECT_EQ(ErrText(SetDesktopAppearance(&cfg, "sepia", "")),
            "desktop theme \"sepia\": must be auto|dark|light");
  // A refused theme leaves the stored one alone, so "light" from the step before is still there.
  EXPECT_EQ(cfg.Desktop.Theme, "light");
}

TEST(EditAppearance, StatusBarItems) {
  Config cfg = Default();
  // Items are trimmed, blanks dropped and repeats merged with the first position kept, which turns
  // four entries into two.
  ASSERT_TRUE(SetDesktopStatusBarItems(&cfg, {" cost", "cost", "", "model"}).ok());
  EXPECT_EQ(cfg.Desktop.StatusBarItems, (StringList{"cost", "model"}));
  // Item names are case-sensitive: " Cost " is trimmed to "Cost" and then matches nothing. One
  // unknown item refuses the whole list, so the stored one stays.
  EXPECT_EQ(ErrText(SetDesktopStatusBarItems(&cfg, {"model", " Cost "})),
            "status bar item \"Cost\": unknown item");
  EXPECT_EQ(cfg.Desktop.StatusBarItems, (StringList{"cost", "model"}));
  // A list with nothing left after trimming restores the default items instead of leaving the bar
  // empty.
  ASSERT_TRUE(SetDesktopStatusBarItems(&cfg, {" ", ""}).ok());
  EXPECT_EQ(cfg.Desktop.StatusBarItems, DefaultDesktopStatusBarItems());
  // Pins the number of default items, so adding or removing one requires an update here.
  EXPECT_EQ(cfg.Desktop.StatusBarItems.size(), 13u);
}

TEST(EditFlags, StoreExplicitValues) {
  Config cfg = Default();
  ASSERT_TRUE(SetDesktopCheckUpdates(&cfg, false).ok());
  ASSERT_TRUE(SetColdResumePrune(&cfg, false).ok());
  ASSERT_TRUE(SetDesktopTelemetry(&cfg, false).ok());
  ASSERT_TRUE(SetDesktopMetrics(&cfg, true).ok());
  ASSERT_TRUE(SetExpandThinking(&cfg, true).ok());
  ASSERT_TRUE(SetShowReasoning(&cfg, true).ok());
  // Comparing with an engaged optional tells a stored false from a value that was never set; a
  // plain truth test could not separate the two.
  EXPECT_EQ(cfg.Desktop.CheckUpdates, std::optional<bool>(false));
  EXPECT_EQ(cfg.Agent.ColdResumePrune, std::optional<bool>(false));
  EXPECT_EQ(cfg.Desktop.Telemetry, std::optional<bool>(false));
  EXPECT_EQ(cfg.Desktop.Metrics, std::optional<bool>(true));
  EXPECT_TRUE(cfg.Desktop.ExpandThinking);
  EXPECT_TRUE(cfg.UI.ShowReasoning);
}

// Builds an entry with the fields UpsertProvider requires and no key setting. Such a provider
// counts as configured without stored credentials, which the removal test relies on.
ProviderEntry LocalProvider(const std::string& name, const std::string& model) {
  ProviderEntry p;
  p.Name = name;
  p.Kind = "openai";
  p.BaseURL = "http://127.0.0.1:9/v1";
  p.Model = model;
  return p;
}

TEST(EditProviders, DefaultPlannerEffortThinking) {
  TestHome home;  // provider keys are looked up in the credentials file
  Config cfg = Default();
  // The default model is trimmed before the lookup, and a blank name is an error.
  ASSERT_TRUE(SetDefaultModel(&cfg, "  deepseek-pro ").ok());
  EXPECT_EQ(cfg.DefaultModel, "deepseek-pro");
  EXPECT_EQ(ErrText(SetDefaultModel(&cfg, " ")), "set default: empty name");
  EXPECT_EQ(ErrText(SetDefaultModel(&cfg, "nope/x")),
            "set default: no such model \"nope/x\" (configured: deepseek-flash, deepseek-pro)");

  // The planner name is matched as given, unlike the default model: the leading space makes the
  // lookup fail and shows up in the message.
  EXPECT_EQ(ErrText(SetPlannerModel(&cfg, " deepseek-pro")),
            "set planner: no provider \" deepseek-pro\" (configured: deepseek-flash, deepseek-pro)");
  ASSERT_TRUE(SetPlannerModel(&cfg, "deepseek-pro").ok());
  EXPECT_EQ(cfg.Agent.PlannerModel, "deepseek-pro");
  // An empty planner name is valid and unsets the planner.
  ASSERT_TRUE(SetPlannerModel(&cfg, "").ok());
  EXPECT_EQ(cfg.Agent.PlannerModel, "");

  // The setter does not check the level against what the provider supports, so "turbo" is stored.
  ASSERT_TRUE(SetProviderEffort(&cfg, "deepseek-pro", "turbo").ok());
  EXPECT_EQ(cfg.Provider("deepseek-pro")->Effort, "turbo");
  // Case and spaces are ignored for "off", which is stored as an empty effort.
  ASSERT_TRUE(SetProviderEffort(&cfg, "deepseek-pro", " OFF ").ok());
  EXPECT_EQ(cfg.Provider("deepseek-pro")->Effort, "");
  EXPECT_EQ(ErrText(SetProviderEffort(&cfg, "x", "high")), "set provider effort: no provider \"x\"");
  ASSERT_TRUE(SetProviderThinking(&cfg, "deepseek-flash", " Enabled").ok());
  EXPECT_EQ(cfg.Provider("deepseek-flash")->Thinking, "enabled");
  EXPECT_EQ(ErrText(SetProviderThinking(&cfg, "x", "on")), "set provider thinking: no provider \"x\"");
}

TEST(EditProviders, UpsertValidatesInOrder) {
  Config cfg = Default();
  // `spoil` damages a valid entry in one way, and `want` is the message that damage must produce.
  struct Case {
    std::function<void(ProviderEntry*)> spoil;
    const char* want;
  } cases[] = {
      {[](ProviderEntry* p) { p->Name = " "; }, "provider: name is required"},
      {[](ProviderEntry* p) { p->Kind = ""; p->BaseURL = ""; }, "provider \"local\": kind is required"},
      {[](ProviderEntry* p) { p->BaseURL = " "; }, "provider \"local\": base_url is required"},
      {[](ProviderEntry* p) { p->Model = " "; p->Models = {"", " "}; }, "provider \"local\": model is required"},
  };
  // Each round starts from a fresh valid entry, so damage does not carry over. The row that clears
  // both kind and base_url expects the kind message, which fixes the order of the checks.
  for (const Case& c : cases) {
    ProviderEntry p = LocalProvider("local", "m1");
    c.spoil(&p);
    EXPECT_EQ(ErrText(UpsertProvider(&cfg, p)), c.want);
  }
  // None of the refused entries was added: the two built-in providers are still the only ones.
  EXPECT_EQ(cfg.Providers.size(), 2u);
  ASSERT_TRUE(UpsertProvider(&cfg, LocalProvider("local", "m1")).ok());
  ProviderEntry replaced = LocalProvider("local", "m2");
  replaced.Effort = " HIGH ";
  // An entry with a known name replaces the old one in its place, so the count stays at three and
  // index 2 shows the new model.
  ASSERT_TRUE(UpsertProvider(&cfg, replaced).ok());
  ASSERT_EQ(cfg.Providers.size(), 3u);
  EXPECT_EQ(cfg.Providers[2].Model, "m2");
}

TEST(EditProviders, ModelRefsProvider) {
  EXPECT_TRUE(ModelRefsProvider(" a ", "a"));
  // A reference is either the provider name alone or the name followed by a slash and a model,
  // which may itself contain slashes. "ab/m" shows that a shared prefix is not enough, and a blank
  // on either side matches nothing.
  EXPECT_TRUE(ModelRefsProvider("a/m/x", "a"));
  EXPECT_FALSE(ModelRefsProvider("ab/m", "a"));
  EXPECT_FALSE(ModelRefsProvider("", "a"));
  EXPECT_FALSE(ModelRefsProvider("a", " "));
}

TEST(EditProviders, RemoveRetargetsOrRefuses) {
  TestHome home;  // no keys stored: the built-in providers are not configured
  Config cfg = Default();
  cfg.DefaultModel = "deepseek-pro";
  // Every other provider lacks its key: default_model would be left dangling.
  EXPECT_EQ(ErrText(RemoveProvider(&cfg, " deepseek-pro ")),
            "remove provider: \"deepseek-pro\" is referenced by default_model and no other "
            "configured provider exists");
  // The refusal comes before any removal, so both providers are still present.
  EXPECT_EQ(cfg.Providers.size(), 2u);
  EXPECT_EQ(ErrText(RemoveProvider(&cfg, "ghost")), "remove provider: no provider \"ghost\"");

  // Only the planner and a sub-agent name it and there is no fallback: they are unset.
  cfg.DefaultModel = "deepseek-flash";
  cfg.Agent.PlannerModel = "deepseek-pro";
  // The "review" reference names the provider through a provider/model pair, so it must be
  // recognised as well as a bare name. "other" points elsewhere and has to survive.
  cfg.Agent.SubagentModels = {{"review", "deepseek-pro/deepseek-v4-pro"}, {"other", "deepseek-flash"}};
  ASSERT_TRUE(RemoveProvider(&cfg, "deepseek-pro").ok());
  EXPECT_EQ(cfg.Agent.PlannerModel, "");
  // An unset sub-agent loses its map entry altogether; it is not kept with an empty value.
  EXPECT_EQ(cfg.Agent.SubagentModels, (StringMap{{"other", "deepseek-flash"}}));

  // A local provider needs no key, so it is the fallback.
  Config with_local = Default();
  // Placed first, so after the removal the list is "local" followed by "deepseek-flash".
  with_local.Providers.insert(with_local.Providers.begin(), LocalProvider("local", "m"));
  with_local.DefaultModel = "deepseek-pro";
  with_local.Agent.SubagentModel = "deepseek-pro";
  with_local.Agent.SubagentModels = {{"review", "deepseek-pro/deepseek-v4-pro"}};
  ASSERT_TRUE(RemoveProvider(&with_local, "deepseek-pro").ok());
  // References that named the removed provider, bare or with a model, now hold the fallback's
  // plain name.
  EXPECT_EQ(with_local.DefaultModel, "local");
  EXPECT_EQ(with_local.Agent.SubagentModel, "local");
  EXPECT_EQ(with_local.Agent.SubagentModels, (StringMap{{"review", "local"}}));
  ASSERT_EQ(with_local.Providers.size(), 2u);
  EXPECT_EQ(with_local.Providers[1].Name, "deepseek-flash");
}

TEST(EditPermissions, AddAndRemoveRules) {
  Config cfg = Default();
  ASSERT_TRUE(AddPermissionRule(&cfg, "allow", " Bash(git status:*) ").ok());
  // The same rule in another spelling of the list and without the outer spaces is a duplicate, so
  // the list keeps one entry.
  ASSERT_TRUE(AddPermissionRule(&cfg, "ALLOW", "Bash(git status:*)").ok());
  EXPECT_EQ(cfg.Permissions.Allow, (StringList{"Bash(git status:*)"}));
  // A rule may also be written with an equals sign, and it is stored in that form.
  ASSERT_TRUE(AddPermissionRule(&cfg, "Deny ", "bash=rm -rf /").ok());
  EXPECT_EQ(cfg.Permissions.Deny, (StringList{"bash=rm -rf /"}));
  // Parentheses without a tool name before them do not form a rule; the message shows the trimmed
  // text.
  EXPECT_EQ(ErrText(AddPermissionRule(&cfg, "ask", "  (x) ")),
            "invalid permission rule \"(x)\" (want \"ToolName\" or \"ToolName(glob)\")");
  EXPECT_EQ(ErrText(AddPermissionRule(&cfg, "maybe", "Read")),
            "unknown permission list \"maybe\" (want allow|ask|deny)");

  Result<bool> removed = RemovePermissionRule(&cfg, "ask", "Read");
  ASSERT_TRUE(removed.ok());
  // No match on a known list is an ordinary false, whereas an unknown list, checked at the end, is
  // an error.
  EXPECT_FALSE(*removed);
  removed = RemovePermissionRule(&cfg, "allow", " Bash(git status:*)");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(cfg.Permissions.Allow.empty());
  EXPECT_EQ(RemovePermissionRule(&cfg, "none", "x").error().Text(),
            "unknown permission list \"none\" (want allow|ask|deny)");
}

TEST(EditSkills, PathsCompareByCanonicalForm) {
  TestHome home;
  Config cfg = Default();
  const std::string abs = home.home() + "/skills";
  cfg.Skills.Paths = {abs};
  // "~/skills" and `abs` are two spellings of one directory, so the root starts out both listed
  // and excluded.
  cfg.Skills.ExcludedPaths = {"~/skills", "/other"};
  // The root is recognised under its other spelling and not added again, while its exclusion is
  // lifted and "/other" stays.
  ASSERT_TRUE(AddSkillPath(&cfg, " ~/skills ").ok());
  EXPECT_EQ(cfg.Skills.Paths, (StringList{abs}));
  EXPECT_EQ(cfg.Skills.ExcludedPaths, (StringList{"/other"}));

  // Canonically this is the "team" directory under home, but the text is stored as typed, with the
  // variable and the ".." intact.
  ASSERT_TRUE(AddSkillPath(&cfg, "${HOME}/more/../team").ok());
  EXPECT_EQ(cfg.Skills.Paths, (StringList{abs, "${HOME}/more/../team"}));
  EXPECT_EQ(CanonicalSkillPath("~"), home.home());
  EXPECT_EQ(CanonicalSkillPath("rel/./x"), home.work() + "/rel/x");

  ASSERT_TRUE(ExcludeSkillPath(&cfg, home.home() + "/team").ok());
  // Same directory as the line before, so no second exclusion is stored and the first spelling
  // remains.
  ASSERT_TRUE(ExcludeSkillPath(&cfg, "~/team").ok());
  EXPECT_EQ(cfg.Skills.ExcludedPaths, (StringList{"/other", home.home() + "/team"}));
  // A trailing slash makes no difference to the comparison.
  ASSERT_TRUE(RestoreSkillPath(&cfg, "~/team/").ok());
  EXPECT_EQ(cfg.Skills.ExcludedPaths, (StringList{"/other"}));

  // Removes the root that was stored as "${HOME}/more/../team"; the second call then finds
  // nothing.
  Result<bool> removed = RemoveSkillPath(&cfg, "~/team");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  removed = RemoveSkillPath(&cfg, "~/team");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  // These three share one signature and can be looped over. RemoveSkillPath returns Result<bool>,
  // so it is checked on its own.
  for (auto* fn : {AddSkillPath, RestoreSkillPath, ExcludeSkillPath}) {
    EXPECT_EQ(ErrText(fn(&cfg, "  ")), "skill path: empty path");
  }
  EXPECT_EQ(RemoveSkillPath(&cfg, "").error().Text(), "skill path: empty path");
}

TEST(EditSkills, EnableAndDisable) {
  Config cfg = Default();
  // The starting list holds a repeat with a space, an invalid name and a blank, as a hand-edited
  // file might. Disabling "drafts" again must leave one clean entry.
  cfg.Skills.DisabledSkills = {"drafts", " drafts", "bad name", ""};
  ASSERT_TRUE(SetSkillEnabled(&cfg, "drafts", false).ok());
  EXPECT_EQ(cfg.Skills.DisabledSkills, (StringList{"drafts"}));
  // Only the outer spaces go; capitals and the dot are part of the name.
  ASSERT_TRUE(SetSkillEnabled(&cfg, " Review.v2 ", false).ok());
  EXPECT_EQ(cfg.Skills.DisabledSkills, (StringList{"drafts", "Review.v2"}));
  ASSERT_TRUE(SetSkillEnabled(&cfg, "drafts", true).ok());
  EXPECT_EQ(cfg.Skills.DisabledSkills, (StringList{"Review.v2"}));
  // One character over the limit of 64.
  const std::string long_name(65, 'a');
  EXPECT_EQ(ErrText(SetSkillEnabled(&cfg, long_name, false)),
            "skill name \"" + long_name +
                "\": use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric");
  // The first 16 characters run up to and including the colon, enough to show that a leading
  // hyphen is refused.
  EXPECT_EQ(ErrText(SetSkillEnabled(&cfg, "-x", false)).substr(0, 16), "skill name \"-x\":");
}

TEST(EditPlugins, UpsertRemoveClear) {
  Config cfg = Default();
  PluginEntry sse;
  sse.Name = "docs";
  sse.Type = "SSE";
  // The message repeats the type as typed, in capitals, although the type is recognised.
  EXPECT_EQ(ErrText(UpsertPlugin(&cfg, sse)), "plugin \"docs\": url is required for a SSE server");
  sse.Type = "websocket";
  sse.URL = "https://example.test/mcp";
  EXPECT_EQ(ErrText(UpsertPlugin(&cfg, sse)),
            "plugin \"docs\": unknown type \"websocket\" (want stdio|http|sse)");
  // Neither refused entry may leave a trace in the list.
  EXPECT_TRUE(cfg.Plugins.empty());

  PluginEntry local;
  local.Name = "files";
  // The whole command line sits in one field and must come out split into "npx" and three
  // arguments.
  local.Command = "npx -y @modelcontextprotocol/server-filesystem /tmp";
  ASSERT_TRUE(UpsertPlugin(&cfg, local).ok());
  ASSERT_EQ(cfg.Plugins.size(), 1u);
  EXPECT_EQ(cfg.Plugins[0].Command, "npx");
  EXPECT_EQ(cfg.Plugins[0].Args, (StringList{"-y", "@modelcontextprotocol/server-filesystem", "/tmp"}));

  Result<ClearedPlugin> cleared = ClearPluginAuthentication(&cfg, "files");
  ASSERT_TRUE(cleared.ok());
  // With no credentials present nothing changes, and the entry returned equals the stored one.
  EXPECT_FALSE(cleared->changed);
  EXPECT_EQ(cleared->entry, cfg.Plugins[0]);

  PluginEntry remote;
  remote.Name = "api";
  remote.Type = "http";
  // Credentials appear both in the query and in a header, next to a harmless header that has to be
  // kept.
  remote.URL = "https://example.test/mcp?api_key=secret&x=1";
  remote.Headers = {{"Authorization", "Bearer t"}, {"X-Trace", "1"}};
  ASSERT_TRUE(UpsertPlugin(&cfg, remote).ok());
  cleared = ClearPluginAuthentication(&cfg, "api");
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared->changed);
  EXPECT_EQ(cfg.Plugins[1].Headers, (StringMap{{"X-Trace", "1"}}));
  // Checks that the key's value is gone without fixing how the rest of the URL is written.
  EXPECT_EQ(cfg.Plugins[1].URL.find("secret"), std::string::npos);
  EXPECT_EQ(ClearPluginAuthentication(&cfg, "nope").error().Text(),
            "clear plugin authentication: no plugin \"nope\"");

  EXPECT_TRUE(RemovePlugin(&cfg, "files"));
  EXPECT_FALSE(RemovePlugin(&cfg, "files"));
  ASSERT_EQ(cfg.Plugins.size(), 1u);
}

TEST(EditNetwork, NormalisesThenChecks) {
  Config cfg = Default();
  NetworkConfig n;
  n.ProxyMode = " Custom ";
  EXPECT_EQ(ErrText(SetNetwork(&cfg, n)), "network proxy server is required when proxy_mode = custom");
  // The section is stored although the check failed, already normalised from " Custom ".
  EXPECT_EQ(cfg.Network.ProxyMode, "custom");

  n.Proxy.Type = " SOCKS5 ";
  n.Proxy.Server = " 127.0.0.1 ";
  n.Proxy.Port = 1080;
  n.Proxy.Username = " me ";
  // The one text field whose outer spaces must survive; the others are expected trimmed, and the
  // type in lower case as well.
  n.Proxy.Password = " ${PROXY_PW} ";
  n.NoProxy = " localhost ";
  ASSERT_TRUE(SetNetwork(&cfg, n).ok());
  EXPECT_EQ(cfg.Network.Proxy.Type, "socks5");
  EXPECT_EQ(cfg.Network.Proxy.Server, "127.0.0.1");
  EXPECT_EQ(cfg.Network.Proxy.Username, "me");
  EXPECT_EQ(cfg.Network.Proxy.Password, " ${PROXY_PW} ");
  EXPECT_EQ(cfg.Network.NoProxy, "localhost");

  // An unknown mode is not an error: it becomes "auto" and the call succeeds.
  n.ProxyMode = "whatever";
  ASSERT_TRUE(SetNetwork(&cfg, n).ok());
  EXPECT_EQ(cfg.Network.ProxyMode, "auto");
}

}  // namespace
}  // namespace vusk::config
