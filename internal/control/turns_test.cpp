// Turns, the "!" shell escape and the explanations of failed turns, against a real agent that
// the scripted provider drives.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/control/compose.h"
#include "internal/control/control_test_util.h"
#include "internal/hook/runner.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/provider/errors.h"
#include "internal/provider/line_reader.h"
#include "tests/support/processes.h"

namespace vusk::control {
namespace {

using namespace testpeer;

// A leading "!" turns the submitted line into a shell command that is reported like a call of the
// "bash" tool: one dispatch, its progress, one result and then TurnDone. The rest of the line,
// "printf hi", appears both in the event ID and in the JSON arguments.
TEST(ControlShell, RunsTheCommandAsToolEventsAndOneTurn) {
  Harness h({});
  h.Start();
  h.c->Submit("!printf hi");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  auto dispatch = h.sink->OfKind(event::Kind::ToolDispatch);
  ASSERT_EQ(dispatch.size(), 1u);
  EXPECT_EQ(dispatch[0].Tool.ID, "shell-printf hi");
  EXPECT_EQ(dispatch[0].Tool.Name, "bash");
  EXPECT_EQ(dispatch[0].Tool.Args, R"({"command":"printf hi"})");
  // Output may arrive in more than one progress event, so the test joins the pieces and compares
  // the sum; the result event must carry the same whole text again.
  std::string progress;
  for (auto& e : h.sink->OfKind(event::Kind::ToolProgress)) progress += e.Tool.Output;
  EXPECT_EQ(progress, "hi");
  auto result = h.sink->OfKind(event::Kind::ToolResult);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].Tool.Output, "hi");
  EXPECT_EQ(result[0].Tool.Err, "");
  auto done = h.sink->OfKind(event::Kind::TurnDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].Err.has_value());
  EXPECT_TRUE(h.provider->Requests().empty()) << "a shell line never reaches the model";

  // The same command again gets an id of its own.
  h.c->Submit("!printf hi");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 2));
  // The ID is built from the command text, so a repeat would collide with the first one; the
  // second run is told apart by the suffix "-2".
  EXPECT_EQ(h.sink->OfKind(event::Kind::ToolDispatch).at(1).Tool.ID, "shell-printf hi-2");
}

// The exit status, working folder and environment of a shell command are checked here. A failing
// command puts its status in the result's Err, while its output, stderr included, is still
// delivered.
TEST(ControlShell, OutcomesOfCommands) {
  const i18n::Messages& m = i18n::M();
  // `line` is both the input and the selector of the check below. The empty `output` of "!pwd" and
  // "!env" is not an expectation, but their empty `err` is one.
  struct Case {
    std::string line;
    std::string output;
    std::string err;
  } cases[] = {
      {"!echo out; echo err >&2; exit 3", "out\nerr\n", i18n::Sprintf(m.ShellExecFailedFmt, "exit status 3")},
      {"!pwd", "", ""},  // output checked below: the workspace
      {"!env", "", ""},  // stored keys stay out
  };
  for (const Case& tc : cases) {
    // The variable has to be in this process's environment before the harness starts, or its
    // absence from the command's output would prove nothing.
    testing::EnvOverride secret("VUSK_GATEWAY_TOKEN", "tok-secret-123");
    Harness h({});
    h.Start();
    h.c->Submit(tc.line);
    ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1)) << tc.line;
    auto result = h.sink->OfKind(event::Kind::ToolResult).at(0).Tool;
    if (tc.line == "!pwd") {
      EXPECT_EQ(result.Output, h.workspace + "\n");
    } else if (tc.line == "!env") {
      EXPECT_EQ(result.Output.find("tok-secret-123"), std::string::npos);
      // Finding HOME shows that the environment really was printed; without this check, an empty
      // output would also pass the search for the token.
      EXPECT_NE(result.Output.find("HOME="), std::string::npos);
    } else {
      EXPECT_EQ(result.Output, tc.output) << tc.line;
    }
    EXPECT_EQ(result.Err, tc.err) << tc.line;
  }
}

