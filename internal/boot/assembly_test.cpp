/*
 * Runs Build against a temporary home and workspace, then checks the result from outside: error
 * texts, emitted events, the prompt, the tool registry, HTTP requests and files on disk. BuildTest
 * supplies the folders, a default configuration and a shared event sink, and the tests rewrite
 * those files before they build, since Build reads them at that moment. RememberTest adds a local
 * HTTP server that plays scripted model replies, so whole turns can run through tools and
 * approval. Folders, sink and servers outlive a single table case, so the loops clear files and
 * events, or compare counts, between cases.
 */
#include "internal/boot/assembly.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "internal/boot/token_mode.h"
#include "internal/boot/build_test_support.h"
#include "internal/config/load.h"
#include "internal/hook/trust.h"
#include "internal/provider/schema.h"
#include "internal/sessionaudit/audit.h"
#include "internal/sessionfile/session.h"
#include "internal/store/base64.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace vusk::boot {
namespace {

using Collect = buildtest::CollectSink;

// Members are destroyed in reverse order, so the environment overrides end before dir_ does, and
// HOME never names a folder whose TempDir is already gone. The sink is a shared_ptr because the
// options hold it too; warn_ is lent as a plain pointer and must outlive the session.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home/.vusk");
    std::filesystem::create_directories(dir_ / "work/.git");
    // HOME has to point into dir_ before a test calls Build or the loader, or they would read the
    // real user's settings.
    home_ = std::make_unique<testing::EnvOverride>("HOME", (dir_ / "home").string());
    // The key starts out unset, so a value in the developer's own environment cannot change the
    // missing-key results.
    key_ = std::make_unique<testing::EnvOverride>("BUILD_TEST_KEY", std::nullopt);
    dir_.Write("home/.vusk/config.toml",
               "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
               "base_url = \"https://gateway.example/v1\"\nmodel = \"m1\"\napi_key_env = \"BUILD_TEST_KEY\"\n");
  }
  // Reads sink_ at the time of the call: a test that replaces the sink must do so before it asks
  // for options.
  Options Base() { return buildtest::BuildOptions(dir_, sink_, &warn_); }

  testing::TempDir dir_;
  std::unique_ptr<testing::EnvOverride> home_, key_;
  std::shared_ptr<Collect> sink_ = std::make_shared<Collect>();
  std::ostringstream warn_;
};

// The children of every thread of this process (a child belongs to the thread that forked it).
std::string Children() {
  // Joins the kernel's per-thread lists of child process ids, which Linux offers under /proc. The
  // result is only compared with the empty string: with children 812 and 815 it would read "812
  // 815 ", and that text appears in the failure message.
  std::string out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    out += testing::ReadProcFile((task.path() / "children").string());
  }
  return out;
}

