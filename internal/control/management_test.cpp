// The management commands of a live controller: each typed line answers with one notice in the
// English and the Chinese catalogue, starts no turn, and changes only what it names.
#include "internal/control/management.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "internal/base/format.h"
#include "internal/config/paths.h"
#include "internal/control/control_test_util.h"
#include "internal/hook/trust.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/memory/store.h"

namespace vusk::control {
namespace {

using testpeer::Harness;
using testpeer::LanguageScope;

constexpr std::string_view kProviders =
    "[[providers]]\nname = \"work\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
    "models = [\"m1\", \"m2\"]\napi_key_env = \"\"\n\n"
    "[[providers]]\nname = \"solo\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
    "model = \"s1\"\napi_key_env = \"\"\n\n"
    "[[providers]]\nname = \"bare\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\napi_key_env = \"\"\n\n"
    "[[providers]]\nname = \"locked\"\nkind = \"openai\"\nbase_url = \"https://llm.example.com/v1\"\n"
    "model = \"x\"\napi_key_env = \"LOCKED_TEST_KEY\"\n";

skill::Skill MakeSkill(std::string name, std::string description, std::string run_as) {
  skill::Skill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.RunAs = std::move(run_as);
  s.Scope = skill::kScopeBuiltin;
  return s;
}

// The one notice a line answered with.
std::string Answer(Harness& h, const std::string& line) {
  const size_t before = h.sink->Notices().size();
  h.c->Submit(line);
  const std::vector<std::string> notices = h.sink->Notices();
  if (notices.size() != before + 1) return "<" + std::to_string(notices.size() - before) + " notices>";
  return notices.back();
}

void WriteUserConfig(Harness& h, std::string_view text) {
  const std::string user = config::UserConfigPath();
  std::filesystem::create_directories(std::filesystem::path(user).parent_path());
  h.dir.Write(std::filesystem::relative(user, h.dir.path()).string(), std::string(text));
}

TEST(Management, EveryCommandAnswersInBothCatalogues) {
  for (std::string_view lang : {i18n::kLangEnglish, i18n::kLangChinese}) {
    LanguageScope in(lang);
    const auto& M = i18n::M();
    Harness h({});
    WriteUserConfig(h, kProviders);
    hook::HookConfig hc;
    hc.command = "echo checked";
    std::vector<hook::ResolvedHook> hooks = {{hc, "PreToolUse", "global", "settings.json"}};
    hooks.push_back({{.match = "bash", .command = "true"}, "PostToolUse", "project", "s.json"});
    h.Start([&](Options& o) {
      o.Label = "m1";
      o.ModelRef = "work/m1";
      o.Skills = {MakeSkill("review", "Reviews a contract", skill::kRunInline),
                  MakeSkill("deep", "Researches case law", skill::kRunSubagent)};
      o.Hooks = std::make_shared<hook::Runner>(hooks, h.workspace);
    });
    struct Case {
      std::string line;
      std::string want;
    };
    const std::vector<Case> cases = {
        {"/model", i18n::Sprintf(M.ListModelsHeaderFmt, "m1") + "\n  work/m1\n  work/m2\n  solo/s1\n" +
                       M.ListModelsHint},
        {"/model anything else", i18n::Sprintf(M.ListModelsHeaderFmt, "m1") +
                                     "\n  work/m1\n  work/m2\n  solo/s1\n" + M.ListModelsHint},
        {"/provider", M.ProviderListHeader +
                          "\n  work — 2 models (active)\n  solo — 1 models\n  bare — 0 models\n"
                          "switch with /provider <name>"},
        {"/provider work", "provider work — 2 models:\n  work/m1\n  work/m2\nswitch with /model work/<model>"},
        {"/provider solo", "provider solo — model: s1 (switch with /model solo/s1)"},
        {"/provider bare", i18n::Sprintf(M.ProviderNoModelsFmt, "bare")},
        {"/provider locked", i18n::Sprintf(M.ProviderUnknownFmt, "locked")},
        {"/provider Work", i18n::Sprintf(M.ProviderUnknownFmt, "Work")},
        {"/skills", i18n::Sprintf(M.ListSkillsHeaderFmt, 2) +
                        "\n  /review — Reviews a contract\n  /deep 🧬 — Researches case law"},
        {"/skill show review", i18n::Sprintf(M.ListSkillsHeaderFmt, 2) +
                                   "\n  /review — Reviews a contract\n  /deep 🧬 — Researches case law"},
        {"/skill ENABLE nosuch", "skill enable: unknown skill: nosuch"},
        {"/hooks", i18n::Sprintf(M.ListHooksHeaderFmt, 2) +
                       "\n  PreToolUse [global] * — echo checked\n  PostToolUse [project] bash — true"},
        {"/hooks LS", i18n::Sprintf(M.ListHooksHeaderFmt, 2) +
                          "\n  PreToolUse [global] * — echo checked\n  PostToolUse [project] bash — true"},
        {"/hooks nope", "unknown /hooks subcommand nope — try: /hooks, /hooks trust"},
        {"/mcp", M.ListMcpNone},
        {"/mcp connect", M.ListMcpNone},
        {"/mcp connect nosuch", "mcp connect: no configured MCP server named \"nosuch\""},
        {"/memory", M.ListMemoryNone},
        {"/reload-cmd", "commands reloaded (0 available)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Answer(h, c.line), c.want) << lang << " " << c.line;
    // A command word with a capital letter is none of these.
    EXPECT_EQ(Answer(h, "/Model"), "unknown command: /Model");
    EXPECT_TRUE(h.provider->Requests().empty()) << "no line started a turn";
    EXPECT_TRUE(h.sink->OfKind(event::Kind::TurnStarted).empty());
  }
}

TEST(Management, EmptyStatesInBothCatalogues) {
  for (std::string_view lang : {i18n::kLangEnglish, i18n::kLangChinese}) {
    LanguageScope in(lang);
    const auto& M = i18n::M();
    Harness h({});
    h.Start();
    EXPECT_EQ(Answer(h, "/skills"), M.ListSkillsNone);
    EXPECT_EQ(Answer(h, "/hooks"), M.ListHooksNone);
    EXPECT_EQ(Answer(h, "/mcp"), M.ListMcpNone);
    EXPECT_EQ(Answer(h, "/memory"), M.ListMemoryNone);
  }
}

// The texts of the completion items and of the answers stand in both catalogues.
TEST(Management, CatalogueHoldsTheTexts) {
  struct Case {
    std::string i18n::Messages::*field;
    const char* en;
    const char* zh;
  };
  const Case cases[] = {

      {&i18n::Messages::ArgSkillShow, "show a skill's body", "查看 skill 内容"},
      {&i18n::Messages::ArgSkillNew, "scaffold a new skill", "新建一个 skill"},
      {&i18n::Messages::ArgSkillPaths, "show discovery paths", "显示发现路径"},
      {&i18n::Messages::ArgMcpAdd, "connect a server", "连接一个服务器"},
      {&i18n::Messages::ArgMcpRemove, "disconnect a server", "断开一个服务器"},
      {&i18n::Messages::ArgMcpConnected, "connected", "已连接"},
      {&i18n::Messages::ArgHooksList, "list active hooks", "列出生效的 hooks"},
      {&i18n::Messages::ArgHooksTrust, "trust this project's hooks", "信任本项目的 hooks"},
      {&i18n::Messages::ArgModelCurrent, "current", "当前"},
      {&i18n::Messages::ArgEffortAuto, "use the model default", "使用模型默认值"},
      {&i18n::Messages::ArgEffortLow, "lighter reasoning", "较轻推理"},
      {&i18n::Messages::ArgEffortMedium, "balanced reasoning", "均衡推理"},
      {&i18n::Messages::ArgEffortHigh, "deeper reasoning", "较深推理"},
      {&i18n::Messages::ArgEffortXHigh, "extra deep reasoning", "超高推理"},
      {&i18n::Messages::ArgEffortMax, "maximum reasoning", "最高推理"},
      {&i18n::Messages::ArgLanguageAuto, "auto-detect from BRIMLOW_LANG / locale",
       "从 BRIMLOW_LANG / 系统 locale 自动检测"},
      {&i18n::Messages::ArgLanguageEn, "English", "English"},
      {&i18n::Messages::ArgLanguageZh, "中文", "中文"},
      {&i18n::Messages::ListModelsHeaderFmt, "models (active: %s)", "模型（当前：%s）"},
      {&i18n::Messages::ListModelsHint, "switch with the model switcher, or type /model <provider/model>",
       "用底部的模型切换器，或输入 /model <provider/model>"},
      {&i18n::Messages::ProviderListHeader, "providers (/provider <name> to switch)", "供应商（/provider <名称> 切换）"},
      {&i18n::Messages::ProviderNoModelsFmt, "provider %s has no configured models", "供应商 %s 没有已配置的模型"},
      {&i18n::Messages::ProviderUnknownFmt, "unknown provider %q", "未知供应商 %q"},
      {&i18n::Messages::ListMemoryHeader, "memory files", "记忆文件"},
      {&i18n::Messages::ListMemorySaved, "saved memories", "保存的记忆"},
      {&i18n::Messages::ListMemoryArchived, "archived memories", "归档的记忆"},
      {&i18n::Messages::ListMemoryNone,
       "memory: none — add with “/remember <note>” or run /init to generate AGENTS.md",
       "暂无记忆 — 用 “/remember <内容>” 添加，或运行 /init 生成 AGENTS.md"},
      {&i18n::Messages::ListSkillsHeaderFmt, "skills (%d)", "skills（%d 个）"},
      {&i18n::Messages::ListSkillsNone,
       "skills: none defined — invoke a built-in like /init, or author one with install_skill",
       "暂无 skill — 调用内置的（如 /init），或用 install_skill 创建一个"},
      {&i18n::Messages::ListHooksHeaderFmt, "hooks (%d active)", "hooks（生效 %d 个）"},
      {&i18n::Messages::ListHooksNone,
       "hooks: none active — configure in .vusk/settings.json (project, after trust) or ~/.vusk/settings.json "
       "(global)",
       "无生效 hooks — 在 .vusk/settings.json（项目，需信任后）或 ~/.vusk/settings.json（全局）配置"},
      {&i18n::Messages::ListMcpHeader, "mcp servers", "MCP 服务器"},
      {&i18n::Messages::ListMcpNone,
       "mcp: no servers connected — add one in vusk.toml ([[plugins]]) or a project .mcp.json",
       "未连接 MCP 服务器 — 在 vusk.toml（[[plugins]]）或项目 .mcp.json 中添加"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(i18n::English().*c.field, c.en);
    EXPECT_EQ(i18n::Chinese().*c.field, c.zh);
  }
}

// The memory list over a real set: documents, saved and archived memories in three sections.
TEST(Management, MemoryListShowsDocumentsSavedAndArchived) {
  Harness h({});
  h.dir.Write("work/AGENTS.md", "# Rules\n- cite the statute\n");
  const std::string support = (h.dir.path() / "home" / ".vusk").string();
  auto set = memory::Load({.CWD = h.workspace, .UserDir = support});
  ASSERT_TRUE(set->Store.Save({.Name = "prefers-tabs", .Description = "uses\n  tabs\tin drafts ",
                               .Type = "user", .Body = "b"})
                  .ok());
  ASSERT_TRUE(set->Store.Save({.Name = "old-court", .Title = "Old court", .Description = "moved",
                               .Type = "project", .Body = "b"})
                  .ok());
  Result<std::string> archived = set->Store.Archive("old-court");
  ASSERT_TRUE(archived.ok());
  h.Start([&](Options& o) { o.Memory = set; });
  const std::string got = Answer(h, "/memory");
  const std::string doc = set->Docs.at(0).Path;
  const std::regex want(
      "memory files\n  \\(" + set->Docs[0].Scope + "\\) " + std::regex_replace(doc, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
      "\n\nsaved memories\n  \\[prefers tabs\\]\\(prefers-tabs\\.md\\) \\(user\\) uses tabs in drafts"
      "\n\narchived memories\n  \\[Old court\\]\\(.*old-court.*\\) \\(project\\)"
      " — [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}Z moved");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

// Changes the commands make, and what a remote front end may not do.
TEST(Management, CommandsChangeWhatTheyName) {
  Harness h({});
  const std::string user = config::UserConfigPath();
  WriteUserConfig(h, "# mine\n[agent]\ntemperature = 0.2\n");
  h.dir.Write("work/.vusk/commands/brief.md", "Draft a brief about $ARGUMENTS\n");
  h.Start([&](Options& o) {
    o.Skills = {MakeSkill("review", "Reviews", skill::kRunInline)};
    o.AllSkills = o.Skills;
  });
  EXPECT_EQ(Answer(h, "/skill disable review"),
            "disabled skill review — restart or refresh the session for the prompt and tools to update");
  EXPECT_NE(testing::ReadFile(h.c->ConfigEditPath()).find("disabled_skills = [\"review\"]"), std::string::npos);
  EXPECT_EQ(Answer(h, "/skills Enable review"),
            "enabled skill review — restart or refresh the session for the prompt and tools to update");
  EXPECT_EQ(Answer(h, "/reload-cmd"), "commands reloaded (1 available)");

  // Trusting hooks and the legacy rescue stay with the local program.
  h.c->SubmitHTTP("/hooks trust");
  EXPECT_EQ(h.sink->Notices().back(), "/hooks trust is unavailable from this frontend");
  EXPECT_FALSE(hook::IsTrusted(h.workspace));
  h.c->SubmitHTTP("/migrate");
  EXPECT_EQ(h.sink->Notices().back(), "/migrate is unavailable from this frontend");
  EXPECT_EQ(Answer(h, "/hooks Trust"), "trusted this project's hooks — restart VUSK to load them");
  EXPECT_TRUE(hook::IsTrusted(h.workspace));

  // The rescue reports through the controller's sink, no notice of its own.
  const size_t before = h.sink->Notices().size();
  h.c->Submit("/migration");
  const std::vector<std::string> notices = h.sink->Notices();
  ASSERT_GT(notices.size(), before);
  EXPECT_EQ(notices[before], "migration rescue: checking legacy config and credentials");
  EXPECT_TRUE(h.provider->Requests().empty());
}

TEST(Management, ReloadWaitsForTheRunningTurn) {
  auto latch = std::make_shared<testpeer::Latch>();
  Harness h({{testpeer::Call("c1", "hold", "{}")}, {testpeer::Text("done")}});
  h.registry->Add(agent::testpeer::Tool("hold", true, [latch](const tool::CallContext&, std::string_view) {
    latch->Wait();
    return tool::CallResult("held");
  }));
  h.Start();
  h.c->Submit("work");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::ToolDispatch, 1));
  EXPECT_EQ(Answer(h, "/reload-cmd"), "wait for the current turn to finish, then retry /reload-cmd");
  latch->Open();
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
}

TEST(Management, ToolServerListAndConnect) {
  Harness h({});
  h.dir.Write("work/vusk.toml",
              "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [\"" + std::string(VUSK_NPM_DIR) +
                  "/node_modules/@modelcontextprotocol/server-everything/dist/index.js\", \"stdio\"]\n");
  h.Start();
  const std::string got = Answer(h, "/mcp connect everything");
  EXPECT_TRUE(std::regex_match(got, std::regex("connected everything — [1-9][0-9]* tools"))) << got;
  EXPECT_EQ(Answer(h, "/mcp"), "mcp servers\n  everything");
  EXPECT_EQ(mcpListText({"a"}, {{"b", "stdio", "exec: no such file"}}),
            "mcp servers\n  a\n\nMCP startup failures:\n  b (stdio): exec: no such file");
  EXPECT_EQ(mcpListText({}, {{"b", "http", "refused"}}), "mcp servers\n\nMCP startup failures:\n  b (http): refused");
}

// Typed words quoted back stay short and valid, whatever was typed.
TEST(Management, HostileWordsAreQuotedSafely) {
  Harness h({});
  h.Start();
  const std::string huge(1 << 20, 'x');
  for (const std::string& word : {huge, std::string("\xff\xfe\xe4\xb8"), std::string("a\0b", 3)}) {
    const std::string got = Answer(h, "/hooks " + word);
    EXPECT_TRUE(got.starts_with("unknown /hooks subcommand ")) << got.substr(0, 80);
    EXPECT_TRUE(IsValidUtf8(got));
    EXPECT_LT(got.size(), 1000u);
    const std::string provider = Answer(h, "/provider " + word);
    EXPECT_TRUE(IsValidUtf8(provider));
    EXPECT_LT(provider.size(), 1000u);
  }
  EXPECT_TRUE(h.provider->Requests().empty());
}

}  // namespace
}  // namespace vusk::control