// The shell puts the sleep in the background and then waits for it, so the command itself lasts
// until the time-out and the sleep is a child that killing the shell alone would leave running.
TEST(ControlShell, TimeOutKillsTheCommandWithItsChildren) {
  const auto sleeps = testing::UniqueSleeps({"100"});
  Harness h({});
  h.Start([](Options& o) {
    // 1500 ms is also the value that the error text below must show, formatted as "1.5s".
    o.ShellTimeout = std::chrono::milliseconds(1500);
    o.ShellWaitDelay = std::chrono::milliseconds(2000);
  });
  h.c->Submit("!sleep " + sleeps[0] + " & wait");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  auto result = h.sink->OfKind(event::Kind::ToolResult).at(0).Tool;
  EXPECT_EQ(result.Err, i18n::Sprintf(i18n::M().ShellExecTimeoutFmt, std::string("1.5s")));
  EXPECT_TRUE(testing::SleepsEnd(sleeps)) << "the background child dies with the command";
  // The time-out belongs to the tool result; the turn around it still ends without an error.
  EXPECT_FALSE(h.sink->OfKind(event::Kind::TurnDone)[0].Err.has_value());
}

// Three lines that must start nothing: two arrive by remote routes, where the shell is refused,
// and one is local but has only blanks after the "!".
TEST(ControlShell, RemoteInputAndEmptyLinesRunNothing) {
  Harness h({});
  h.Start();
  h.c->SubmitHTTP("!ls");
  h.c->Steer("!touch x");  // idle: submitted as remote input
  h.c->Submit("!   ");
  // The steered line is handled by a task of its own, so its refusal can come later than the call;
  // waiting for two notices covers SubmitHTTP and Steer together.
  ASSERT_TRUE(h.sink->WaitFor([](const std::vector<event::Event>& evs) {
    int n = 0;
    for (auto& e : evs) n += e.Kind == event::Kind::Notice && e.Text == kShellUnavailableRemote ? 1 : 0;
    return n >= 2;
  }));
  EXPECT_TRUE(h.sink->HasNotice(i18n::M().ShellExecEmpty));
  h.c.reset();  // joins the steer task
  // These checks look for things that did not happen, so they come after the controller is gone
  // and can no longer add events or create the file.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(h.workspace) / "x"));
  EXPECT_TRUE(h.sink->OfKind(event::Kind::ToolDispatch).empty());
  EXPECT_TRUE(h.sink->OfKind(event::Kind::TurnDone).empty());
}

TEST(ControlTurns, SecondSubmitWhileATurnRunsIsRefusedAloud) {
  // The latch holds the turn inside its tool call for as long as the test needs. The tool's lambda
  // keeps its own shared pointer, so the latch lives as long as either user.
  auto latch = std::make_shared<Latch>();
  // The provider's two scripted replies belong to one turn: the first asks for the tool, and the
  // second answers once the tool's result is back.
  Harness h({{Call("c1", "hold", "{}")}, {Text("first answer")}});
  h.registry->Add(agent::testpeer::Tool("hold", true, [latch](const tool::CallContext&, std::string_view) {
    latch->Wait();
    return tool::CallResult("held");
  }));
  h.Start();
  h.c->Submit("one");
  // Once the dispatch is seen, the turn is certainly under way; submitting "two" earlier could
  // race with the start of "one".
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::ToolDispatch, 1));
  h.c->Submit("two");
  EXPECT_TRUE(h.sink->HasNotice(std::string(kTurnRunningText)));
  // RunTurn gives the same refusal as Submit, but as a returned error instead of a notice.
  EXPECT_EQ(h.c->RunTurn(Context::Background(), "three").error().Text(), kTurnRunningText);
  EXPECT_TRUE(h.c->Running());
  latch->Open();
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  h.c.reset();
  // Counted again after the controller is destroyed: the refused "two" and "three" were not queued
  // to run later, so one start and one end remain.
  EXPECT_EQ(h.sink->OfKind(event::Kind::TurnDone).size(), 1u);
  EXPECT_EQ(h.sink->OfKind(event::Kind::TurnStarted).size(), 1u);
  // The turn was saved with its answer.
  EXPECT_NE(testing::ReadFile(h.session_path).find("first answer"), std::string::npos);
}