// Every failing build returns its error as described and leaves no job folder and no child
// process behind; the failures before the sink exists emit nothing.
TEST_F(BuildTest, FailuresReturnTheirTextAndLeaveNothingRunning) {
  std::filesystem::create_directories(dir_ / "tmp");
  // Puts the build's temporary files inside the test's own folder, so the emptiness check after
  // each case sees only what that build left there.
  testing::EnvOverride tmp("TMPDIR", (dir_ / "tmp").string());
  // This text is appended after default_model and the other tables in the cases. In TOML a key
  // that follows a [[providers]] header belongs to that entry, so default_model has to come first.
  const std::string providers =
      "[[providers]]\nname = \"fake\"\nkind = \"openai\"\nbase_url = \"https://gateway.example/v1\"\n"
      "model = \"m1\"\napi_key_env = \"BUILD_TEST_KEY\"\n";
  struct Case {
    const char* name;
    std::string config;  // the user's config.toml
    std::string model;
    bool require_key;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix;
    bool quiet;  // fails before any event
  };
  // The rows follow how far a build gets: the first three fail before an event is emitted, and the
  // later ones are not checked for silence. The "odd" row names no api_key_env, and its error is
  // matched by its start only.
  const Case cases[] = {
      {"configuration does not load", "default_model = [\n", "", false, "", false, true},
      {"unknown model", "default_model = \"fake\"\n" + providers, "nosuch", false,
       "unknown model \"nosuch\" (configured: fake); note: defining [[providers]] replaces the "
       "built-in presets, so add a [[providers]] entry for it or use a configured name, or run "
       "`vusk setup` to reconfigure",
       false, true},
      {"required key missing", "default_model = \"fake\"\n" + providers, "", true,
       "provider \"fake\": missing env BUILD_TEST_KEY", false, true},
      {"proxy settings invalid", "default_model = \"fake\"\n[network]\nproxy_mode = \"custom\"\n" + providers, "",
       false, "network proxy server is required when proxy_mode = custom", false, false},
      {"provider cannot be made",
       "default_model = \"odd\"\n[[providers]]\nname = \"odd\"\nkind = \"nosuch\"\n"
       "base_url = \"https://gateway.example/v1\"\nmodel = \"m1\"\n",
       "", false, "provider: unknown kind \"nosuch\"", true, false},
      {"system prompt file unreadable",
       "default_model = \"fake\"\n[agent]\nsystem_prompt_file = \"missing-prompt.md\"\n" + providers, "", false,
       "system_prompt_file: ", true, false},
      {"stale subagent runs cannot be cleaned", "default_model = \"fake\"\n" + providers, "", false,
       "cleanup stale subagents: ", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("home/.vusk/config.toml", c.config);
    // Starts the case without session data, so a session folder made by an earlier row cannot
    // affect this one.
    std::filesystem::remove_all(dir_ / "sessions");
    // An empty regular file takes the place of the subagents folder, so the clean-up step meets
    // something it cannot treat as a directory and the build fails there.
    if (std::string(c.name) == "stale subagent runs cannot be cleaned") dir_.Write("sessions/subagents", "");
    std::string want = c.error;
    // An empty expected text means "ask the loader". It runs on the same workspace and HOME, so
    // the comparison holds even if the parser words its message differently.
    if (want.empty()) {
      // The loader's own error, unchanged.
      auto loaded = config::LoadForRoot((dir_ / "work").string(), false);
      ASSERT_FALSE(loaded.ok());
      want = loaded.error().Text();
    }
    // The sink is shared by all rows; without this a quiet row could fail over events of the row
    // before it.
    sink_->events.clear();
    Options o = Base();
    o.Model = c.model;
    o.RequireKey = c.require_key;
    auto r = Build(Context::Background(), o);
    ASSERT_FALSE(r.ok());
    if (c.prefix) {
      // rfind with position 0 can match only at index 0, so this is a "starts with" test. Text
      // such as "x: system_prompt_file: " would give npos and fail.
      EXPECT_EQ(r.error().Text().rfind(want, 0), 0u) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), want);
    }
    // The error carries a mark besides its text, and only the unknown-model row may have it, so
    // callers can recognise that failure without parsing words.
    EXPECT_EQ(r.error().Has(kErrUnknownModel), std::string(c.name) == "unknown model");
    if (c.quiet) EXPECT_TRUE(sink_->events.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp")) << "a job folder was left behind";
    EXPECT_EQ(Children(), "") << "a child process was left behind";
  }
}

