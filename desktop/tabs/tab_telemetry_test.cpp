// A tab's telemetry: usage and cost accounting, the sidecar's forms, and the sidecar after a
// writer was killed mid-write.
#include "desktop/tabs/tab_telemetry.h"

#include "desktop/tabs/tab_event_sink.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

// The total is derived from prompt and completion. An empty source is left for recordUsage to file
// under "executor".
event::Event UsageEvent(int64_t prompt, int64_t completion, int64_t hit, int64_t miss, int64_t session_hit,
                        int64_t session_miss, std::string source = "") {
  event::Event ev{.Kind = event::Kind::Usage};
  ev.Usage = provider::Usage{.PromptTokens = prompt, .CompletionTokens = completion,
                             .TotalTokens = prompt + completion, .CacheHitTokens = hit, .CacheMissTokens = miss};
  ev.UsageSource = std::move(source);
  ev.SessionHit = session_hit;
  ev.SessionMiss = session_miss;
  return ev;
}

// Each executor event reports 7 hits and 3 misses of its own but different session counters, so
// the sums show which of the two was used.
TEST(TabTelemetryTest, TheMainAgentsCacheFiguresFollowItsSessionCountersAndRestartWithThem) {
  TabTelemetry t;
  // Session hits 100, then 150 (50 more), then 20: the agent's session started again.
  t.recordUsage(UsageEvent(1000, 10, 7, 3, 100, 40));
  // Hits grow by 50 and misses by 0, since the miss counter stays at 40.
  t.recordUsage(UsageEvent(1000, 10, 7, 3, 150, 40));
  // Both counters fall, 150 to 20 and 40 to 5, so the response's own 7 and 3 are added.
  t.recordUsage(UsageEvent(1000, 10, 7, 3, 20, 5));
  // Another source counts its own figures and leaves the main agent's counters alone.
  t.recordUsage(UsageEvent(500, 5, 11, 13, 999, 999, "subagent"));
  t.recordUsage(event::Event{.Kind = event::Kind::Usage});  // no usage: not a request

  const SessionUsageStats u = t.snapshot(NowMs()).usage;
  // In order: the first counter in full, the growth to 150, the restarted session's own hits, and
  // the subagent's. Its session counter of 999 must not show up.
  EXPECT_EQ(u.cacheHitTokens, 100 + 50 + 7 + 11);
  EXPECT_EQ(u.cacheMissTokens, 40 + 0 + 3 + 13);
  EXPECT_EQ(u.requestCount, 4);
  EXPECT_EQ(u.promptTokens, 3500);
  ASSERT_EQ(u.sources.size(), 2u);
  // Three responses of 7 hits each, against the 157 that the same events added to the session
  // total.
  EXPECT_EQ(u.sources.at("executor").cacheHitTokens, 21);  // the responses' own figures
  EXPECT_EQ(u.sources.at("executor").requestCount, 3);
  EXPECT_EQ(u.sources.at("subagent").promptTokens, 500);
  EXPECT_EQ(u.lastExecutorSessionHit, 0);  // private fields never leave
}

// The prices 1, 4 and 16 differ, so tokens billed at the wrong one change the expected sum.
TEST(TabTelemetryTest, CostBillsInputByWhatTheProviderReports) {
  const provider::Pricing price{.CacheHit = 1, .Input = 4, .Output = 16, .Currency = "CNY"};
  struct Case {
    const char* name;
    int64_t prompt, completion, hit, miss;
    double cost;
  } cases[] = {
      {"no cache split: the whole prompt is input", 1000, 0, 0, 0, 1000 * 4 / 1e6},
      {"hits and misses", 1000, 100, 600, 400, (600 * 1 + 400 * 4 + 100 * 16) / 1e6},
      {"hits only: the rest of the prompt is input", 1000, 0, 600, 0, (600 * 1 + 400 * 4) / 1e6},
      {"hits beyond the prompt: no input", 100, 0, 600, 0, 600 * 1 / 1e6},
  };
  for (const Case& c : cases) {
    // A new object for each case, as costs add up within one.
    TabTelemetry t;
    event::Event ev = UsageEvent(c.prompt, c.completion, c.hit, c.miss, 0, 0);
    ev.Pricing = price;
    t.recordUsage(ev);
    const SessionUsageStats u = t.snapshot(NowMs()).usage;
    EXPECT_DOUBLE_EQ(u.sessionCost, c.cost) << c.name;
    EXPECT_DOUBLE_EQ(u.sessionCostUsd, c.cost) << c.name;
    EXPECT_EQ(u.sessionCurrency, "¥") << c.name;
    // With a single source, its cost must equal the session's.
    EXPECT_DOUBLE_EQ(u.sources.at("executor").sessionCost, c.cost) << c.name;
  }
  TabTelemetry dollars;
  event::Event ev = UsageEvent(1000, 0, 0, 0, 0, 0);
  // The other prices keep their defaults; this part checks the symbol, not the amount.
  ev.Pricing = provider::Pricing{.Input = 2, .Currency = "USD"};
  dollars.recordUsage(ev);
  EXPECT_EQ(dollars.snapshot(NowMs()).usage.sessionCurrency, "$");
}