// A turn and a one-shot run alike are saved while they run, not only at their end.
TEST(ControlTurns, AutosaveWritesTheSessionWhileATurnRuns) {
  for (bool one_shot : {false, true}) {
    SCOPED_TRACE(one_shot ? "Run" : "Submit");
    auto latch = std::make_shared<Latch>();
    Harness h({{Text("partial"), Call("c1", "hold", "{}")}, {Text("done")}});
    h.registry->Add(agent::testpeer::Tool("hold", true, [latch](const tool::CallContext&, std::string_view) {
      latch->Wait();
      return tool::CallResult("held");
    }));
    // With a 20 ms interval a save falls due while the tool is still blocked on the latch, long
    // before the turn can end.
    h.Start([](Options& o) { o.AutosaveInterval = std::chrono::milliseconds(20); });
    // Declared after the harness and the latch, so it is destroyed, and thereby joined, before
    // them if the test body leaves early.
    std::jthread run;
    if (one_shot) {
      // Run returns only when its work is done, so it needs a thread of its own to let the test
      // look at the file meanwhile; Submit returns at once.
      run = std::jthread([&] { EXPECT_TRUE(h.c->Run(Context::Background(), "work").ok()); });
    } else {
      h.c->Submit("work");
    }
    ASSERT_TRUE(h.sink->WaitCount(event::Kind::ToolDispatch, 1));
    // The poll ends as soon as the file appears; the 60 seconds only bound a failing run.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(h.session_path) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(h.session_path)) << "saved before the turn ended";
    latch->Open();
    if (one_shot) {
      // A one-shot run is over when its thread ends, so joining takes the place of waiting for
      // TurnDone before the file is read.
      run.join();
    } else {
      EXPECT_TRUE(h.c->Running());
      ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
    }
    // "done" is the reply after the tool call, so finding it shows that the end of the turn was
    // saved too, and not just the earlier partial state.
    EXPECT_NE(testing::ReadFile(h.session_path).find("done"), std::string::npos);
  }
}

// Cancelling a turn that waits for approval must withdraw the question, end the turn once and
// leave the tool unrun, even if an answer arrives afterwards.
TEST(ControlTurns, CancelWithdrawsAWaitingApproval) {
  Harness h({{Call("c1", "bash", R"({"command":"rm -rf build"})")}, {Text("ok")}});
  bool ran = false;
  h.registry->Add(agent::testpeer::Tool("bash", false, [&ran](const tool::CallContext&, std::string_view) {
    ran = true;
    return tool::CallResult("ran");
  }));
  h.Start();
  h.c->EnableInteractiveApproval();
  h.c->Submit("clean up");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::ApprovalRequest, 1));
  EXPECT_TRUE(h.c->PendingPrompt());
  EXPECT_TRUE(h.c->RuntimeStatus().Cancellable);
  h.c->Cancel();
  // The prompt is gone when Cancel returns; the test does not wait for the turn's end first.
  EXPECT_FALSE(h.c->PendingPrompt());
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  // "1" is the id of the withdrawn request, the same one the notice below names.
  h.c->Approve("1", true, false, false);  // too late: nothing happens
  h.c.reset();
  // Read only after the controller is destroyed, so a tool run or a second TurnDone caused by the
  // late approval would have shown by now.
  EXPECT_FALSE(ran);
  EXPECT_EQ(h.sink->OfKind(event::Kind::TurnDone).size(), 1u);
  bool withdrawn = false;
  for (auto& n : h.sink->Notices()) withdrawn = withdrawn || n.starts_with("approval request 1 withdrawn: ");
  EXPECT_TRUE(withdrawn);
}

// Hooks that write each event they see to `log` (one line each); a prompt that mentions
// "blocked" is blocked.
std::shared_ptr<hook::Runner> LoggingHooks(const std::string& log, const std::string& cwd) {
  // The script prints the event, turn and last assistant text with spaces between them. Missing
  // fields print as empty text, so a session start gives "SessionStart" and two spaces. Each hook
  // is a process of its own, and ">>" lets their lines add up in one log. Exit status 2 is what
  // blocks a prompt; other prompts exit with 0.
  const std::string py =
      "python3 -c 'import json,sys; d=json.load(sys.stdin); "
      "print(d[\"event\"], d.get(\"turn\", \"\"), d.get(\"lastAssistantText\", \"\")); "
      "sys.exit(2 if \"blocked\" in d.get(\"prompt\", \"\") else 0)' >> " + log;
  std::vector<hook::ResolvedHook> hooks;
  // The same command serves all four events, because it reads the event's name from its input.
  for (std::string_view event : {hook::kSessionStart, hook::kUserPromptSubmit, hook::kStop, hook::kSessionEnd}) {
    hooks.push_back(hook::ResolvedHook{.config = {.command = py}, .event = std::string(event), .scope = "global"});
  }
  return std::make_shared<hook::Runner>(std::move(hooks), cwd);
}