// What a build reports and survives: the configuration migration (its result or its failure),
// the clean-up reconciliation of the caller, and project settings that wait for trust.
TEST_F(BuildTest, StartUpChoresAreReportedAndSurvived) {
  const std::string provider =
      "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
      "base_url = \"https://gateway.example/v1\"\nmodel = \"m1\"\napi_key_env = \"BUILD_TEST_KEY\"\n";
  // Empty text means the file is not written at all, which differs from an empty file: the
  // migration rows depend on config.toml being absent.
  struct Case {
    const char* name;
    std::string config;    // config.toml; empty: none
    std::string legacy;    // ~/.vusk/vusk.toml of an older version; empty: none
    std::string project;   // the workspace's vusk.toml; empty: none
    bool failing_reconciler;
    event::Level level;
    std::vector<std::string> notice_starts;  // each notice (after the missing-key one) begins so
  };
  const Case cases[] = {
      {"older configuration migrated", "", provider, "", false, event::Level::Info,
       {"migrated your previous configuration: " + (dir_ / "home/.vusk/vusk.toml").string() + " → " +
        (dir_ / "home/.vusk/config.toml").string()}},
      {"older configuration unreadable", "", "default_model = [\n", "", false, event::Level::Warn,
       {"config migration from ~/.vusk failed: "}},
      {"reconciliation fails", provider, "", "", true, event::Level::Warn,
       {"cleanup-pending reconciliation failed: disk gone"}},
      {"untrusted project settings", provider, "", "[permissions]\nallow = [\"Bash(make test)\"]\n", false,
       event::Level::Info, {"this project's settings permissions.allow wait until the project is trusted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row ends with a config.toml produced by the migration, while the second must start
    // without one. All three files are therefore removed before the row writes its own.
    std::filesystem::remove(dir_ / "home/.vusk/config.toml");
    std::filesystem::remove(dir_ / "home/.vusk/vusk.toml");
    std::filesystem::remove(dir_ / "work/vusk.toml");
    if (!c.config.empty()) dir_.Write("home/.vusk/config.toml", c.config);
    if (!c.legacy.empty()) dir_.Write("home/.vusk/vusk.toml", c.legacy);
    if (!c.project.empty()) dir_.Write("work/vusk.toml", c.project);
    sink_->events.clear();
    std::vector<std::string> reconciled;
    Options o = Base();
    // The callback holds references to this iteration's reconciled list and case. That is sound
    // because the session is built and closed before the iteration ends.
    o.CleanupPendingReconciler = [&](const std::string& dir) -> Status {
      reconciled.push_back(dir);
      if (c.failing_reconciler) return Error::New("disk gone");
      return Status();
    };
    auto r = Build(Context::Background(), o);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // called on a successful result. The same pattern is used throughout these tests.
    ASSERT_TRUE(r.ok()) << r.error().Text();
    (*r)->Close();
    // Comparing whole lists checks the number of calls as well as the argument: one call with the
    // session folder, also when the callback returns an error.
    EXPECT_EQ(reconciled, std::vector<std::string>{o.SessionDir});
    std::vector<event::Event> notices;
    for (const auto& ev : sink_->Of(event::Kind::Notice)) {
      // BUILD_TEST_KEY is unset here, so a build also reports the missing key. That notice is
      // dropped by its "API key" wording to leave only the one the row is about.
      if (ev.Text.find("API key") == std::string::npos) notices.push_back(ev);
    }
    // Stops the test on a size mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(notices.size(), c.notice_starts.size());
    for (size_t i = 0; i < notices.size(); ++i) {
      EXPECT_EQ(notices[i].Text.rfind(c.notice_starts[i], 0), 0u) << notices[i].Text;
      EXPECT_EQ(notices[i].Level, c.level);
    }
  }
  // The migrated configuration is the one the build used.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "home/.vusk/config.toml"));
}

// The balance query goes to the entry's address with its resolved key, through the build's client.
// The balance query goes to the entry's balance_url with the entry's key, but only when that
// address is the provider's own: a balance_url elsewhere never receives the key.
TEST_F(BuildTest, BalanceUsesTheEntrysAddressAndKeyOnlyOnItsOrigin) {
  // Both servers give the same answer, so a row's outcome can depend only on the address and the
  // key, not on the reply.
  testing::HttpTestServer provider, elsewhere;
  const testing::HttpResponse answer = testing::HttpResponse::Json(
      R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"42.00","granted_balance":"0","topped_up_balance":"42.00"}]})");
  provider.On("GET", "/user/balance", answer);
  elsewhere.On("GET", "/user/balance", answer);
  // The key has a default, so the first two rows leave it out and get "sk-balance"; only the last
  // row overrides it with the empty string.
  struct Case {
    const char* name;
    testing::HttpTestServer* balance_server;
    bool sent;
    const char* key = "sk-balance";
  } cases[] = {{"own origin", &provider, true}, {"another origin", &elsewhere, false},
               // A new installation before its key is connected: nothing is asked.
               {"no key yet", &provider, false, ""}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The key reaches the build through the .env file, since the environment variable is unset.
    // *tc.key looks at the first character: an empty key writes an empty file, which also wipes
    // the key of the previous row.
    dir_.Write("home/.vusk/.env", *tc.key ? std::string("BUILD_TEST_KEY=") + tc.key + "\n" : std::string());
    // The servers keep counting across rows, so only differences mean something. The provider
    // stands at 0 before the first row and at 1 before the last, where it must stay at 1.
    const size_t before = tc.balance_server->RequestCount();
    dir_.Write("home/.vusk/config.toml",
               "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
               "base_url = \"" + provider.Url() + "/v1\"\nmodel = \"m1\"\napi_key_env = \"BUILD_TEST_KEY\"\n"
               "balance_url = \"" + tc.balance_server->Url() + "/user/balance\"\n");
    auto r = Build(Context::Background(), Base());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto got = (*r)->Balance(Context::Background());
    (*r)->Close();
    // Without a key the query succeeds but holds no value: "nothing to show" is kept apart from an
    // error. The provider is this row's balance server, so before is its own count.
    if (!*tc.key) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_FALSE(got->has_value());
      EXPECT_EQ(provider.RequestCount(), before);
      continue;
    }
    // A foreign address is an error that names the URL, and the unchanged request count shows it
    // was refused before anything went out, not after a failed reply.
    if (!tc.sent) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "balance: balance_url \"" + elsewhere.Url() +
                                        "/user/balance\" is not the provider's address; the API key "
                                        "is not sent there");
      EXPECT_EQ(elsewhere.RequestCount(), before);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Infos[0].TotalBalance, "42.00");
    // Exactly one new request also means that building the session sent nothing to the provider.
    // It must hold before back() is used on the request list.
    ASSERT_EQ(provider.RequestCount(), before + 1);
    EXPECT_EQ(provider.Requests().back().Header("Authorization"), "Bearer sk-balance");
  }
}