TEST(TabTelemetryTest, TurnTimeCountsFinishedTurnsAndTheRunningOneOnlyInTheSnapshot) {
  TabTelemetry t;
  t.recordTurnStarted(1000);
  t.recordTurnStarted(1500);  // the first start holds
  t.recordTurnDone(1800);
  t.recordTurnDone(5000);  // no turn running
  // No turn is running, so the time passed in does not matter: 1800 - 1000 = 800, counted from the
  // first start.
  EXPECT_EQ(t.snapshot(0).usage.elapsedMs, 800);
  t.recordTurnStarted(10'000);
  // 800 finished plus 250 of the running turn. The next line gives 800 again, which shows that the
  // snapshot did not store the 250.
  EXPECT_EQ(t.snapshot(10'250).usage.elapsedMs, 1050);
  EXPECT_EQ(t.snapshot(9'000).usage.elapsedMs, 800);  // a clock that went back adds nothing
  t.recordTurnDone(9'000);
  // The end at 9,000 lay before the start and was ignored, so the turn that began at 10,000 has
  // run for another 10,000.
  EXPECT_EQ(t.snapshot(20'000).usage.elapsedMs, 800 + 10'000);  // still running
}

// The cases after the first cover a value of the wrong type, which is ignored, and three kinds of
// arguments without a usable path, which are kept whole.
TEST(TabTelemetryTest, AReadIsRecordedWithWhatTheCallAskedFor) {
  struct Case {
    const char* args;
    ReadFileRecord want;
  } cases[] = {
      {R"({"path":"a.txt","offset":10,"limit":20})", {.path = "a.txt", .offset = 10, .limit = 20}},
      {R"({"path":"a.txt","offset":"10"})", {.path = "a.txt"}},
      {"not json", {.path = "not json"}},
      {R"({"path":""})", {.path = R"({"path":""})"}},
      {R"(["a.txt"])", {.path = R"(["a.txt"])"}},
  };
  // The comparison covers each field, so it also checks that turn, time and truncated keep their
  // defaults.
  for (const Case& c : cases) EXPECT_EQ(readRecordOfTool({.Args = c.args}), c.want) << c.args;
}

// An empty status with true clears the stored one, and with false it leaves it; the two flags are
// checked apart for that reason. The first notice has leading spaces to show that the text is
// trimmed before its opening word is compared.
TEST(TabActivityTest, EventsSetTheStatusTheProjectTreeShows) {
  using event::Kind;
  struct Case {
    event::Event ev;
    std::string status;
    bool applies;
  } cases[] = {
      {{.Kind = Kind::Text}, "streaming", true},
      {{.Kind = Kind::Message}, "streaming", true},
      {{.Kind = Kind::ApprovalRequest}, "waiting_confirmation", true},
      {{.Kind = Kind::AskRequest}, "waiting_confirmation", true},
      {{.Kind = Kind::TurnDone}, "", true},
      {{.Kind = Kind::TurnDone, .Err = Error::New("provider down")}, "error", true},
      {{.Kind = Kind::Notice, .Text = "  background job 3 finished: ok"}, "", true},
      {{.Kind = Kind::Notice, .Text = "background job 3 is still running"}, "", false},
      {{.Kind = Kind::Notice, .Text = "job started: x"}, "", false},
      {{.Kind = Kind::Usage}, "", false},
      {{.Kind = Kind::Phase}, "", false},
      {{.Kind = Kind::MCPSurfaceReady}, "", false},
      {{.Kind = Kind::Steer}, "", false},
      {{.Kind = Kind::TurnStarted}, "thinking", true},
      {{.Kind = Kind::ToolResult}, "thinking", true},
      {{.Kind = Kind::Retrying}, "thinking", true},
  };
  for (const Case& c : cases) {
    auto [status, applies] = topicActivityStatusFromEvent(c.ev);
    EXPECT_EQ(status, c.status) << static_cast<int>(c.ev.Kind) << " " << c.ev.Text;
    EXPECT_EQ(applies, c.applies) << static_cast<int>(c.ev.Kind) << " " << c.ev.Text;
  }
  // Without a controller the stored status stands when it is one the tree knows.
  EXPECT_EQ(activityStatusForTab("paused", nullptr), "paused");
  // An unknown status gives an empty one instead of being passed on.
  EXPECT_EQ(activityStatusForTab("bogus", nullptr), "");
}

TEST(TabEventSinkTest, ASinkWithoutRegistryForwardsThroughItsOwnQueueWhileItHasAContext) {
  // Declared before the sink, so that they outlive it: its callback refers to both. The lock is
  // needed because events may be delivered on another thread.
  std::mutex mu;
  std::vector<json::Value> seen;
  TabEventSink sink("tab_1", [&](const std::string& name, const json::Value& args) {
    std::lock_guard lock(mu);
    if (name == "agent:event") seen.push_back(args);
  });
  sink.Emit({.Kind = event::Kind::Text, .Text = "dropped: no context yet"});
  sink.setContext(Context::Background());
  // Session counters of 30 and 4 are set so that the wire form has to carry them, which it does
  // only when they are not zero.
  event::Event usage = UsageEvent(10, 1, 0, 0, 30, 4);
  sink.Emit(usage);
  // Retargeted right after the usage event was emitted. The checks below expect that event under
  // "tab_1" all the same, so the tab must be fixed when an event is emitted, not when it is
  // delivered.
  sink.retarget("tab_2", Context::Background());
  sink.Emit({.Kind = event::Kind::Text, .Text = "hi"});
  (void)vusk::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 2;
  });
  sink.clearContext();
  sink.Emit({.Kind = event::Kind::Text, .Text = "dropped: cleared"});
  std::lock_guard lock(mu);
  // Exactly two: both dropped texts must be missing. This is also where a wait that ran out shows
  // up, and it stops the test before the list is indexed.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["tabId"], "tab_1");
  EXPECT_EQ(seen[0]["kind"], "usage");
  EXPECT_EQ(seen[0]["sessionHitTokens"], 30);
  EXPECT_EQ(seen[0]["sessionMissTokens"], 4);
  EXPECT_EQ(seen[1]["tabId"], "tab_2");
  EXPECT_EQ(seen[1]["text"], "hi");
}

class SidecarTest : public ::testing::Test {
 protected:
  std::string Session() const { return (dir_.path() / "s.jsonl").string(); }
  // The temporary stream is closed at the end of the statement, so the text is on file when the
  // call returns.
  void WriteSidecar(const std::string& text) const { std::ofstream(telemetryPath(Session())) << text; }
  vusk::testing::TempDir dir_;
};

// Saves through the real path and checks both the loaded values and the raw text, since a loader
// and writer that were wrong in the same way would still agree with each other.
TEST_F(SidecarTest, SavedTelemetryComesBackAndTheFileHasTheDocumentedForm) {
  TabTelemetry t;
  t.recordReadFile({.path = "a.txt", .turn = 2, .time = 77, .offset = 5, .truncated = true});
  event::Event ev = UsageEvent(1000, 0, 0, 0, 0, 0);
  // 1000 prompt tokens without a cache split at 500 per million cost 0.5.
  ev.Pricing = provider::Pricing{.Input = 500};
  t.recordUsage(ev);
  ASSERT_TRUE(saveTelemetry(Session(), t.snapshot(NowMs())).ok());

  const TabTelemetrySnapshot back = loadTelemetry(Session());
  EXPECT_EQ(back.version, 2);
  ASSERT_EQ(back.readFiles.size(), 1u);
  EXPECT_EQ(back.readFiles[0], (ReadFileRecord{.path = "a.txt", .turn = 2, .time = 77, .offset = 5, .truncated = true}));
  EXPECT_EQ(back.usage.promptTokens, 1000);
  EXPECT_DOUBLE_EQ(back.usage.sessionCost, 0.5);
  EXPECT_EQ(back.usage.sources.at("executor").requestCount, 1);

  std::ifstream in(telemetryPath(Session()));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fixes the two-space indent and that a record begins with its path.
  EXPECT_NE(text.find("\n  \"readFiles\": [\n    {\n      \"path\": \"a.txt\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"limit\""), std::string::npos) << "zero fields are left out";
  EXPECT_EQ(text.find("lastExecutor"), std::string::npos);
  // The temporary file must be gone once the save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(telemetryPath(Session()) + ".tmp"));

  // A snapshot of version 0 is written as version 2, and no reads as an empty list.
  ASSERT_TRUE(saveTelemetry(Session(), TabTelemetrySnapshot{.version = 0}).ok());
  std::ifstream again(telemetryPath(Session()));
  const std::string empty((std::istreambuf_iterator<char>(again)), {});
  EXPECT_NE(empty.find("\"version\": 2"), std::string::npos);
  EXPECT_NE(empty.find("\"readFiles\": []"), std::string::npos) << empty;
}

// The version tells the cases apart: 2 for a missing file, 1 for content that is there but not in
// the current form.
TEST_F(SidecarTest, OtherFormsLoadAsTheirVersionOrAsEmpty) {
  struct Case {
    const char* name;
    std::string text;  // empty: no file at all
    int version;
    size_t reads;
    double cost;
  } cases[] = {
      {"missing", "", 2, 0, 0},
      {"the legacy list of reads", R"([{"path":"x","turn":1,"time":2},{"path":"y","turn":1,"time":3}])", 1, 2, 0},
      {"legacy null", "null", 1, 0, 0},
      {"not JSON", "{\"version\":2,", 1, 0, 0},
      {"an object without version or reads", R"({"usage":{"requestCount":3}})", 1, 0, 0},
      {"reads of the wrong type", R"({"version":2,"readFiles":{"path":"x"}})", 1, 0, 0},
      {"an older file's dollar cost", R"({"version":2,"readFiles":null,"usage":{"sessionCostUsd":0.5}})", 2, 0, 0.5},
  };
  for (const Case& c : cases) {
    // Removes the previous case's file, so that the "missing" case really finds none.
    std::filesystem::remove(telemetryPath(Session()));
    if (!c.text.empty()) WriteSidecar(c.text);
    const TabTelemetrySnapshot got = loadTelemetry(Session());
    EXPECT_EQ(got.version, c.version) << c.name;
    EXPECT_EQ(got.readFiles.size(), c.reads) << c.name;
    EXPECT_DOUBLE_EQ(got.usage.sessionCost, c.cost) << c.name;
  }
  // A FIFO or a device in the sidecar's place is never opened for a blocking read.
  std::filesystem::remove(telemetryPath(Session()));
  // Opening a FIFO without a writer for a plain read would block, so the check is as much that the
  // call returns as what it returns.
  ASSERT_EQ(::mkfifo(telemetryPath(Session()).c_str(), 0600), 0);
  EXPECT_TRUE(loadTelemetry(Session()).readFiles.empty());
  std::filesystem::remove(telemetryPath(Session()));
  // The link leads to a device that never ends, so reading it to the end would not finish.
  std::filesystem::create_symlink("/dev/zero", telemetryPath(Session()));
  EXPECT_TRUE(loadTelemetry(Session()).readFiles.empty());
}

// All attempts use the same session path, so from the second on, a sidecar is already there and a
// temporary file may be left from the killed writer, which the next save has to replace.
TEST_F(SidecarTest, AWriterKilledMidWriteLeavesTheOldOrTheNewSidecarWhole) {
  // Each write lists one more read; the records are long, so a write takes a while.
  const std::string pad(4000, 'p');
  for (int attempt = 0; attempt < 5; ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TabTelemetrySnapshot snap;
      // The loop has no end, so the child never returns into the test framework; the kill is its
      // only way out.
      for (int i = 0;; ++i) {
        snap.readFiles.push_back({.path = pad + std::to_string(i), .turn = i});
        (void)saveTelemetry(Session(), snap);
      }
    }
    // A busy machine may take longer than the pause below before the first write lands.
    EXPECT_TRUE(vusk::testing::WaitUntil([&] { return !loadTelemetry(Session()).readFiles.empty(); }));
    // Pauses of 150, 187, 224, 261 and 298 ms let the kill land at different points of a write.
    // The wait above uses EXPECT, so even if it fails the test goes on to kill the child.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * attempt));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // The child is gone before the sidecar is loaded, so the file cannot change during the checks.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const TabTelemetrySnapshot got = loadTelemetry(Session());
    // A torn file would not parse and would load as version 1. A missing one also gives version 2,
    // so the check for reads below is needed as well.
    EXPECT_EQ(got.version, 2) << "attempt " << attempt;
    ASSERT_FALSE(got.readFiles.empty()) << "attempt " << attempt;
    for (size_t i = 0; i < got.readFiles.size(); ++i) {
      // The writer gives each read its index as the turn, so a lost or misplaced record would
      // break the sequence.
      EXPECT_EQ(got.readFiles[i].turn, static_cast<int64_t>(i));
    }
  }
}

}  // namespace
}  // namespace vusk::desktop