TEST(ControlTurns, HooksAroundTurnsAndTheSession) {
  for (bool release : {false, true}) {
    Harness h({{Text("answer one")}});
    const std::string log = (h.dir / "hooks.log").string();
    h.Start([&](Options& o) { o.Hooks = LoggingHooks(log, h.workspace); });
    // This pass releases the controller before any turn. The session start hook runs with the
    // first turn, so neither it nor a session end may be logged.
    if (release) {
      h.c->ReleaseResources();
      EXPECT_EQ(testing::ReadFile(log), "") << "no session start yet";
      continue;
    }
    h.c->Submit("first");
    ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
    h.c->Submit("this one is blocked");
    ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 2));
    EXPECT_EQ(h.provider->Requests().size(), 1u) << "a blocked prompt never reaches the model";
    // A blocked prompt still uses up a turn number: one answered and one blocked prompt make 2.
    EXPECT_EQ(h.c->Turn(), 2);
    h.c->Close();
    // A blocked prompt gets no stop hook: nothing ran that could stop.
    EXPECT_EQ(testing::ReadFile(log),
              "SessionStart  \nUserPromptSubmit 1 \nStop 1 answer one\nUserPromptSubmit 2 \nSessionEnd  \n");
    // A rebuilt controller takes the lifecycle over: no second start, the counter goes on.
    Harness next({{Text("answer two")}});
    const std::string log2 = (next.dir / "hooks.log").string();
    next.Start([&](Options& o) { o.Hooks = LoggingHooks(log2, next.workspace); });
    // The counter stands at 2 in the closed controller, so the next turn is 3, and the second log
    // must begin with the prompt, not with a session start.
    next.c->InheritLifecycleFrom(h.c);
    next.c->Submit("third");
    ASSERT_TRUE(next.sink->WaitCount(event::Kind::TurnDone, 1));
    EXPECT_EQ(testing::ReadFile(log2), "UserPromptSubmit 3 \nStop 3 answer two\n");
  }
}

// Each case pairs an error with its full explanation. Statuses 400 and 422 add the body's reason
// on a second line, taken from error.message if the body is such JSON and otherwise used as it is.
// For 429 the body is dropped, and 404 keeps its own text. Auth errors name the key, and its
// source when there is one.
TEST(ControlTurns, ExplainsFailedTurns) {
  const i18n::Messages& m = i18n::M();
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {provider::MakeAPIError("p", 400, R"({"error":{"message":"bad field x"}})"),
       m.ProviderErrBadRequest + "\nbad field x"},
      {provider::MakeAPIError("p", 422, "plain body"), m.ProviderErrUnprocessable + "\nplain body"},
      {provider::MakeAPIError("p", 429, "slow"), m.ProviderErrRateLimited},
      {provider::MakeAPIError("p", 403, ""), m.ProviderErrAuth},
      {provider::MakeAPIError("p", 404, "nope"), provider::MakeAPIError("p", 404, "nope").Text()},
      {provider::MakeAuthError("p", "DEEPSEEK_API_KEY", ".env", 401, true),
       m.ProviderErrAuthRejected + " (DEEPSEEK_API_KEY from .env)"},
      {provider::MakeAuthError("p", "DEEPSEEK_API_KEY", "", 401, false), m.ProviderErrAuth + " (DEEPSEEK_API_KEY)"},
      {Error::New("context canceled"), "context canceled"},
  };
  for (const Case& tc : cases) {
    auto got = Controller::ExplainError(tc.err);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Text(), tc.want) << tc.err.Text();
  }
  // No error in gives no explanation out, so callers can pass a turn's optional error straight
  // through.
  EXPECT_FALSE(Controller::ExplainError(std::nullopt).has_value());
  const std::string long_body(900, 'a');
  // A body of 900 characters is cut to 800, and the ellipsis marks the cut.
  EXPECT_EQ(ProviderBodyReason(long_body), std::string(800, 'a') + "…");
}

}  // namespace
}  // namespace vusk::control