TEST_F(BuildTest, MissingKeyWithoutRequireKeyIsANotice) {
  // Base() leaves RequireKey at its default. The same missing key fails the build in the failure
  // table, where RequireKey is true.
  auto r = Build(Context::Background(), Base());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  (*r)->Close();
  // Guards the index below, which also fixes the order: this notice is the first event of the
  // build.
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
  // The padded upper-case " ECO " checks that the mode is trimmed, matched without regard to case,
  // and accepted in its short form.
  for (const Case& c : {Case{"full", false}, Case{" ECO ", true}}) {
    SCOPED_TRACE(c.mode);
    Options o = Base();
    o.TokenMode = c.mode;
    // The outer spaces must disappear: the text is expected directly between two blank lines,
    // ahead of the "User-owned choices" paragraph.
    o.HostContextPrompt = "  案件背景  ";
    auto r = Build(Context::Background(), o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto history = (*r)->History();
    // A new session's history holds a single message, the assembled prompt, before anything is
    // submitted.
    ASSERT_EQ(history.size(), 1u);
    const std::string& prompt = history[0].Content;
    EXPECT_NE(prompt.find("\n\n案件背景\n\nUser-owned choices"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("Token economy mode is on.") != std::string::npos, c.economy);
    // The memory block follows the fixed paragraphs.
    size_t memory = prompt.find("引用法条时注明条号。");
    ASSERT_NE(memory, std::string::npos) << prompt;
    // If the language paragraph were missing, find would give npos, the largest size_t, and the
    // comparison would fail too, so no separate presence check is needed.
    EXPECT_LT(prompt.find("Reply in the same language"), memory);

    // Built-ins first (the lean set in economy mode), then the session and memory tools.
    std::vector<std::string> names = (*r)->Executor()->Tools()->Names();
    std::vector<std::string> tail = {"history", "list_sessions", "read_session", "memory",
                                     "remember", "forget", "ask"};
    auto first = std::find(names.begin(), names.end(), "history");
    // If "history" is absent, first equals end and the distance is 0, so this stops the test
    // before the range of seven names below is read.
    ASSERT_GE(static_cast<size_t>(names.end() - first), tail.size());
    EXPECT_EQ(std::vector<std::string>(first, first + tail.size()), tail);
    // Full mode puts the task tools between the built-ins and history.
    ASSERT_GE(first - names.begin(), 2);
    // Cuts the list just before history, and in full mode two names earlier, to leave out the task
    // tools. With history at index 30, full mode keeps the first 28 names and economy mode keeps
    // all 30.
    std::vector<std::string> builtins(names.begin(), first - (c.economy ? 0 : 2));
    std::vector<std::string> lean = LeanBuiltins();
    // std::includes needs both ranges sorted, and sorting also makes the economy comparison
    // independent of the order in which tools were registered.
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

// The schemas the model is sent are written straight from each tool's text: for every tool of a
// full build they must be the bytes the general JSON writer gives.
TEST_F(BuildTest, EveryToolSchemaIsTheGeneralWritersForm) {
  auto r = Build(Context::Background(), Base());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::shared_ptr<tool::Registry> tools = (*r)->Executor()->Tools();
  std::vector<provider::ToolSchema> schemas = tools->Schemas();
  // A lower bound keeps the loop from passing on an empty or nearly empty registry.
  ASSERT_GT(schemas.size(), 40u);
  for (const provider::ToolSchema& s : schemas) {
    tool::ToolPtr t = tools->Get(s.Name);
    ASSERT_TRUE(t) << s.Name;
    // Takes the tool's own schema text through the value-based writer and compares the strings
    // exactly, so a difference in key order, spacing or escaping fails even when both mean the
    // same JSON.
    EXPECT_EQ(s.Parameters, provider::detail::CanonicalizeSchemaThroughValues(t->Schema())) << s.Name;
  }
  (*r)->Close();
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
    // Both files are removed so that exactly one of them defines a server in a row; otherwise the
    // second row could pass because of the first row's .mcp.json.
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

// An enabled list that shares no name with the lean set registers no built-in in economy mode,
// and says so, rather than reading the empty result as "all of them".
TEST_F(BuildTest, EconomyWithNoLeanBuiltinRegistersNoneAndWarns) {
  dir_.Write("home/.vusk/config.toml",
             "default_model = \"fake\"\n[tools]\nenabled = [\"web_fetch\", \"search_statute\"]\n"
             "[[providers]]\nname = \"fake\"\nkind = \"openai\"\nbase_url = \"https://gateway.example/v1\"\n"
             "model = \"m1\"\napi_key_env = \"BUILD_TEST_KEY\"\n");
  Options o = Base();
  o.TokenMode = "economy";
  auto r = Build(Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<std::string> names = (*r)->Executor()->Tools()->Names();
  (*r)->Close();
  ASSERT_FALSE(names.empty());
  // Built-ins are registered ahead of the session tools, so history in first place shows that none
  // went in. The check above keeps front() off an empty list.
  EXPECT_EQ(names.front(), "history");
  // This message goes to the stream given as Stderr in the options, not to the event sink.
  EXPECT_NE(warn_.str().find("warning: no built-in tool of [tools].enabled is in the economy set; none is "
                             "registered\n"),
            std::string::npos)
      << warn_.str();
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
  // The connector changes the registry the session already uses: the same tools pointer lacks
  // web_fetch before the call and finds it afterwards, with no new build.
  tool::CallResult got = connector->Execute(tool::CallContext{}, R"({"source":"web_fetch"})");
  EXPECT_FALSE(got.Err) << got.Err->Text();
  EXPECT_EQ(got.Text, "enabled web_fetch.");
  EXPECT_NE(tools->Get("web_fetch"), nullptr);
  (*r)->Close();
}

// A model client on 127.0.0.1 that asks for `make test` through bash once per turn.
class RememberTest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    // The old override must end before the new one begins. A plain assignment would construct the
    // new one first and destroy the old one last, so the old one's clean-up would run after the
    // key had been set.
    key_.reset();
    key_ = std::make_unique<testing::EnvOverride>("BUILD_TEST_KEY", "k");
    // The recipe appends a line, so the log counts runs: one run leaves "ran\n", two would leave
    // "ran\nran\n", and a call that never ran leaves no file.
    dir_.Write("work/Makefile", "test:\n\techo ran >> tested.log\n");
  }
  // The permissions argument lands inside the [permissions] table, ahead of the next header, so it
  // must consist of plain key lines such as ask = [...]. The base URL has no path, which is why
  // the server answers at /chat/completions.
  void WriteUserConfig(const std::string& permissions) {
    dir_.Write("home/.vusk/config.toml",
               "default_model = \"fake\"\n[permissions]\nmode = \"ask\"\n" + permissions +
                   "\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\nbase_url = \"" + server_.Url() +
                   "\"\nmodel = \"m1\"\napi_key_env = \"BUILD_TEST_KEY\"\n");
  }
  // Frames one model reply as a stream: the given event, then a usage record, then the end marker.
  static testing::Reply Round(std::string event) {
    return testing::fake::SseReply(
        {std::move(event), testing::fake::ChatUsage(R"({"prompt_tokens":10,"completion_tokens":2,"total_tokens":12})"),
         std::string(testing::fake::kDone)});
  }
  // One turn of a fresh build: the bash call, then "done". Answers a prompt (allowing it, and
  // remembering the rule with `persist`) when one comes; returns whether one came.
  bool Turn(bool allow, bool persist) {
    // The first request of the turn gets the bash call; the second, which follows the tool's
    // result, gets the closing text. The replies are queued before the build, so they are ready
    // when the turn starts.
    server_.OnSequence(
        "POST", "/chat/completions",
        {Round(testing::fake::ChatDelta(
             R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"bash","arguments":"{\"command\":\"make test\"}"}}]})",
             "tool_calls")),
         Round(testing::fake::ChatContent("done") + testing::fake::ChatDelta("{}", "stop"))});
    // A new sink keeps events of an earlier turn out of the search below. It has to be in place
    // before Base() copies it into the options.
    sink_ = std::make_shared<Collect>();
    auto r = Build(Context::Background(), Base());
    EXPECT_TRUE(r.ok()) << r.error().Text();
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns bool;
    // the check records the failure and this line leaves by hand.
    if (!r.ok()) return false;
    auto c = *r;
    c->EnableInteractiveApproval();
    c->Submit("run the tests");
    // The turn either asks or runs to its end; whichever comes first decides.
    std::unique_lock lock(sink_->mu);
    // The condition is tested before waiting and again on each wake-up, so an event that came
    // before the lock was taken is not missed. After 60 seconds the wait gives up and the turn
    // counts as not asked.
    sink_->arrived.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& ev : sink_->events) {
        if (ev.Kind == event::Kind::ApprovalRequest || ev.Kind == event::Kind::TurnDone) return true;
      }
      return false;
    });
    std::optional<std::string> asked;
    for (const auto& ev : sink_->events) {
      if (ev.Kind == event::Kind::ApprovalRequest) asked = ev.Approval.ID;
    }
    // WaitFor locks the same mutex, which is not recursive, and so does Emit when the session
    // reports progress. Keeping the lock past this point would block the turn.
    lock.unlock();
    if (asked) c->Approve(*asked, allow, false, persist);
    EXPECT_FALSE(sink_->WaitFor(event::Kind::TurnDone).empty());
    c->Close();
    return asked.has_value();
  }
  // Reads the written file with Python's own TOML parser, so the program's writer is not checked
  // by its own reader. Entries are joined with "|" and print adds a newline: two rules give
  // "read_file|Bash(make test:*)\n". If Python cannot start or parse the file, the result is empty
  // and the comparison fails.
  std::string AllowAsTomllibReadsIt() {
    const std::string cmd = "python3 -c 'import sys, tomllib; print(\"|\".join(tomllib.load(open(sys.argv[1], \"rb\"))"
                            "[\"permissions\"][\"allow\"]))' " + (dir_ / "work/vusk.toml").string();
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  bool HasNotice(const std::string& start) {
    for (const auto& ev : sink_->Of(event::Kind::Notice)) {
      if (ev.Text.rfind(start, 0) == 0) return true;
    }
    return false;
  }
  testing::HttpTestServer server_;
};

