#include "internal/hook/spawn.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/config/child_env.h"
#include "internal/hook/runner.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::hook {
namespace {

using namespace std::chrono_literals;

// Longer than testing::kProcessWait, so a sleep left running cannot end by itself in time.
const std::vector<std::string> kBackground = testing::UniqueSleeps({"120"});

TEST(CappedBuffer, KeepsWhatFits) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;
    bool truncated;
  } cases[] = {
      {{"ab", "cd"}, "abcd", false},
      {{"abcde"}, "abcde", false},
      {{"abc", "def"}, "abcde", true},
      {{"abcde", "f", ""}, "abcde", true},
      {{"abcdefgh"}, "abcde", true},
  };
  for (const Case& c : cases) {
    CappedBuffer b(5);
    for (const auto& w : c.writes) b.Write(w);
    EXPECT_EQ(b.Data(), c.want);
    EXPECT_EQ(b.Truncated(), c.truncated);
  }
}

TEST(DefaultSpawner, ExitStatusOutputAndInput) {
  struct Case {
    const char* name;
    std::string command;
    std::string stdin_text;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {"status and trimmed outputs", "echo '  out '; echo err >&2; exit 3", "", 3, "out", "err"},
      {"input reaches the command", "tr a-z A-Z", "{\"event\":\"stop\"}\n", 0, "{\"EVENT\":\"STOP\"}", ""},
      {"killed by a signal", "kill -9 $$", "", -1, "", ""},
      // A command that never reads a large input is not held up by it.
      {"unread input", "exit 0", std::string(4 << 20, 'x'), 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnResult r = DefaultSpawner(Context::Background(),
                                   {.Command = c.command, .Stdin = c.stdin_text, .Timeout = 20s});
    EXPECT_FALSE(r.SpawnErr) << r.SpawnErr->Text();
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, c.exit_code);
    EXPECT_EQ(r.Stdout, c.out);
    EXPECT_EQ(r.Stderr, c.err);
  }
}

// At its time-out the hook's whole group is killed, background children included.
TEST(DefaultSpawner, TimeoutKillsTheGroup) {
  testing::TempDir dir;
  const std::vector<ResolvedHook> hooks = {
      {.config = {.command = "sleep " + kBackground[0] + " & sleep 1", .timeout = 250},
       .event = std::string(kStop),
       .scope = std::string(kScopeProject)}};
  Report r = hook::Run(Context::Background(), {.Event = "Stop", .Cwd = dir.path().string()}, hooks);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  const Outcome& o = r.Outcomes[0];
  EXPECT_TRUE(o.TimedOut);
  EXPECT_EQ(o.Decision, "warn");
  EXPECT_EQ(o.Stderr, "hook timed out after 250ms");
  EXPECT_LT(o.Duration, 5s);
  EXPECT_TRUE(testing::SleepsEnd(kBackground));
}

// Once the shell is done, a background child that keeps the pipes gets the grace period and is
// then cut off and ended; what the shell wrote is kept.
TEST(DefaultSpawner, BackgroundChildAfterExitIsCutOff) {
  testing::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  SpawnResult r = DefaultSpawner(Context::Background(),
                                 {.Command = "sleep " + kBackground[0] + " & echo done",
                                  .Cwd = dir.path().string(), .Timeout = 20s});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "done");
  EXPECT_TRUE(testing::SleepsEnd(kBackground));
}

// Children that leave the hook's group or session (setsid, a double fork) end with the hook
// too, whether it ran out of time or ended while they held its output.
TEST(DefaultSpawner, DetachedChildrenEndWithTheHook) {
  testing::TempDir dir;
  const std::vector<std::string> s = testing::UniqueSleeps({"121", "122", "123", "124"});
  struct Case {
    std::string command;
    std::chrono::milliseconds timeout;
    bool timed_out;
  };
  const Case cases[] = {
      {"setsid sleep " + s[0] + " & (setsid -f sleep " + s[1] + "); sleep 100", 500ms, true},
      {"setsid sleep " + s[2] + " & (sleep " + s[3] + " &); echo done", 20s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    SpawnResult r = DefaultSpawner(Context::Background(),
                                   {.Command = c.command, .Cwd = dir.path().string(),
                                    .Timeout = c.timeout});
    EXPECT_EQ(r.TimedOut, c.timed_out);
  }
  EXPECT_TRUE(testing::SleepsEnd(s)) << ::testing::PrintToString(testing::RunningSleeps(s));
}

TEST(DefaultSpawner, OutputIsCapped) {
  const std::vector<ResolvedHook> hooks = {
      {.config = {.command = "head -c 300000 /dev/zero | tr '\\0' a; exit 1"},
       .event = std::string(kPostToolUse),
       .scope = std::string(kScopeGlobal)}};
  Report r = hook::Run(Context::Background(), {.Event = "PostToolUse", .Cwd = "/", .ToolName = "t"},
                       hooks);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Stdout, std::string(kOutputCapBytes, 'a'));
  EXPECT_TRUE(r.Outcomes[0].Truncated);
  const std::string line = FormatOutcome(r.Outcomes[0]);
  EXPECT_EQ(line.substr(0, line.find(':')),
            "hook [global/PostToolUse] head -c 300000 /dev/zero | tr '\\0' a; exit 1 — warn (output truncated)");
}

TEST(DefaultSpawner, FailuresToRun) {
  SpawnResult missing = DefaultSpawner(Context::Background(),
                                       {.Command = "true", .Cwd = "/nonexistent/folder", .Timeout = 5s});
  ASSERT_TRUE(missing.SpawnErr);
  // The folder is named, not the shell that could not start in it.
  EXPECT_EQ(missing.SpawnErr->Text(), "chdir /nonexistent/folder: No such file or directory");
  EXPECT_FALSE(missing.TimedOut);

  testing::TempDir dir;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    // The hook has started once its pid file exists.
    (void)testing::WaitUntil([&] { return std::filesystem::exists(dir / "pid"); }, 60s, 5ms);
    c();
  });
  SpawnResult cancelled = DefaultSpawner(
      ctx, {.Command = "echo $$ > pid; sleep " + kBackground[0], .Cwd = dir.path().string(), .Timeout = 60s});
  canceller.join();
  ASSERT_TRUE(cancelled.SpawnErr);
  EXPECT_TRUE(cancelled.SpawnErr->Has(kCanceledCode));
  EXPECT_FALSE(cancelled.TimedOut);
  EXPECT_TRUE(testing::SleepsEnd(kBackground));
}

// A stored key never reaches a hook's environment.
TEST(DefaultSpawner, StoredKeysStayOut) {
  testing::EnvOverride key("VUSK_HOOK_TEST_SECRET", "sk-secret-value");
  testing::EnvOverride plain("VUSK_HOOK_TEST_PLAIN", "visible");
  config::noteCredentialEnvName("VUSK_HOOK_TEST_SECRET");
  SpawnResult r = DefaultSpawner(Context::Background(), {.Command = "env", .Timeout = 10s});
  ASSERT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout.find("sk-secret-value"), std::string::npos);
  EXPECT_NE(r.Stdout.find("VUSK_HOOK_TEST_PLAIN=visible"), std::string::npos);
}

}  // namespace
}  // namespace vusk::hook
