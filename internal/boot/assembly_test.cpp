#include "internal/boot/assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "internal/boot/token_mode.h"
#include "internal/boot/build_test_support.h"
#include "tests/support/temp_dir.h"

namespace vusk::boot {
namespace {

using Collect = buildtest::CollectSink;

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home/.vusk");
    std::filesystem::create_directories(dir_ / "work/.git");
    home_ = std::make_unique<testing::EnvOverride>("HOME", (dir_ / "home").string());
    key_ = std::make_unique<testing::EnvOverride>("BUILD_TEST_KEY", std::nullopt);
    dir_.Write("home/.vusk/config.toml",
               "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
               "base_url = \"https://gateway.example/v1\"\nmodel = \"m1\"\napi_key_env = \"BUILD_TEST_KEY\"\n");
  }
  Options Base() { return buildtest::BuildOptions(dir_, sink_, &warn_); }

  testing::TempDir dir_;
  std::unique_ptr<testing::EnvOverride> home_, key_;
  std::shared_ptr<Collect> sink_ = std::make_shared<Collect>();
  std::ostringstream warn_;
};

TEST_F(BuildTest, FailuresReturnTheirTextAndEmitNothing) {
  struct Case {
    const char* name;
    std::string model;
    bool require_key;
    std::string error;
  };
  const Case cases[] = {
      {"unknown model", "nosuch", false,
       "unknown model \"nosuch\" (configured: fake); note: defining [[providers]] replaces the "
       "built-in presets, so add a [[providers]] entry for it or use a configured name, or run "
       "`vusk setup` to reconfigure"},
      {"required key missing", "", true, "provider \"fake\": missing env BUILD_TEST_KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Base();
    o.Model = c.model;
    o.RequireKey = c.require_key;
    auto r = Build(Context::Background(), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(sink_->events.empty());
  }
}

TEST_F(BuildTest, MissingKeyWithoutRequireKeyIsANotice) {
  auto r = Build(Context::Background(), Base());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  (*r)->Close();
  ASSERT_FALSE(sink_->events.empty());
  EXPECT_EQ(sink_->events[0].Text,
            "model \"fake\" is selected but its API key BUILD_TEST_KEY is not set — requests will "
            "fail until you set it");
}

TEST_F(BuildTest, TokenModeShapesPromptAndTools) {
  struct Case {
    const char* mode;
    bool economy;
  };
  dir_.Write("work/AGENTS.md", "引用法条时注明条号。\n");
  for (const Case& c : {Case{"full", false}, Case{" ECO ", true}}) {
    SCOPED_TRACE(c.mode);
    Options o = Base();
    o.TokenMode = c.mode;
    o.HostContextPrompt = "  案件背景  ";
    auto r = Build(Context::Background(), o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto history = (*r)->History();
    ASSERT_EQ(history.size(), 1u);
    const std::string& prompt = history[0].Content;
    EXPECT_NE(prompt.find("\n\n案件背景\n\nUser-owned choices"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("Token economy mode is on.") != std::string::npos, c.economy);
    // The memory block follows the fixed paragraphs.
    size_t memory = prompt.find("引用法条时注明条号。");
    ASSERT_NE(memory, std::string::npos) << prompt;
    EXPECT_LT(prompt.find("Reply in the same language"), memory);

    // Built-ins first (the lean set in economy mode), then the session and memory tools.
    std::vector<std::string> names = (*r)->Executor()->Tools()->Names();
    std::vector<std::string> tail = {"history", "list_sessions", "read_session", "memory",
                                     "remember", "forget", "ask"};
    auto first = std::find(names.begin(), names.end(), "history");
    ASSERT_GE(static_cast<size_t>(names.end() - first), tail.size());
    EXPECT_EQ(std::vector<std::string>(first, first + tail.size()), tail);
    // Full mode puts the task tools between the built-ins and history.
    ASSERT_GE(first - names.begin(), 2);
    std::vector<std::string> builtins(names.begin(), first - (c.economy ? 0 : 2));
    std::vector<std::string> lean = LeanBuiltins();
    std::sort(lean.begin(), lean.end());
    std::sort(builtins.begin(), builtins.end());
    if (c.economy) {
      EXPECT_EQ(builtins, lean);
    } else {
      EXPECT_GT(builtins.size(), lean.size());
      EXPECT_TRUE(std::includes(builtins.begin(), builtins.end(), lean.begin(), lean.end()));
    }
    (*r)->Close();
  }
}

TEST_F(BuildTest, ToolServersOfAnUntrustedProjectWaitWithANotice) {
  const std::string notice =
      "this project defines tool servers but it is not trusted — run /hooks trust to enable them";
  struct Case {
    const char* file;
    std::string text;
  };
  const Case cases[] = {
      {"work/.mcp.json", R"({"mcpServers":{"everything":{"command":"npx","args":["x"]}}})"},
      {"work/vusk.toml", "[[plugins]]\nname = \"everything\"\ncommand = \"npx\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove(dir_ / "work/.mcp.json");
    std::filesystem::remove(dir_ / "work/vusk.toml");
    dir_.Write(c.file, c.text);
    sink_->events.clear();
    auto r = Build(Context::Background(), Base());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    (*r)->Close();
    bool seen = false;
    for (const auto& ev : sink_->events) seen = seen || ev.Text == notice;
    EXPECT_TRUE(seen);
  }
}

// In economy mode web_fetch is off the list until the model asks for it.
TEST_F(BuildTest, EconomyConnectorAddsWebFetchOnRequest) {
  Options o = Base();
  o.TokenMode = "economy";
  auto r = Build(Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto tools = (*r)->Executor()->Tools();
  EXPECT_EQ(tools->Get("web_fetch"), nullptr);
  auto connector = tools->Get(kConnectToolSourceName);
  ASSERT_NE(connector, nullptr);
  tool::CallResult got = connector->Execute(tool::CallContext{}, R"({"source":"web_fetch"})");
  EXPECT_FALSE(got.Err) << got.Err->Text();
  EXPECT_EQ(got.Text, "enabled web_fetch.");
  EXPECT_NE(tools->Get("web_fetch"), nullptr);
  (*r)->Close();
}

TEST(KeepPolicyTest, EntriesAddTheirRules) {
  struct Case {
    std::optional<std::vector<std::string>> keep;
    int want;
  };
  const Case cases[] = {{std::nullopt, 1},
                        {std::vector<std::string>{}, 0},
                        {std::vector<std::string>{"user_marked", " errors "}, 3},
                        {std::vector<std::string>{"other"}, 0},
                        {std::vector<std::string>{"user_marked"}, 2}};
  for (const Case& c : cases) EXPECT_EQ(KeepPolicyFromConfig(c.keep), c.want);
}

}  // namespace
}  // namespace vusk::boot