TEST_F(RememberTest, RememberedRuleIsWrittenAndTheNextTrustedBuildAllowsIt) {
  const std::string root = (dir_ / "work").string();
  ASSERT_TRUE(hook::Trust(root).ok());
  struct Case {
    const char* name;
    std::string user_permissions;
    std::string project;  // vusk.toml before
    std::string allow;    // as tomllib reads it after
    bool unchanged;       // byte for byte
  };
  // The three rows cover adding an allow list, leaving a list that already has the rule, and
  // replacing a narrower rule: "Bash(make test --verbose)" goes because "Bash(make test:*)" covers
  // it, while the unrelated read_file stays.
  const Case cases[] = {
      {"new rule", "", "# team settings\n[agent]\nmax_steps = 40  # enough for a brief\n", "Bash(make test:*)\n", false},
      // An explicit ask rule keeps asking, so the rule of the answer is already there.
      {"covered rule", "ask = [\"Bash(make test)\"]\n",
       "[permissions]\nallow = [\"Bash(make test:*)\"]  # the team's\n", "Bash(make test:*)\n", true},
      {"narrower rule pruned", "", "[permissions]\nallow = [\"read_file\", \"Bash(make test --verbose)\"]\n",
       "read_file|Bash(make test:*)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteUserConfig(c.user_permissions);
    dir_.Write("work/vusk.toml", c.project);
    // The recipe appends to the log, so a leftover file would turn one run into two lines.
    std::filesystem::remove(dir_ / "work/tested.log");
    EXPECT_TRUE(Turn(true, true));
    EXPECT_EQ(AllowAsTomllibReadsIt(), c.allow);
    const std::string text = dir_.Read("work/vusk.toml");
    if (c.unchanged) {
      EXPECT_EQ(text, c.project);
    } else if (c.project.find("allow") == std::string::npos) {
      EXPECT_EQ(text.rfind(c.project, 0), 0u) << "the lines before stay as they were:\n" << text;
    }
    EXPECT_EQ(dir_.Read("work/tested.log"), "ran\n");
  }
  // The next build of the trusted project runs the call without asking. The file written by
  // hand here changed since the project was trusted, so the user trusts it again.
  WriteUserConfig("");
  dir_.Write("work/vusk.toml", "[permissions]\nallow = [\"Bash(make test:*)\"]\n");
  ASSERT_TRUE(hook::Trust(root).ok());
  std::filesystem::remove(dir_ / "work/tested.log");
  // Should a prompt appear after all, it is declined, so a mistake shows twice: Turn returns true
  // and the log below is missing.
  EXPECT_FALSE(Turn(false, false));
  EXPECT_EQ(dir_.Read("work/tested.log"), "ran\n");
}

// A desktop account's places, given in the options, reach every part of the build: its own
// instructions in the prompt (never the login's), its knowledge base in the knowledge-base tools,
// and the places hidden from it in the file tools and in the sandbox.
TEST_F(RememberTest, AnAccountsPlacesReachThePromptTheToolsAndTheSandbox) {
  // Mode "allow" lets the scripted calls run without a prompt, since this test never answers one.
  dir_.Write("home/.vusk/config.toml", "default_model = \"fake\"\n[permissions]\nmode = \"allow\"\n[[providers]]\n"
                                       "name = \"fake\"\nkind = \"openai\"\nbase_url = \"" + server_.Url() +
                                       "\"\nmodel = \"m1\"\napi_key_env = \"BUILD_TEST_KEY\"\n");
  dir_.Write("home/.vusk/AGENTS.md", "LOGIN-MEMO 终端的说明\n");
  dir_.Write("acct/memory/AGENTS.md", "ACCOUNT-MEMO 她自己的说明\n");
  dir_.Write("acct/kb.json", json::Value{{"root", (dir_ / "kb").string()}}.dump());
  dir_.Write("other/secret.md", "OTHER-SECRET\n");
  const std::string secret = (dir_ / "other/secret.md").string();
  // One reply per step: save a note, read the hidden file with the file tool, read it through the
  // shell, finish. The shell command holds the path only in base64, so its text does not reveal it
  // and the sandbox has to stop the read. RAN is printed whether or not cat succeeds.
  server_.OnSequence("POST", "/chat/completions",
                     {testing::fake::ToolCall("knowledge_base_save", R"({"path":"要点.md","content":"KB-NOTE"})"),
                      testing::fake::ToolCall("read_file", json::Value{{"path", secret}}.dump()),
                      testing::fake::BashCall("cat \"$(echo " + store::Base64Encode(secret) + " | base64 -d)\"; echo RAN"),
                      testing::fake::Answer("done")});
  Options o = Base();
  o.MemoryUserDir = (dir_ / "acct/memory").string();
  o.KnowledgeBaseSettings = (dir_ / "acct/kb.json").string();
  o.HiddenPlaces = {(dir_ / "other").string()};
  auto built = Build(Context::Background(), o);
  ASSERT_TRUE(built.ok()) << built.error().Text();
  auto c = *built;
  EXPECT_EQ(c->Memory()->UserDir, o.MemoryUserDir);
  c->Submit("请把要点存入知识库");
  ASSERT_FALSE(sink_->WaitFor(event::Kind::TurnDone).empty());
  c->Close();
  EXPECT_EQ(dir_.Read("kb/要点.md"), "KB-NOTE");
  const auto requests = server_.Requests();
  // Four scripted replies mean four requests; a different number would mean the turn stopped early
  // or went on, and the index and back() below would read the wrong bodies.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[0].body.find("ACCOUNT-MEMO"), std::string::npos);
  EXPECT_EQ(requests[0].body.find("LOGIN-MEMO"), std::string::npos);
  // The last request carries the results of the earlier calls back to the model, so this one body
  // shows what both read attempts returned.
  const std::string last = requests.back().body;
  EXPECT_EQ(last.find("OTHER-SECRET"), std::string::npos) << last;
  EXPECT_NE(last.find("refused: this path lies in a folder that is not this conversation"), std::string::npos);
  EXPECT_NE(last.find("RAN"), std::string::npos) << "the command did not run";
}

TEST_F(RememberTest, UntrustedProjectSaysWhyAndAsksAgain) {
  WriteUserConfig("");
  // The same rule let the call run unasked in the trusted project of the earlier test; here Trust
  // is never called, so the rule must have no effect.
  dir_.Write("work/vusk.toml", "[permissions]\nallow = [\"Bash(make test:*)\"]\n");
  EXPECT_TRUE(Turn(false, false));
  EXPECT_TRUE(HasNotice("this project's settings permissions.allow wait until the project is trusted"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work/tested.log")) << "a declined call ran";
}

TEST(KeepPolicyTest, EntriesAddTheirRules) {
  struct Case {
    std::optional<std::vector<std::string>> keep;
    int want;
  };
  // The result is a sum of flags: user_marked gives 2, and together with errors it gives 3, so
  // errors adds 1. No setting at all yields 1, whereas an empty list yields 0. The spaces in "
  // errors " are ignored, and an unknown name adds nothing.
  const Case cases[] = {{std::nullopt, 1},
                        {std::vector<std::string>{}, 0},
                        {std::vector<std::string>{"user_marked", " errors "}, 3},
                        {std::vector<std::string>{"other"}, 0},
                        {std::vector<std::string>{"user_marked"}, 2}};
  for (const Case& c : cases) EXPECT_EQ(KeepPolicyFromConfig(c.keep), c.want);
}

}  // namespace
}  // namespace vusk::boot

namespace vusk::boot {
namespace {

// A read-only tool whose every call throws.
class ThrowingTool : public tool::Tool {
 public:
  explicit ThrowingTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "looks up an exhibit"; }
  // The exception leaves the tool unhandled, so whatever runs the call has to turn it into an
  // error result.
  tool::CallResult Execute(const tool::CallContext&, std::string_view) const override {
    throw std::runtime_error("exhibit index is damaged");
  }
  std::string Name() const override { return name_; }
  // The test below neither enables interactive approval nor answers a prompt, so these calls must
  // be able to run without one.
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object","properties":{}})"; }

 private:
  std::string name_;
};

// A tool that throws fails only its own call, alone in its round and beside others run at
// once: the call's result is an error, the turn ends with its record and the log verifies.
TEST_F(RememberTest, AThrowingToolFailsOnlyItsCall) {
  WriteUserConfig("");
  const std::string one =
      R"({"index":0,"id":"c1","type":"function","function":{"name":"exhibit_a","arguments":"{}"}})";
  const std::string two =
      R"({"index":1,"id":"c2","type":"function","function":{"name":"exhibit_b","arguments":"{}"}})";
  // The first pass has one call in the round, the second has two with their own index and id. Both
  // strings are temporaries that live as long as the loop.
  for (const std::string& calls : {one, one + "," + two}) {
    SCOPED_TRACE(calls);
    server_.ClearRequests();
    server_.OnSequence(
        "POST", "/chat/completions",
        {Round(testing::fake::ChatDelta(R"({"tool_calls":[)" + calls + "]}", "tool_calls")),
         Round(testing::fake::ChatContent("The index is damaged.") +
               testing::fake::ChatDelta("{}", "stop"))});
    sink_ = std::make_shared<Collect>();
    auto r = Build(Context::Background(), Base());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto c = *r;
    // The tools join the registry of the finished session, and must do so before Send, when the
    // scripted reply asks for them by name.
    for (const char* name : {"exhibit_a", "exhibit_b"}) {
      c->Executor()->Tools()->Add(std::make_shared<ThrowingTool>(name));
    }
    const std::string path = sessionfile::NewSessionPath(c->SessionDir(), c->Label());
    // Has to be set before the turn starts, because the log read below lies beside this path, with
    // ".auditlog" added to its name.
    c->SetSessionPath(path);
    c->Send("look up the exhibits");
    auto done = sink_->WaitFor(event::Kind::TurnDone);
    ASSERT_EQ(done.size(), 1u);
    // The turn itself reports no error; the failure belongs to the tool results alone.
    EXPECT_FALSE(done[0].Err) << done[0].Err->Text();
    c->Close();
    for (const auto& ev : sink_->Of(event::Kind::ToolResult)) {
      EXPECT_EQ(ev.Tool.Output.rfind("error: ", 0), 0u) << ev.Tool.Output;
      EXPECT_NE(ev.Tool.Output.find("exhibit index is damaged"), std::string::npos)
          << ev.Tool.Output;
    }
    // The loop above would pass with no results at all, so the count is checked as well: one for
    // the single call, two for the pair.
    EXPECT_EQ(sink_->Of(event::Kind::ToolResult).size(), calls == one ? 1u : 2u);
    // The second request must carry the exception's text, which shows that the model is told why
    // the call failed.
    EXPECT_NE(server_.Requests().back().body.find("exhibit index is damaged"), std::string::npos);

    const std::string log = path + ".auditlog";
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << log;
    // Validation runs after Close, when the session is finished with the log. The descriptor stays
    // the test's own and is closed right after.
    auto valid = sessionaudit::ValidateFile(fd, "");
    ::close(fd);
    EXPECT_TRUE(valid.ok()) << valid.error().Text();
    std::ifstream in(log);
    // The empty braces stand for a default-made iterator, which marks the end of the stream, so
    // the whole file is read.
    const std::string records((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(records.find("\"turn/end\""), std::string::npos);
  }
}

}  // namespace
}  // namespace vusk::boot
