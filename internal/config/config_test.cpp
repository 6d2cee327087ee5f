/*
 * Pins down the configuration that exists before any settings file is read, then the helpers that
 * interpret one provider entry or report a key's state. The first three tests start from Default()
 * and check its fields, its accessors and the independence of its results. The prompt test splits
 * the built-in text into lines, while the later tests fill a bare ProviderEntry or
 * CredentialResolution by hand and look at one function's answer. A deliberate change of a default
 * has to be made in these tables too.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include "internal/config/accessors.h"
#include "internal/config/effort.h"
#include "internal/config/vision.h"

namespace vusk::config {
namespace {

using provider::Pricing;

// Several settings are checked twice, once through the accessor and once as the raw field.
// Tools.BashTimeoutSeconds holds no value while BashTimeoutSeconds() gives 120, and
// Skills.MaxDepth is 0 while SkillMaxDepth() gives 3. Writing the default into the field itself
// would pass this table but fail the checks on the fields further down.
TEST(Default, ReadsBackThroughTheAccessors) {
  const Config c = Default();
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"config_version", std::to_string(c.ConfigVersion), "3"},
      {"default_model", c.DefaultModel, "deepseek-flash"},
      {"language", c.Language, ""},
      {"credentials_store", c.CredentialsStore, "auto"},
      {"ui.theme", c.UITheme(), "auto"},
      {"ui.theme_style", c.UIThemeStyle(), ""},
      {"ui.shortcut_layout", c.UIShortcutLayout(), "classic"},
      {"desktop.language", c.DesktopLanguage(), ""},
      {"desktop.layout_style", c.DesktopLayoutStyle(), "workbench"},
      {"desktop.theme", c.DesktopTheme(), "light"},
      {"desktop.close_behavior", c.DesktopCloseBehavior(), "background"},
      {"desktop.display_mode", c.DesktopDisplayMode(), "standard"},
      {"desktop.status_bar_style", c.DesktopStatusBarStyle(), "text"},
      {"desktop.primary_legal_source", c.PrimaryLegalSource(), "pkulaw"},
      {"agent.auto_plan", c.Agent.AutoPlan, "off"},
      {"agent.reasoning_language", c.ReasoningLanguage(), "auto"},
      {"permissions.mode", c.Permissions.Mode, "ask"},
      {"sandbox.bash", c.BashMode(), "enforce"},
      {"network.proxy_mode", c.NetworkProxyMode(), "auto"},
      {"tools.bash_timeout_seconds", std::to_string(c.BashTimeoutSeconds()), "120"},
      {"tools.background_jobs.stalled_warning_seconds",
       std::to_string(c.BackgroundJobStalledWarningSeconds()), "900"},
      {"skills.max_depth", std::to_string(c.SkillMaxDepth()), "3"},
      {"bot.tool_approval_mode", c.Bot.ToolApprovalMode, "ask"},
      {"bot.max_steps", std::to_string(c.Bot.MaxSteps), "25"},
      {"bot.debounce_ms", std::to_string(c.Bot.DebounceMs), "1500"},
      {"bot.qq.app_secret_env", c.Bot.QQ.AppSecretEnv, "QQ_BOT_APP_SECRET"},
      {"bot.feishu.domain", c.Bot.Feishu.Domain, "feishu"},
      {"bot.feishu.app_secret_env", c.Bot.Feishu.AppSecretEnv, "FEISHU_BOT_APP_SECRET"},
      {"bot.feishu.mode", c.Bot.Feishu.Mode, "webhook"},
      {"bot.feishu.webhook_port", std::to_string(c.Bot.Feishu.WebhookPort), "8080"},
      {"bot.weixin.account_id", c.Bot.Weixin.AccountID, "default"},
      {"bot.weixin.token_env", c.Bot.Weixin.TokenEnv, "WEIXIN_BOT_TOKEN"},
      {"bot.weixin.api_base", c.Bot.Weixin.APIBase, std::string(kWeixinILinkBaseURL)},
      {"serve.auth_mode", c.Serve.AuthMode, ""},
  };
  // Numbers went through std::to_string, so one string comparison serves all rows. EXPECT lets the
  // loop go on after a mismatch, and tc.what tells which setting differed.
  for (const Case& tc : cases) EXPECT_EQ(tc.got, tc.want) << tc.what;

  // The desktop update, telemetry and metrics rows go through accessors because their fields are
  // optional and unset by default, so the false here is the accessor's answer and not a stored
  // value.
  struct Flag {
    const char* what;
    bool got;
    bool want;
  } flags[] = {
      {"ui.show_reasoning", c.UI.ShowReasoning, false},
      {"desktop.check_updates", c.DesktopCheckUpdates(), false},
      {"desktop.telemetry", c.DesktopTelemetry(), false},
      {"desktop.metrics", c.DesktopMetrics(), false},
      {"desktop.expand_thinking", c.Desktop.ExpandThinking, false},
      {"notifications.enabled", c.Notifications.Enabled, false},
      {"notifications.turn_done", c.Notifications.TurnDone, true},
      {"notifications.approval_request", c.Notifications.ApprovalRequest, true},
      {"notifications.ask_request", c.Notifications.AskRequest, true},
      {"agent.cold_resume_prune", c.ColdResumePruneEnabled(), true},
      {"sandbox.network", c.Sandbox.Network, true},
      {"lsp.enabled", c.LSP.Enabled, true},
      {"bot.enabled", c.Bot.Enabled, false},
      {"bot.allowlist.enabled", c.Bot.Allowlist.Enabled, true},
      {"bot.allowlist.allow_all", c.Bot.Allowlist.AllowAll, false},
      {"bot.qq.sandbox", c.Bot.QQ.Sandbox, false},
      {"bot.feishu.require_mention", c.Bot.Feishu.RequireMention, true},
      {"serve.behind_proxy", c.Serve.BehindProxy, false},
  };
  for (const Flag& f : flags) EXPECT_EQ(f.got, f.want) << f.what;

  // These are exact floating-point comparisons. They hold while the defaults are the same literals
  // kept as double; a ratio held as float or worked out by arithmetic could miss 0.8 in the last
  // bits.
  EXPECT_EQ(c.Agent.SoftCompactRatio, 0.5);
  EXPECT_EQ(c.Agent.CompactRatio, 0.8);
  EXPECT_EQ(c.Agent.CompactForceRatio, 0.9);
  EXPECT_EQ(c.Agent.MaxSteps, 0);
  EXPECT_EQ(c.Agent.Temperature, 0);
  // Unset stays distinguishable from a value.
  EXPECT_FALSE(c.Desktop.CheckUpdates.has_value());
  EXPECT_FALSE(c.Desktop.Telemetry.has_value());
  EXPECT_FALSE(c.Desktop.Metrics.has_value());
  EXPECT_FALSE(c.Agent.ColdResumePrune.has_value());
  EXPECT_FALSE(c.Tools.BashTimeoutSeconds.has_value());
  EXPECT_FALSE(c.Tools.BackgroundJobs.StalledWarningSeconds.has_value());
  // This field is no optional, so 0 plays the part of unset, and the table above expects the
  // accessor to turn it into 3.
  EXPECT_EQ(c.Skills.MaxDepth, 0);
  EXPECT_TRUE(c.Plugins.empty());
  EXPECT_TRUE(c.LSP.Servers.empty());
  EXPECT_EQ(c.DesktopStatusBarItems(), DefaultDesktopStatusBarItems());
  EXPECT_EQ(c.Agent.SystemPrompt, BuiltinSystemPrompt());
  auto prompt = c.ResolveSystemPrompt();
  // The result is dereferenced next, so a failure must end the test here.
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(*prompt, BuiltinSystemPrompt());
}

// The order of the entries counts as well as their content: the loop pairs c.Providers[i] with
// want[i], and the lookup at the end expects the second entry at index 1.
TEST(Default, BuiltinProviders) {
  const Config c = Default();
  // The loop indexes two entries, so any other size has to stop the test before it.
  ASSERT_EQ(c.Providers.size(), 2u);
  struct Want {
    const char* name;
    const char* model;
    Pricing price;
  } want[] = {
      {"deepseek-flash", "deepseek-v4-flash", {0.02, 1.0, 2.0, "\xC2\xA5"}},
      {"deepseek-pro", "deepseek-v4-pro", {0.025, 3.0, 6.0, "\xC2\xA5"}},
  };
  for (size_t i = 0; i < 2; ++i) {
    const ProviderEntry& p = c.Providers[i];
    // Adds the entry's name to each failure inside the loop, where the checks alone would not tell
    // which of the two entries was meant.
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(p.Name, want[i].name);
    EXPECT_EQ(p.Kind, "openai");
    EXPECT_EQ(p.BaseURL, "https://api.deepseek.com");
    EXPECT_EQ(p.Model, want[i].model);
    EXPECT_TRUE(p.Models.empty());
    // With Models empty, the list falls back to the single Model.
    EXPECT_EQ(p.ModelList(), StringList{want[i].model});
    EXPECT_EQ(p.APIKeyEnv, "DEEPSEEK_API_KEY");
    EXPECT_EQ(p.BalanceURL, "https://api.deepseek.com/user/balance");
    EXPECT_EQ(p.ContextWindow, 1000000);
    // An ASSERT because Price is dereferenced just below, which is undefined for an empty
    // optional.
    ASSERT_TRUE(p.Price.has_value());
    EXPECT_EQ(*p.Price, want[i].price);
    EXPECT_EQ(p.Price->Symbol(), "\xC2\xA5");
    EXPECT_FALSE(p.Prices.has_value());
    EXPECT_TRUE(p.Effort.empty() && p.DefaultEffort.empty() && p.SupportedEfforts.empty());
    EXPECT_FALSE(p.Vision);
    EXPECT_FALSE(EffectiveVision(&p));
    EXPECT_FALSE(p.NoProxy);
    EXPECT_EQ(officialProviderKind(&p), "deepseek");
    EXPECT_EQ(ReasoningProtocolForEntry(&p), "deepseek");
    // The three effort settings of the entry were just seen to be empty, so these levels and the
    // "high" must follow from something else in the entry.
    EXPECT_EQ(EffortCapabilityForEntry(&p),
              (EffortCapability{true, {"auto", "high", "max"}, "high"}));
  }
  // Comparing addresses shows that the lookup returns a pointer into c.Providers and no copy, so
  // the pointer must not outlive a change to that vector. The name has to match in case; a miss
  // gives null.
  EXPECT_EQ(c.Provider("deepseek-pro"), &c.Providers[1]);
  EXPECT_EQ(c.Provider("DeepSeek-Pro"), nullptr);
}

// Changes one result at three depths, namely a price inside an optional inside a vector element,
// the vector itself and a string, and expects neither the other result nor a later call to notice.
TEST(Default, CallsShareNothing) {
  Config a = Default();
  const Config b = Default();
  a.Providers[0].Price->Input = 99;
  a.Providers.pop_back();
  a.Agent.SystemPrompt = "x";
  EXPECT_EQ(b.Providers.size(), 2u);
  EXPECT_EQ(b.Providers[0].Price->Input, 1.0);
  // A fresh call must still equal b. If Default() handed out some shared object, the edits to a
  // would show up here.
  EXPECT_EQ(Default(), b);
}

TEST(BuiltinSystemPrompt, SevenLinesWithTheirOpenings) {
  const std::string& prompt = BuiltinSystemPrompt();
  ASSERT_FALSE(prompt.empty());
  // A final newline would make the split below yield an eighth, empty line.
  EXPECT_NE(prompt.back(), '\n');
  std::vector<std::string> lines;
  size_t start = 0;
  // Each round cuts the text between start and the next newline, then moves start one past it. The
  // loop ends with start at the beginning of the last line.
  for (size_t nl; (nl = prompt.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(prompt.substr(start, nl - start));
  }
  // The last line has no newline after it, so the loop never pushes it; without this step seven
  // lines would count as six.
  lines.push_back(prompt.substr(start));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "你是「VUSKHalvaneAI」，律师的 AI 伙伴。请始终用中文回答，不要自称「VUSK」或编码助手。"
            "需要自我介绍或首次问候时，简短地说：「您好，我是VUSKHalvaneAI，您的律师 AI 伙伴！"
            "请问今天有什么可以帮您？」当用户问到你是谁、你能做什么、有哪些功能时，先读取 "
            "~/.vusk/VUSKHalvane-能力说明.md 了解完整能力，再用自己的话简洁作答。");
  const char* openings[] = {
      "诉讼文书（起诉状/诉状/各类申请书）：",
      "其他正式文书（合同、法律意见书、函件等）：",
      "日常法律咨询、解释法条、梳理案情、答疑等问题：",
      "原则：",
      "涉及多步骤的文书或事务性任务时，用 todo_write 跟踪进度：",
      "计划模式下系统会禁用写入类工具：",
  };
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(lines[i + 1].rfind(openings[i], 0), 0u) << "line " << i + 2;
  }
  // Only the presence of these words is checked, not the line they stand in, so the wording around
  // them may change freely.
  for (const char* tool : {"list_pleading_templates", "fill_pleading_template", ".docx",
                           "VUSK_DOC_STANDARD", "legal_search", "in_progress", "completed"}) {
    EXPECT_NE(prompt.find(tool), std::string::npos) << tool;
  }
}

TEST(OfficialProviderHost, ParsesAndComparesTheHost) {
  struct Case {
    const char* base;
    const char* host;
    bool deepseek;
  } cases[] = {
      {"https://api.deepseek.com", "api.deepseek.com", true},
      {"  HTTPS://API.DeepSeek.com:443/v1 ", "api.deepseek.com", true},
      {"https://proxy.example/api.deepseek.com", "proxy.example", false},
      {"https://api.deepseek.com.evil.example", "api.deepseek.com.evil.example", false},
      {"https://deepseek.com", "deepseek.com", false},
      {"api.deepseek.com", "", false},
      {"", "", false},
      {"http://[::1]:8080/v1", "::1", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(officialProviderHost(tc.base), tc.host) << tc.base;
    // Only BaseURL is filled in, so the kind found below rests on the address and not on Name or
    // Kind.
    ProviderEntry e;
    e.BaseURL = tc.base;
    EXPECT_EQ(officialProviderKind(&e), tc.deepseek ? "deepseek" : "") << tc.base;
  }
  EXPECT_EQ(officialProviderKind(nullptr), "");
}

TEST(ProviderKind, OpenAIComparedTrimmedIgnoringCase) {
  ProviderEntry e;
  for (const auto& [kind, want] : std::vector<std::pair<const char*, bool>>{
           {"openai", true}, {" OpenAI ", true}, {"anthropic", false}, {"", false}}) {
    e.Kind = kind;
    EXPECT_EQ(isOpenAIProviderKind(&e), want) << kind;
  }
  EXPECT_FALSE(isOpenAIProviderKind(nullptr));
}

// Models replaces Model and is not added to it: once it holds a and b, the earlier m is no longer
// listed.
TEST(ModelList, ModelsThenModel) {
  ProviderEntry e;
  EXPECT_TRUE(e.ModelList().empty());
  e.Model = "m";
  EXPECT_EQ(e.ModelList(), StringList{"m"});
  e.Models = {"a", "b"};
  EXPECT_EQ(e.ModelList(), (StringList{"a", "b"}));
}

// The whole text is compared, so the order of the fields is fixed as well. "set" and the source's
// "kind" are written even when false or empty, while an empty path, label or shadowed list is left
// out.
TEST(CredentialJSON, OmitsEmptyFieldsAndNeverTheValue) {
  CredentialResolution r;
  r.Name = "DEEPSEEK_API_KEY";
  EXPECT_EQ(json::Write(ToJSON(r)).value(), R"({"name":"DEEPSEEK_API_KEY","set":false,"source":{"kind":""}})");
  r.Set = true;
  // Value is filled in so that its absence from the text expected below means something.
  r.Value = "sk-secret";
  r.Source = {"credentials", "/h/.env", "credentials file"};
  r.Shadowed = {{"project_env", "/p/.env", ""}};
  EXPECT_EQ(json::Write(ToJSON(r)).value(),
            R"({"name":"DEEPSEEK_API_KEY","set":true,"source":{"kind":"credentials",)"
            R"("path":"/h/.env","label":"credentials file"},"shadowed":[{"kind":"project_env",)"
            R"("path":"/p/.env"}]})");
}

}  // namespace
}  // namespace vusk::config
