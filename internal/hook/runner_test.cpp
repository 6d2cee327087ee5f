/*
 * Checks hook matching, payload encoding, the decision drawn from a command's result, the user's
 * message line and the Runner methods on top of them. The early tests call MatchesTool,
 * EncodePayload, Run and FormatOutcome directly with tables of cases. Run takes a fake spawner
 * there, so a case can state an exit status or time-out without starting a process or waiting. The
 * last three tests let real shell commands run in a temporary folder and read the files these
 * leave behind. Expected texts are compared whole, so a change of wording, member order or spacing
 * shows up here.
 */
#include "internal/hook/runner.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "tests/support/temp_dir.h"

namespace vusk::hook {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The defaults are meaningful: an empty match takes every tool, and a timeout of 0 selects the
// event's default, 5 s for "PreToolUse" and 30 s for "Stop". The folder stays empty, so a hook
// runs in the session's folder unless a test sets config.cwd. The fixed global scope is what puts
// "[global/...]" into the expected messages.
ResolvedHook Hook(std::string_view event, std::string command, std::string match = {},
                  int64_t timeout = 0) {
  return ResolvedHook{.config = {.match = std::move(match), .command = std::move(command),
                                 .timeout = timeout},
                      .event = std::string(event),
                      .scope = std::string(kScopeGlobal),
                      .source = "/home/u/.vusk/settings.json"};
}

// Notices the runner gave the user.
struct Notices {
  // Guards texts while a notice is added, since a Runner may handle events on several threads. The
  // tests read texts without it, after the runner's call has returned.
  std::mutex mu;
  std::vector<std::string> texts;
  // The returned function holds a pointer to this object, so the Notices must outlive every call
  // the runner makes to it.
  Runner::Notify Sink() {
    return [this](const std::string& t) {
      std::lock_guard lock(mu);
      texts.push_back(t);
    };
  }
};

// The pattern has to cover the whole name, for both sides of the alternation: "Bash|read_.*" takes
// "read_file" but neither "mybash" nor "Bashful". The invalid pattern "[" does not match even a
// tool called "[", so it is not compared as plain text. The same pattern on "Notification" still
// applies, because the match of an event without a tool is ignored.
TEST(HookMatch, ToolNames) {
  struct Case {
    std::string_view event;
    std::string match;
    std::string tool;
    bool want;
  } cases[] = {
      {kPreToolUse, "Bash|read_.*", "Bash", true},
      {kPreToolUse, "Bash|read_.*", "read_file", true},
      {kPreToolUse, "Bash|read_.*", "mybash", false},
      {kPreToolUse, "Bash|read_.*", "Bashful", false},
      {kPostToolUse, "*", "anything", true},
      {kPermissionRequest, "", "anything", true},
      {kPreToolUse, "[", "[", false},
      {kPreToolUse, "mcp__.*__search", "mcp__法规__search", true},
      {kStop, "Bash", "", true},
      {kNotification, "[", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.match + " " + c.tool);
    EXPECT_EQ(MatchesTool(Hook(c.event, "x", c.match), c.tool), c.want);
  }
}

TEST(HookPayload, Encoding) {
  struct Case {
    const char* name;
    Payload p;
    std::string want;
  } cases[] = {
      {"only the event and folder", {.Event = "SessionStart", .Cwd = "/w"},
       R"({"event":"SessionStart","cwd":"/w"})"},
      {"tool arguments are embedded as JSON",
       {.Event = "PreToolUse", .Cwd = "/w", .ToolName = "bash",
        .ToolArgs = "{ \"command\" : \"ls\" }"},
       R"({"event":"PreToolUse","cwd":"/w","toolName":"bash","toolArgs":{"command":"ls"}})"},
      {"arguments that are not JSON become a string",
       {.Event = "PreToolUse", .Cwd = "/w", .ToolName = "bash", .ToolArgs = "{\"command\": \"ls"},
       R"({"event":"PreToolUse","cwd":"/w","toolName":"bash","toolArgs":"{\"command\": \"ls"})"},
      {"every field in its place",
       {.Event = "E", .Cwd = "/w", .ToolName = "t", .ToolArgs = "[1]", .Subject = "s",
        .ToolResult = "r", .Prompt = "p", .LastAssistantText = "l", .Turn = 3, .Message = "m",
        .Trigger = "auto", .Reasoning = "思考"},
       R"({"event":"E","cwd":"/w","toolName":"t","toolArgs":[1],"subject":"s","toolResult":"r",)"
       R"("prompt":"p","lastAssistantText":"l","turn":3,"message":"m","trigger":"auto","reasoning":"思考"})"},
      {"invalid UTF-8 is repaired", {.Event = "Stop", .Cwd = "/w", .LastAssistantText = "a\xff"},
       R"({"event":"Stop","cwd":"/w","lastAssistantText":"a\ufffd"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodePayload(c.p), c.want);
  }
}

// Decisions and the stderr an outcome keeps, from what the command came to.
TEST(HookRun, Decisions) {
  struct Case {
    const char* name;
    std::string_view event;
    SpawnResult result;
    // The same result can lead to different decisions: exit 2 blocks for "PreToolUse" and
    // "UserPromptSubmit" but only warns for "PostToolUse", where the call is already over.
    std::string decision;
    // For a time-out this text is built from the hook's limit: timeout 0 on "PreToolUse" gives
    // "5s" and 1500 ms gives "1.5s". Anything the command itself wrote to stderr takes its place.
    std::string stderr_text;
    int64_t timeout = 0;
  } cases[] = {
      {"exit 0 passes", kPreToolUse, {.ExitCode = 0}, "pass", ""},
      {"exit 2 blocks a tool call", kPreToolUse, {.ExitCode = 2, .Stderr = "no"}, "block", "no"},
      {"exit 2 blocks a prompt", kUserPromptSubmit, {.ExitCode = 2}, "block", ""},
      {"exit 2 after a call only warns", kPostToolUse, {.ExitCode = 2}, "warn", ""},
      {"a signal warns", kPreToolUse, {.ExitCode = -1}, "warn", ""},
      {"timed out before a call blocks", kPreToolUse, {.TimedOut = true}, "block",
       "hook timed out after 5s"},
      {"timed out on an approval warns", kPermissionRequest, {.TimedOut = true}, "warn",
       "hook timed out after 5s"},
      {"own time-out is shown", kStop, {.TimedOut = true}, "warn", "hook timed out after 1.5s",
       1500},
      {"own stderr wins over the time-out", kStop, {.Stderr = "late", .TimedOut = true}, "warn",
       "late"},
      {"could not start", kStop, {.SpawnErr = Error::New("chdir /nope: no such file")}, "error",
       "chdir /nope: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spawner fake = [&](const Context&, const SpawnInput&) { return c.result; };
    // The payload names no tool, which works because the hook's empty match accepts every name.
    Report r = hook::Run(Context::Background(), {.Event = std::string(c.event)},
                   {Hook(c.event, "cmd", "", c.timeout)}, fake);
    ASSERT_EQ(r.Outcomes.size(), 1u);
    EXPECT_EQ(r.Outcomes[0].Decision, c.decision);
    EXPECT_EQ(r.Outcomes[0].Stderr, c.stderr_text);
    // With a single hook the report's flag must agree with that hook's decision, so a warning or a
    // failed start may not set it.
    EXPECT_EQ(r.Blocked, c.decision == "block");
  }
}

TEST(HookRun, SpawnerGetsCommandFolderInputAndTimeout) {
  // Copies of the inputs are kept, because the reference handed to the spawner need not be valid
  // after the call.
  std::vector<SpawnInput> seen;
  Spawner fake = [&](const Context&, const SpawnInput& in) {
    seen.push_back(in);
    return SpawnResult{.ExitCode = 0};
  };
  ResolvedHook own_dir = Hook(kPreToolUse, "a", "bash");
  own_dir.config.cwd = "/srv";
  // Of the four hooks only "a" and "d" may run: "b" has a pattern for another tool and "c" belongs
  // to another event.
  std::vector<ResolvedHook> hooks = {own_dir, Hook(kPreToolUse, "b", "other"),
                                     Hook(kPostToolUse, "c"), Hook(kPreToolUse, "d", "", 700)};
  Payload p{.Event = "PreToolUse", .Cwd = "/w", .ToolName = "bash", .ToolArgs = "{}"};
  Report r = hook::Run(Context::Background(), p, hooks, fake);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Command, "a");
  EXPECT_EQ(seen[0].Cwd, "/srv");
  // "a" sets no time-out, so it gets the 5 s default of "PreToolUse"; "d" below brings its own 700
  // ms.
  EXPECT_EQ(seen[0].Timeout, milliseconds(5000));
  // EncodePayload leaves out the line feed, so Run has to add it. The JSON still says "/w"
  // although this hook runs in "/srv": the payload tells the session's folder, not the hook's.
  EXPECT_EQ(seen[0].Stdin, EncodePayload(p) + "\n");
  EXPECT_EQ(seen[1].Command, "d");
  EXPECT_EQ(seen[1].Cwd, "/w");
  EXPECT_EQ(seen[1].Timeout, milliseconds(700));
  // Hooks that were passed over leave no outcome at all, not even a "pass".
  EXPECT_EQ(r.Outcomes.size(), 2u);
}

TEST(HookFormat, Lines) {
  const std::string seventy(70, 'x');
  const std::string thirty(30, 'a');
  std::string chinese;  // 32 characters of three bytes each
  // Together with the 30 letters this makes 62 characters in 126 bytes. The cut at 60 characters
  // keeps the letters and 30 Chinese characters, 90 bytes of them; a cut at 60 bytes would keep
  // only 10.
  for (int i = 0; i < 8; ++i) chinese += "审查合同";
  struct Case {
    const char* name;
    Outcome o;
    std::string want;
  } cases[] = {
      {"stderr is preferred",
       {.Hook = Hook(kPreToolUse, "check.sh"), .Decision = "block", .Stdout = "out", .Stderr = " err \n"},
       "hook [global/PreToolUse] check.sh — block: err"},
      {"else stdout", {.Hook = Hook(kStop, "s"), .Decision = "warn", .Stdout = "out"},
       "hook [global/Stop] s — warn: out"},
      {"long commands are cut at 60 characters",
       {.Hook = Hook(kStop, seventy), .Decision = "warn"},
       "hook [global/Stop] " + std::string(60, 'x') + "… — warn"},
      {"characters, not bytes", {.Hook = Hook(kStop, thirty + chinese), .Decision = "warn"},
       "hook [global/Stop] " + thirty + chinese.substr(0, 30 * 3) + "… — warn"},
      {"truncated output is marked",
       {.Hook = Hook(kPostToolUse, "big"), .Decision = "warn", .Stdout = "aaa", .Truncated = true},
       "hook [global/PostToolUse] big — warn (output truncated): aaa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatOutcome(c.o), c.want);
  }
}

TEST(HookRunner, PostLLMCallAndPreCompactOutputs) {
  // Each command is "<stdout>/<exit code>".
  Spawner fake = [](const Context&, const SpawnInput& in) {
    // "short/1" becomes the output "short" with exit status 1, and "/0" a passing hook that prints
    // nothing. The number after the slash is required, since std::stoi throws without one.
    const size_t slash = in.Command.find('/');
    return SpawnResult{.ExitCode = std::stoi(in.Command.substr(slash + 1)),
                       .Stdout = in.Command.substr(0, slash)};
  };
  struct Case {
    const char* name;
    std::string_view event;
    std::vector<std::string> commands;
    // For "PostLLMCall" an empty output is passed over and the next hook gets its chance, and a
    // hook that fails changes nothing. "PreCompact" also uses the output of "b/1", and the silent
    // "/0" leaves no blank line, hence "a\nb".
    std::string want;
  } cases[] = {
      {"the first passing output replaces the reasoning", kPostLLMCall, {"/0", "short/0"}, "short"},
      {"a failing hook's output is not used", kPostLLMCall, {"/0", "short/1"}, "原始推理"},
      {"no hook keeps the reasoning", kStop, {"x/0"}, "原始推理"},
      {"compaction gets every output", kPreCompact, {"a/0", "/0", "b/1"}, "a\nb"},
      {"compaction without hooks gets nothing", kPreCompact, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResolvedHook> hooks;
    for (const auto& cmd : c.commands) hooks.push_back(Hook(c.event, cmd));
    Runner runner(hooks, "/w", fake);
    // The "Stop" case goes through PostLLMCall as well: its hook would print "x", so unchanged
    // reasoning shows that it was not run.
    const std::string got = c.event == kPreCompact
                                ? runner.PreCompact(Context::Background(), "auto")
                                : runner.PostLLMCall(Context::Background(), "原始推理", 2);
    EXPECT_EQ(got, c.want);
  }
}

TEST(HookRunner, EmptyRunnerRunsNothing) {
  Runner runner({}, "/w", [](const Context&, const SpawnInput&) -> SpawnResult {
    // ADD_FAILURE marks the test as failed but does not leave the lambda, so a result still has to
    // be returned.
    ADD_FAILURE() << "nothing may run";
    return {};
  });
  EXPECT_EQ(runner.PreToolUse(Context::Background(), "bash", "{}"),
            std::make_pair(false, std::string()));
  EXPECT_EQ(runner.PromptSubmit(Context::Background(), "hi", 1),
            std::make_pair(false, std::string()));
  EXPECT_EQ(runner.PostLLMCall(Context::Background(), "r", 1), "r");
  EXPECT_EQ(runner.PreCompact(Context::Background(), "manual"), "");
  EXPECT_FALSE(runner.Enabled());
  EXPECT_FALSE(runner.HasPostLLMCall());
}

// Real hooks through sh: a blocking "PreToolUse" stops the call and the hooks after it; the
// user hears about every hook that did not pass.
TEST(HookRunner, BlockingHookStopsLaterHooks) {
  testing::TempDir dir;
  // The third hook would create this file, so its absence proves that the block ended the run.
  const std::string later = (dir / "later-ran").string();
  std::vector<ResolvedHook> hooks = {
      Hook(kPreToolUse, "echo fine", "bash"),
      Hook(kPreToolUse, "echo 'rm refused' >&2; exit 2", "bash"),
      Hook(kPreToolUse, "touch " + later, "bash"),
      Hook(kPostToolUse, "exit 2"),
  };
  Notices notices;
  // The null spawner selects the default one, so these commands really run.
  Runner runner(hooks, dir.path().string(), nullptr, notices.Sink());
  auto [blocked, why] = runner.PreToolUse(Context::Background(), "bash", R"({"command":"rm -rf /"})");
  EXPECT_TRUE(blocked);
  EXPECT_EQ(why, "hook [global/PreToolUse] echo 'rm refused' >&2; exit 2 — block: rm refused");
  EXPECT_FALSE(fs::exists(later));
  // Exactly one notice: the passing "echo fine" stays silent, and the blocking hook's notice is
  // the same text that the caller receives.
  EXPECT_EQ(notices.texts, std::vector<std::string>{why});

  // Another tool is not matched by any of them.
  EXPECT_FALSE(runner.PreToolUse(Context::Background(), "read_file", "{}").first);
  EXPECT_FALSE(fs::exists(later));

  runner.PostToolUse(Context::Background(), "bash", "{}", "done");
  // The list still holds the earlier block; the "read_file" call added nothing, so the second
  // entry belongs to "PostToolUse".
  ASSERT_EQ(notices.texts.size(), 2u);
  EXPECT_EQ(notices.texts[1], "hook [global/PostToolUse] exit 2 — warn");
}

// A hook reads the event as one JSON line and runs in the session's folder.
TEST(HookRunner, HookReadsPayloadInSessionFolder) {
  testing::TempDir dir;
  // Both output files have relative names, so they land in the temporary folder only if the hook
  // was started there.
  Runner runner({Hook(kUserPromptSubmit, "cat > got.json; pwd > where")}, dir.path().string());
  EXPECT_FALSE(runner.PromptSubmit(Context::Background(), "起草答辩状", 4).first);
  EXPECT_EQ(dir.Read("got.json"),
            EncodePayload({.Event = "UserPromptSubmit", .Cwd = dir.path().string(),
                           .Prompt = "起草答辩状", .Turn = 4}) + "\n");
  // The temporary path may itself run through a symbolic link, so the expected folder is resolved
  // first. The payload above keeps the path as the runner was given it.
  EXPECT_EQ(dir.Read("where"), fs::canonical(dir.path()).string() + "\n");
}

// A hook's own relative folder is one of the session's folder, wherever the program itself runs.
TEST(HookRunner, ARelativeHookFolderIsTheSessionFolders) {
  testing::TempDir dir;
  // Has to exist before the event, because a process cannot start in a missing folder.
  fs::create_directories(dir.path() / "scripts");
  ResolvedHook h = Hook(kUserPromptSubmit, "pwd > where");
  h.config.cwd = "scripts";
  Runner runner({h}, dir.path().string());
  EXPECT_FALSE(runner.PromptSubmit(Context::Background(), "起草答辩状", 1).first);
  // Finding the file under scripts/ shows that the relative folder was joined to the session's
  // one.
  EXPECT_EQ(dir.Read("scripts/where"), fs::canonical(dir.path() / "scripts").string() + "\n");
}

}  // namespace
}  // namespace vusk::hook
