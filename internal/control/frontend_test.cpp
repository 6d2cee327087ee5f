// What a front end relies on when it drives the controller from threads of its own: starts
// refused during a session change are answered, a sink may ask the controller for its state
// while the controller tells it something, destruction after "/clear" ends within its bound
// however the session's jobs behave, and plan execution finds the project's modules.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/control/control_test_util.h"
#include "internal/control/project_modules.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"

namespace vusk::control {
namespace {

using namespace testpeer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The agent as the turn runner, with a planner reset that holds the session change open until
// the test lets it go.
class HeldReset : public agent::Runner, public PlannerSessionResetter {
 public:
  explicit HeldReset(std::shared_ptr<agent::Agent> a) : agent_(std::move(a)) {}
  Status Run(const tool::CallContext& turn, std::string input) override { return agent_->Run(turn, std::move(input)); }
  void ResetPlannerSession() override {
    entered.Open();
    release.Wait();
  }
  Latch entered, release;

 private:
  std::shared_ptr<agent::Agent> agent_;
};

TEST(ControlFrontEnd, StartsRefusedDuringASessionChangeAnswerTheCaller) {
  Harness h({{Text("later")}});
  std::shared_ptr<HeldReset> runner;
  h.Start([&](Options& o) {
    runner = std::make_shared<HeldReset>(o.Executor);
    o.Runner = runner;
  });
  std::thread change([&] { EXPECT_TRUE(h.c->NewSession().ok()); });
  runner->entered.Wait();
  EXPECT_FALSE(h.c->SendWithRaw("draft the reply", "draft the reply"));
  EXPECT_FALSE(h.c->Send("draft the reply"));
  EXPECT_FALSE(h.c->Submit("draft the reply"));
  EXPECT_FALSE(h.c->RunShell("true"));
  EXPECT_FALSE(h.c->Running());
  EXPECT_TRUE(h.sink->HasNotice(std::string(kSessionChangingText)));
  runner->release.Open();
  change.join();

  // Once the change is over a start goes through and says so.
  EXPECT_TRUE(h.c->Submit("draft the reply"));
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  EXPECT_EQ(h.sink->OfKind(event::Kind::TurnDone).size(), 1u);
}

// A sink that stamps every event with the session path, as the HTTP server's does.
class StampingSink : public WaitSink {
 public:
  void Emit(const event::Event& ev) override {
    if (auto c = controller.lock()) (void)c->SessionPath();
    WaitSink::Emit(ev);
  }
  std::weak_ptr<Controller> controller;
};

TEST(ControlFrontEnd, RefusalsReachASinkThatAsksTheController) {
  Harness h({{Call("c1", "bash", R"({"command":"npm test"})")}, {Text("done")}});
  auto sink = std::make_shared<StampingSink>();
  h.sink = sink;
  h.registry->Add(agent::testpeer::Tool("bash", false, [](const tool::CallContext&, std::string_view) {
    return tool::CallResult("ok");
  }));
  h.Start([](Options& o) { o.Policy = permission::New("ask", {}, {"Bash(npm:*)"}, {}); });
  sink->controller = h.c;
  h.c->EnableInteractiveApproval();
  h.c->Submit("run the tests");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::ApprovalRequest, 1));
  const auto start = Clock::now();
  EXPECT_FALSE(h.c->SummarizeFrom(Context::Background(), 0).ok());
  EXPECT_FALSE(h.c->NewSession().ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(h.sink->HasNotice("cannot summarize while a turn is running"));
  h.c->Approve("1", true, false, false);
  EXPECT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
}

TEST(ControlFrontEnd, DestructionAfterClearWaitsForAJobThatIgnoresCancelOnlySoLong) {
  Harness h({{Text("hi")}});
  auto manager = jobs::NewManager(nullptr, {jobs::WithTeardownGrace(std::chrono::milliseconds(200))});
  h.Start([&](Options& o) { o.Jobs = manager; });
  auto release = std::make_shared<Latch>();
  manager->StartForSession(sessionfile::BranchID(h.session_path), "task", "deaf",
                           [release](const Context&, tool::JobWriter&) -> Result<std::string> {
                             release->Wait();  // never looks at its context
                             return std::string("over");
                           });
  ASSERT_TRUE(h.c->ClearSession().ok());
  const auto start = Clock::now();
  h.c.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200) + kCleanupKillWait + std::chrono::seconds(2));
  // The clean-up left its marker for a later start to finish.
  EXPECT_TRUE(sessionfile::IsCleanupPending(h.session_path));
  release->Open();
}

// A prompt asked outside any turn (a tool server's installer, a planner's gate) has no turn to
// cancel: letting the controller go still ends its wait.
TEST(ControlFrontEnd, LettingGoEndsAPromptAskedOutsideATurn) {
  Harness h({});
  h.Start();
  h.c->EnableInteractiveApproval();
  Controller* raw = h.c.get();
  Result<permission::Approval> got = Error::New("not asked");
  std::thread asker([&] { got = raw->RequestApproval(Context::Background(), "install_mcp_server", "npx lawdb", ""); });
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::ApprovalRequest, 1));
  h.c.reset();
  asker.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "session controller closed");
  // The asker held the last reference, so the controller closes on its clean-up thread: the
  // withdrawal may be told just after the asker has its answer.
  EXPECT_TRUE(h.sink->WaitFor([](const std::vector<event::Event>& events) {
    for (const event::Event& ev : events) {
      if (ev.Kind == event::Kind::Notice && ev.Text == "approval request 1 withdrawn: session controller closed") {
        return true;
      }
    }
    return false;
  }));
}

TEST(ControlFrontEnd, ProjectModulesAreTheSourceFoldersOfTheProjectTop) {
  testing::TempDir dir;
  for (const char* f : {"proj/go.mod", "proj/src/main.go", "proj/src/util/strings.go", "proj/docs/api/index.md",
                        "proj/node_modules/x/index.js", "proj/.hidden/secret.txt", "proj/build/out.o",
                        "proj/empty/.keep", "proj/src/util/deep/third.go"}) {
    dir.Write(f, "x");
  }
  fs::create_directories(dir / "proj/work/inner");
  struct Case {
    const char* name;
    std::string start;
    std::vector<std::string> want;
  } cases[] = {
      {"the top itself", (dir / "proj").string(), {"docs/api", "src", "src/util"}},
      {"two levels beneath it", (dir / "proj/work/inner").string(), {"docs/api", "src", "src/util"}},
      {"no project within three folders", (dir / "proj/src/util/deep").string(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectProjectModules(c.start), c.want);
  }
}

}  // namespace
}  // namespace vusk::control
