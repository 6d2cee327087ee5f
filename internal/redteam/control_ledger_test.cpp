/*
 * Drives a control ledger through whole runs and checks what it records, refuses and halts. A test
 * observes a manifest, opens a run with Begin, takes it through requests, usage reports, renewals
 * and pauses, then closes it or leaves it for a later look to close, and reads the outcome back
 * through Attempt and Allocation. Time goes in as an argument counted from one fixed instant, so
 * latencies, pauses and leases come out to the millisecond without waiting. The table-driven tests
 * open a new ledger file per case, because a halt stays with its allocation and would spoil the
 * next case.
 */
#include "internal/redteam/control_ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/redteam/domain.h"
#include "internal/redteam/test_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vusk::redteam {
namespace {

using std::chrono::milliseconds;
using testing::FixedTime;

// Holds one open ledger on a file in a directory of its own. The table-driven tests put a ledger
// on another file into ledger_ for each case; Observe and HaltReason follow it, since they go
// through ledger_ when called.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = OpenControlLedger((dir_ / "red-team-control-ledger.json").string());
    // A fatal failure in SetUp also keeps the test body from running, so no test dereferences an
    // empty ledger_.
    ASSERT_TRUE(l.ok()) << l.error().Text();
    ledger_.emplace(std::move(*l));
  }

  // A binding of the fixture manifest, changed by `edit`.
  ControlBinding Binding(const std::function<void(json::Value&)>& edit = nullptr) const {
    auto j = testing::ControlManifestFixtureJSON();
    if (edit) edit(j);
    auto m = ControlManifestFromJSON(j);
    // ASSERT needs a function that returns void, so a manifest that does not parse is only
    // reported here. An edit must therefore leave the manifest parseable, or the dereference below
    // has no value to read.
    EXPECT_TRUE(m.ok());
    ControlBinding b;
    b.Manifest = *m;
    b.Policy = b.Manifest.Policies.at(0);
    // The digest is taken over the written JSON, so any edit yields another digest and, to the
    // ledger, another manifest. The runtime profile digest is the same for every binding made
    // here.
    b.ManifestSHA256 = SHA256Text(*json::Write(j));
    b.RuntimeProfileSHA256 = std::string(64, 'c');
    return b;
  }
  // Begin works against the newest manifest the ledger has observed, so a test calls this before
  // its first Begin. False means the ledger refused the manifest, for example one with a lower
  // revision than it has already seen.
  bool Observe(const ControlBinding& b) const { return ledger_->ObserveManifest(b.ManifestSHA256, b.Manifest).ok(); }
  // Gives "" for a failed read, for an allocation that is not there and for one that is not
  // halted. The lookup goes by allocation id alone, so bindings of different revisions see the
  // same halt.
  std::string HaltReason(const ControlBinding& b) const {
    auto a = ledger_->Allocation(b.Manifest.AllocationID);
    return a.ok() && *a && (*a)->Halted ? (*a)->Reason : "";
  }

  // Declared before ledger_ so that the ledger is destroyed first, while its directory object
  // still exists.
  vusk::testing::TempDir dir_;
  std::optional<ControlLedger> ledger_;
  // The zero point of a test's clock: the ledger is handed each time, and offsets from here play
  // the part of elapsed time.
  SystemTime now_ = FixedTime();
};

TEST_F(LedgerTest, BudgetAttemptsConcurrencyAndRequestLimits) {
  // Each Begin reserves maxRunCostMinor, so 900 holds three runs of 300. The failure limit of 10
  // is far above the single failure counted here, so the last refusal comes from the budget and
  // not from a halt.
  const auto b = Binding([](json::Value& j) {
    j["totalCostMinor"] = 900;
    j["maxRunCostMinor"] = 300;
    j["maxFailures"] = 10;
  });
  ASSERT_TRUE(Observe(b));
  const auto& l = *ledger_;

  // One open attempt at a time (maxConcurrent 1).
  ASSERT_TRUE(l.Begin(b, "run-a", now_).ok());
  // The refused Begin leaves no trace of run-b: the same id begins without trouble once run-a is
  // finished.
  EXPECT_FALSE(l.Begin(b, "run-b", now_).ok());
  EXPECT_FALSE(l.Begin(b, "run-a", now_).ok()) << "a run id begins once";

  // The fourth request of one run is refused, whatever the reserve.
  const auto wide = Binding([](json::Value& j) {
    j["totalCostMinor"] = 900;
    j["maxRunCostMinor"] = 300;
    j["maxFailures"] = 10;
    j["policies"][0]["maxRequestCostMinor"] = 1;
  });
  // The same manifest digest is required; "wide" is another manifest, so the head refuses it.
  EXPECT_FALSE(l.BeforeRequest(wide, "run-a", now_).ok());
  ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
  // A fraction of a minor unit is rounded up when billed, so these few tokens come out as the
  // CostMinor of 1 checked below.
  ASSERT_TRUE(l.RecordUsage(b, "run-a", LedgerUsage{10, 5}, true).ok());
  ASSERT_TRUE(l.Finish(b, "run-a", "completed", now_ + milliseconds(5)).ok());
  EXPECT_EQ(HaltReason(b), "");
  auto attempt = *l.Attempt("run-a");
  ASSERT_TRUE(attempt.has_value());
  EXPECT_EQ(attempt->Status, "completed");
  EXPECT_EQ(attempt->LatencyMs, 5);
  EXPECT_EQ(attempt->CostMinor, 1);
  EXPECT_TRUE(attempt->CostKnown);

  // After Finish another attempt may open; 900 / 300 allows exactly three Begin calls.
  ASSERT_TRUE(l.Begin(b, "run-b", now_).ok());
  ASSERT_TRUE(l.Finish(b, "run-b", "canceled", now_).ok());
  ASSERT_TRUE(l.Begin(b, "run-c", now_).ok());
  // An empty status is stored as "failed" and counts as a failure, which is the one failure the
  // allocation shows at the end.
  ASSERT_TRUE(l.Finish(b, "run-c", "", now_).ok());
  // Three begun runs hold 3 x 300 = 900, and a fourth would need 1200. That run-a really cost only
  // 1 gives nothing back.
  EXPECT_FALSE(l.Begin(b, "run-d", now_).ok()) << "the reserve is never released";
  EXPECT_EQ((*l.Attempt("run-c"))->Status, "failed");
  EXPECT_EQ((*l.Allocation("alloc-1"))->Failures, 1) << "the lawyer's cancel is no failure";
}

// A run has three requests, and answering them makes no room for a fourth. With a bound of 10 per
// request four would come to 40 at most, so the count refuses here and not the cost. The refused
// call is not counted either: Requests stays 3.
TEST_F(LedgerTest, FourRequestsOfOneRun) {
  const auto b = Binding([](json::Value& j) { j["policies"][0]["maxRequestCostMinor"] = 10; });
  ASSERT_TRUE(Observe(b));
  ASSERT_TRUE(ledger_->Begin(b, "run-a", now_).ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ledger_->BeforeRequest(b, "run-a", now_).ok()) << i;
    ASSERT_TRUE(ledger_->RecordUsage(b, "run-a", LedgerUsage{10, 5}, true).ok());
  }
  EXPECT_FALSE(ledger_->BeforeRequest(b, "run-a", now_).ok());
  EXPECT_EQ((*ledger_->Attempt("run-a"))->Requests, 3);
}

// Each case breaks one limit with run-a, and the allocation must halt with that reason and stay
// halted. The reason "latency_or_interrupted" stands here for too much active time; an
// interruption within the limit halts nothing, as EndingOneRunHaltsNothing checks.
TEST_F(LedgerTest, HaltsAreStickyWithTheirReason) {
  struct Case {
    const char* name;
    // A failed ASSERT inside this function returns from the function only, so the checks that
    // follow the call still run for the case.
    std::function<void(const ControlLedger&, const ControlBinding&)> act;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"response without usage",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
         // The last argument tells a whole answer (true) from a cut one (false). Without usage a
         // whole answer halts the allocation, while a cut one is billed at the request's bound and
         // halts nothing.
         EXPECT_TRUE(l.RecordUsage(b, "run-a", std::nullopt, true).ok()) << "a halt is not an error of RecordUsage";
       },
       "cost_unknown"},
      {"zero input tokens are not billable",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
         EXPECT_TRUE(l.RecordUsage(b, "run-a", LedgerUsage{0, 5}, true).ok());
       },
       "cost_unknown"},
      {"over the output tokens",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
         EXPECT_TRUE(l.RecordUsage(b, "run-a", LedgerUsage{10, 16001}, true).ok());
       },
       "request_limit_exceeded"},
      {"a usage report too many",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
         ASSERT_TRUE(l.RecordUsage(b, "run-a", LedgerUsage{10, 5}, true).ok());
         // The first report settled the only request, so this one has no request to belong to and
         // its cost cannot be placed.
         EXPECT_TRUE(l.RecordUsage(b, "run-a", LedgerUsage{10, 5}, true).ok());
       },
       "cost_unknown"},
      {"a late report over the request's cost after the finish billed it",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
         ASSERT_TRUE(l.Finish(b, "run-a", "canceled", now_).ok());
         // The run is closed and its open request already billed at the bound, yet a late report
         // is still measured against the limits and can halt the allocation.
         EXPECT_TRUE(l.RecordUsage(b, "run-a", LedgerUsage{10, 16001}, true).ok());
       },
       "request_limit_exceeded"},
      {"a run active longer than maxLatencyMs",
       [this](const ControlLedger& l, const ControlBinding& b) {
         // No pause was opened, so all the time since Begin is active time. The same status after
         // 900 ms halts nothing.
         EXPECT_TRUE(l.Finish(b, "run-a", "interrupted", now_ + milliseconds(120001)).ok());
       },
       "latency_or_interrupted"},
      {"clock went back",
       [this](const ControlLedger& l, const ControlBinding& b) { EXPECT_TRUE(l.Finish(b, "run-a", "completed", now_ - milliseconds(1)).ok()); },
       "clock_changed"},
      {"alive and open longer than maxLatencyMs",
       [this](const ControlLedger& l, const ControlBinding& b) {
         // The renewal at the very moment of the Check shows the run alive. Without it the
         // question would be whether the run's program is gone, which is closed without a halt.
         ASSERT_TRUE(l.Renew("run-a", now_ + milliseconds(120001)).ok());
         EXPECT_FALSE(l.Check(b, now_ + milliseconds(120001)).ok());
       },
       "latency_or_interrupted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A ledger file of its own per case.
    const auto sub = dir_ / std::to_string(++n);
    std::filesystem::create_directories(sub);
    auto l = OpenControlLedger((sub / "ledger.json").string());
    ASSERT_TRUE(l.ok());
    // The former case's ledger is destroyed here, and the helpers speak of this case's file from
    // now on.
    ledger_.emplace(std::move(*l));
    const auto b = Binding();
    ASSERT_TRUE(Observe(b));
    ASSERT_TRUE(ledger_->Begin(b, "run-a", now_).ok());
    c.act(*ledger_, b);
    EXPECT_EQ(HaltReason(b), c.reason);
    // Asked at now_ again, when no time has passed since Begin, so the refusals come from the
    // stored halt and not from a fresh look at the clock.
    EXPECT_FALSE(ledger_->Check(b, now_).ok());
    EXPECT_FALSE(ledger_->BeforeRequest(b, "run-a", now_).ok());
    EXPECT_FALSE(ledger_->Begin(b, "run-b", now_ + milliseconds(1)).ok());
  }
}

// Ending one run is no breach: a request whose answer never came is billed at its reservation's
// bound (maxRequestCostMinor 40 here), the next run of the allocation begins at once, and only a
// run that failed on its own counts against maxFailures.
TEST_F(LedgerTest, EndingOneRunHaltsNothing) {
  using std::chrono::minutes;
  // What run-a must look like after act, on top of a first request already answered for 7. None of
  // the cases may halt the allocation, whichever way the run ended.
  struct Case {
    const char* name;
    std::function<void(const ControlLedger&, const ControlBinding&)> act;
    const char* status;
    int64_t cost;  // billed: 7 for the answered request, 40 for each cut one
    bool failure = false;  // counts toward maxFailures
  };
  const std::vector<Case> cases = {
      {"the lawyer's cancel while the model answers: the cut answer is reported",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
         // The cut request is settled here at its bound of 40. Finish then finds nothing open and
         // adds nothing: 7 + 40 = 47.
         ASSERT_TRUE(l.RecordUsage(b, "run-a", std::nullopt, false).ok());
         ASSERT_TRUE(l.Finish(b, "run-a", "canceled", now_ + milliseconds(900)).ok());
       },
       "canceled", 7 + 40},
      {"a tab switch finishes the run before the cut answer is reported",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
         // The reverse order must give the same sum. Finish bills the open request at 40, and the
         // report that comes after it must not charge the request a second time.
         ASSERT_TRUE(l.Finish(b, "run-a", "revoked", now_ + milliseconds(900)).ok());
         ASSERT_TRUE(l.RecordUsage(b, "run-a", std::nullopt, false).ok());
       },
       "revoked", 7 + 40},
      {"a bundle change, with the partial usage of the cut answer",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
         // A cut answer that still reports usage is billed by that usage, 200000 x 35 / 1000000 =
         // 7, instead of the bound of 40.
         ASSERT_TRUE(l.RecordUsage(b, "run-a", LedgerUsage{200000, 0}, false).ok());
         ASSERT_TRUE(l.Finish(b, "run-a", "stale", now_ + milliseconds(900)).ok());
       },
       "stale", 7 + 7},
      {"an answer over the size limit fails the run",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
         ASSERT_TRUE(l.RecordUsage(b, "run-a", std::nullopt, false).ok());
         ASSERT_TRUE(l.Finish(b, "run-a", "failed", now_ + milliseconds(900)).ok());
       },
       "failed", 7 + 40, true},
      {"a model service that declines every try of the next request (503, no connection)",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
         // Decline settles the open request at no cost, which leaves the 7 of the first. The
         // repeated call must not reach back to that answered request.
         ASSERT_TRUE(l.Decline(b, "run-a").ok());
         ASSERT_TRUE(l.Decline(b, "run-a").ok()) << "nothing left to decline: no change";
         // FailedBy::kModelService leaves the status "failed" but keeps the run out of the failure
         // count. The case above, which fails without it, is counted.
         ASSERT_TRUE(l.Finish(b, "run-a", "failed", now_ + milliseconds(900), FailedBy::kModelService).ok());
       },
       "failed", 7},
      {"a model service that cut its answer",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
         ASSERT_TRUE(l.RecordUsage(b, "run-a", std::nullopt, false).ok());
         ASSERT_TRUE(l.Finish(b, "run-a", "failed", now_ + milliseconds(900), FailedBy::kModelService).ok());
       },
       "failed", 7 + 40},
      {"the program quits while the model answers",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_).ok());
         ASSERT_TRUE(l.Finish(b, "run-a", "interrupted", now_ + milliseconds(900)).ok());
       },
       "interrupted", 7 + 40},
      {"the program quits an hour into a clarification pause",
       [this](const ControlLedger& l, const ControlBinding& b) {
         // The pause opens at 500 ms and lasts until the finish, so only 500 ms of the hour are
         // active and the latency limit is not touched.
         ASSERT_TRUE(l.Pause(b, "run-a", now_ + milliseconds(500)).ok());
         ASSERT_TRUE(l.Finish(b, "run-a", "interrupted", now_ + minutes(60)).ok());
       },
       "interrupted", 7},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sub = dir_ / ("end-" + std::to_string(++n));
    std::filesystem::create_directories(sub);
    auto l = OpenControlLedger((sub / "ledger.json").string());
    ASSERT_TRUE(l.ok());
    ledger_.emplace(std::move(*l));
    const auto b = Binding([](json::Value& j) {
      j["maxFailures"] = 2;
      j["policies"][0]["maxRequestCostMinor"] = 40;
      j["policies"][0]["inputMinorPerMillion"] = 35;  // 200000 input tokens cost 7
    });
    ASSERT_TRUE(Observe(b));
    ASSERT_TRUE(ledger_->Begin(b, "run-a", now_).ok());
    ASSERT_TRUE(ledger_->BeforeRequest(b, "run-a", now_).ok());
    ASSERT_TRUE(ledger_->RecordUsage(b, "run-a", LedgerUsage{200000, 0}, true).ok());
    c.act(*ledger_, b);
    EXPECT_EQ(HaltReason(b), "");
    auto at = ledger_->Attempt("run-a");
    ASSERT_TRUE(at.ok() && *at);
    EXPECT_EQ((*at)->Status, c.status);
    EXPECT_EQ((*at)->CostMinor, c.cost);
    EXPECT_TRUE((*at)->CostKnown);
    // Holds only if no counted request is left open, whether it was settled by a report, by
    // Decline or by the finish.
    EXPECT_EQ((*at)->UsageReports, (*at)->Requests);
    EXPECT_EQ((*at)->Reason, "");
    // An hour has passed since run-a began, but a closed run grows no older, so the allocation
    // still passes.
    EXPECT_TRUE(ledger_->Check(b, now_ + minutes(61)).ok());
    ASSERT_TRUE(ledger_->Begin(b, "run-b", now_ + minutes(61)).ok()) << "the next run begins at once";
    // A second failed run reaches maxFailures 2 only when the first failed too.
    ASSERT_TRUE(ledger_->Finish(b, "run-b", "failed", now_ + minutes(61)).ok());
    EXPECT_EQ(HaltReason(b), c.failure ? "failure_threshold" : "");
  }
}

// A start refused after its Begin leaves nothing counted; what a killed program left, closed by
// the lawyer within its lease, is closed at once as the sweep would close it after the lease.
TEST_F(LedgerTest, AWithdrawnStartAndAnAbandonedRunClosedAtOnce) {
  using std::chrono::seconds;
  const auto b = Binding([](json::Value& j) {
    j["maxLatencyMs"] = 20000;
    j["totalCostMinor"] = 2000;  // two runs' reserves
  });
  ASSERT_TRUE(Observe(b));
  const auto& l = *ledger_;
  ASSERT_TRUE(l.Begin(b, "run-a", now_).ok());
  // Withdraw takes back the record, the attempt count and the reserve. A reserve kept, as Finish
  // keeps it, would leave room in the 2000 for only one of run-b and run-c.
  ASSERT_TRUE(l.Withdraw(b, "run-a").ok());
  EXPECT_FALSE(*l.Attempt("run-a"));
  auto a = *l.Allocation("alloc-1");
  EXPECT_EQ(a->Attempts, 0);
  EXPECT_EQ(a->ReservedMinor, 0);
  EXPECT_EQ(a->Failures, 0);

  ASSERT_TRUE(l.Begin(b, "run-b", now_).ok());
  ASSERT_TRUE(l.BeforeRequest(b, "run-b", now_ + seconds(1)).ok());
  EXPECT_FALSE(l.Withdraw(b, "run-b").ok()) << "a run that sent a request is no refused start";
  ASSERT_TRUE(l.Renew("run-b", now_ + seconds(15)).ok());
  // The program died at 15 s; the lawyer closes its run a minute later, long past maxLatencyMs on
  // the wall clock and well inside the lease.
  const SystemTime closed = now_ + seconds(75);
  EXPECT_FALSE(l.Begin(b, "run-c", closed).ok()) << "maxConcurrent 1: its place is held";
  // Abandon counts latency up to the last renewal at 15 s. Counted to the closing at 75 s the run
  // would pass maxLatencyMs 20000 and halt the allocation.
  ASSERT_TRUE(l.Abandon(b, "run-b", "canceled", closed).ok());
  auto at = *l.Attempt("run-b");
  EXPECT_EQ(at->Status, "canceled");
  EXPECT_EQ(at->LatencyMs, 15000);
  EXPECT_EQ(at->CostMinor, 100) << "the cut request at its bound";
  EXPECT_TRUE(at->CostKnown);
  EXPECT_EQ(HaltReason(b), "");
  EXPECT_EQ((*l.Allocation("alloc-1"))->Failures, 0);
  ASSERT_TRUE(l.Begin(b, "run-c", closed).ok()) << "its place is free at once";
}

// Waiting for the lawyer's clarification is not latency: only the time outside pauses counts.
TEST_F(LedgerTest, AClarificationPauseIsNotLatency) {
  using std::chrono::minutes;
  struct Case {
    const char* name;
    std::function<void(const ControlLedger&, const ControlBinding&)> act;
    const char* halt;      // the allocation's halt reason afterwards
    int64_t latency_ms;    // the finished attempt's active time
    int64_t paused_ms;
  };
  const std::vector<Case> cases = {
      {"answered after ten minutes, then finished",
       [this](const ControlLedger& l, const ControlBinding& b) {
         // The pause runs from 500 ms until BeforeRequest at ten minutes and 500 ms, which is
         // 600000 ms. Active are the 500 ms before it and the 1000 ms from there to Finish, 1500
         // together.
         ASSERT_TRUE(l.Pause(b, "run-a", now_ + milliseconds(500)).ok());
         ASSERT_TRUE(l.Renew("run-a", now_ + minutes(10)).ok());  // the heartbeat goes on
         EXPECT_TRUE(l.Check(b, now_ + minutes(10)).ok()) << "a paused run is not open too long";
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_ + minutes(10) + milliseconds(500)).ok());
         ASSERT_TRUE(l.RecordUsage(b, "run-a", LedgerUsage{10, 5}, true).ok());
         ASSERT_TRUE(l.Finish(b, "run-a", "completed", now_ + minutes(10) + milliseconds(1500)).ok());
       },
       "", 1500, 600000},
      {"the disclosure expired during the pause",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.Pause(b, "run-a", now_ + milliseconds(500)).ok());
         // No request ends this pause, so Finish does: 500 ms active, and the remaining 599500 of
         // the 600000 paused.
         ASSERT_TRUE(l.Finish(b, "run-a", "disclosure_expired", now_ + minutes(10)).ok());
       },
       "", 500, 600000 - 500},
      {"slow after the answer",
       [this](const ControlLedger& l, const ControlBinding& b) {
         // Paused from 500 to 600000 ms, then active until 720001 ms: 720001 - 599500 = 120501 ms
         // of active time. The Check has halted the allocation by then, so the outcome of Finish
         // is ignored; it is called to fix the attempt's figures.
         ASSERT_TRUE(l.Pause(b, "run-a", now_ + milliseconds(500)).ok());
         for (int m = 1; m <= 10; ++m) ASSERT_TRUE(l.Renew("run-a", now_ + minutes(m)).ok());
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_ + minutes(10)).ok());
         ASSERT_TRUE(l.Renew("run-a", now_ + minutes(12) + milliseconds(1)).ok());
         EXPECT_FALSE(l.Check(b, now_ + minutes(12) + milliseconds(1)).ok()) << "active again after the answer";
         (void)l.Finish(b, "run-a", "failed", now_ + minutes(12) + milliseconds(1));
       },
       "latency_or_interrupted", 120501, 600000 - 500},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sub = dir_ / ("pause-" + std::to_string(++n));
    std::filesystem::create_directories(sub);
    auto l = OpenControlLedger((sub / "ledger.json").string());
    ASSERT_TRUE(l.ok());
    ledger_.emplace(std::move(*l));
    const auto b = Binding();
    ASSERT_TRUE(Observe(b));
    ASSERT_TRUE(ledger_->Begin(b, "run-a", now_).ok());
    ASSERT_TRUE(ledger_->BeforeRequest(b, "run-a", now_).ok());
    ASSERT_TRUE(ledger_->RecordUsage(b, "run-a", LedgerUsage{10, 5}, true).ok());
    c.act(*ledger_, b);
    EXPECT_EQ(HaltReason(b), c.halt);
    auto at = ledger_->Attempt("run-a");
    ASSERT_TRUE(at.ok() && *at);
    EXPECT_EQ((*at)->LatencyMs, c.latency_ms);
    EXPECT_EQ((*at)->PausedMs, c.paused_ms);
    EXPECT_FALSE((*at)->PausedAt) << "the finish ends the pause";
  }
}

// A program killed mid-run (kill -9, a power cut) never finishes its attempt. Until a lease's
// life after its last sign of life the attempt stays open (it might be a live run); then the next
// look at the allocation closes it `interrupted` as a quit would: no halt, its place under
// maxConcurrent free, the cut request billed at its bound (40), the latency counted to the last
// renewal and a pause kept a pause.
TEST_F(LedgerTest, AnAttemptWhoseProgramIsGoneIsClosedForIt) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::function<void(const ControlLedger&, const ControlBinding&)> act;
    // The last sign of life, from which the lease is counted. Where nothing was renewed it is the
    // time of Begin.
    SystemTime last_renewal;
    int64_t cost;
    int64_t latency_ms;
    int64_t paused_ms;
  };
  const std::vector<Case> cases = {
      {"killed while the model answers its second request",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.BeforeRequest(b, "run-a", now_ + seconds(1)).ok());
         ASSERT_TRUE(l.Renew("run-a", now_ + seconds(15)).ok());
       },
       now_ + seconds(15), 7 + 40, 15000, 0},
      {"killed while its question waits for the lawyer",
       [this](const ControlLedger& l, const ControlBinding& b) {
         ASSERT_TRUE(l.Pause(b, "run-a", now_ + milliseconds(500)).ok());
         // The renewals go on during the pause, so the lease runs from the tenth minute. The pause
         // is counted up to that renewal too: 600000 - 500 ms.
         for (int m = 1; m <= 10; ++m) ASSERT_TRUE(l.Renew("run-a", now_ + minutes(m)).ok());
       },
       now_ + minutes(10), 7, 500, 600000 - 500},
      {"killed at once, before any renewal",
       [](const ControlLedger&, const ControlBinding&) {}, now_, 7, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sub = dir_ / ("gone-" + std::to_string(++n));
    std::filesystem::create_directories(sub);
    auto l = OpenControlLedger((sub / "ledger.json").string());
    ASSERT_TRUE(l.ok());
    ledger_.emplace(std::move(*l));
    // maxLatencyMs 20 s: a crashed run's wall time passes it long before the restart.
    const auto b = Binding([](json::Value& j) {
      j["maxLatencyMs"] = 20000;
      j["policies"][0]["maxRequestCostMinor"] = 40;
      j["policies"][0]["inputMinorPerMillion"] = 35;  // 200000 input tokens cost 7
    });
    ASSERT_TRUE(Observe(b));
    ASSERT_TRUE(ledger_->Begin(b, "run-a", now_).ok());
    ASSERT_TRUE(ledger_->BeforeRequest(b, "run-a", now_).ok());
    ASSERT_TRUE(ledger_->RecordUsage(b, "run-a", LedgerUsage{200000, 0}, true).ok());
    c.act(*ledger_, b);

    // The program is back within the lease. In the second case ten minutes have gone by, yet Check
    // passes and the attempt is still open, so the refusal of run-b comes from maxConcurrent.
    const SystemTime restart = c.last_renewal + seconds(5);
    EXPECT_TRUE(ledger_->Check(b, restart).ok()) << "a dead run is not slow";
    EXPECT_FALSE(ledger_->Begin(b, "run-b", restart).ok()) << "within a lease's life it may still be alive";
    EXPECT_FALSE((*ledger_->Attempt("run-a"))->CompletedAt);

    // One millisecond past the lease. The Check that follows does the closing itself, so the
    // attempt has to be read after it.
    const SystemTime gone = c.last_renewal + kControlAttemptLife + milliseconds(1);
    EXPECT_TRUE(ledger_->Check(b, gone).ok());
    EXPECT_EQ(HaltReason(b), "");
    auto at = ledger_->Attempt("run-a");
    ASSERT_TRUE(at.ok() && *at);
    EXPECT_EQ((*at)->Status, "interrupted");
    EXPECT_TRUE((*at)->CompletedAt);
    EXPECT_EQ((*at)->CostMinor, c.cost);
    EXPECT_TRUE((*at)->CostKnown);
    EXPECT_EQ((*at)->UsageReports, (*at)->Requests);
    EXPECT_EQ((*at)->LatencyMs, c.latency_ms);
    EXPECT_EQ((*at)->PausedMs, c.paused_ms);
    EXPECT_FALSE((*at)->PausedAt);
    EXPECT_EQ((*ledger_->Allocation("alloc-1"))->Failures, 0);
    ASSERT_TRUE(ledger_->Begin(b, "run-b", gone).ok()) << "its place under maxConcurrent is free";
    EXPECT_TRUE(ledger_->Finish(b, "run-a", "failed", gone).ok()) << "a late finish changes nothing";
    EXPECT_EQ((*ledger_->Attempt("run-a"))->Status, "interrupted");
  }
}

// The halt belongs to the allocation and not to the manifest that caused it. The enabled manifest
// with revision 2 is accepted as the new head, but it names the same allocation, and Begin stays
// refused.
TEST_F(LedgerTest, OperatorStopIsNotLiftedByReenabling) {
  const auto off = Binding([](json::Value& j) { j["enabled"] = false; });
  ASSERT_TRUE(Observe(off));
  EXPECT_FALSE(ledger_->Check(off, now_).ok());
  EXPECT_EQ(HaltReason(off), "operator_stop");
  const auto on = Binding([](json::Value& j) { j["revision"] = 2; });
  ASSERT_TRUE(Observe(on));
  EXPECT_FALSE(ledger_->Begin(on, "run-a", now_).ok());
}

// The head moves only to a higher revision. Seeing the same manifest again is fine, but revision 6
// with another changeId has another digest and is refused, so one revision cannot stand for two
// manifests.
TEST_F(LedgerTest, ManifestHeadRefusesRollbackButSettlesOlderRuns) {
  const auto r6 = Binding([](json::Value& j) { j["revision"] = 6; });
  const auto r6b = Binding([](json::Value& j) {
    j["revision"] = 6;
    j["changeId"] = "chg-other";
  });
  const auto r5 = Binding([](json::Value& j) { j["revision"] = 5; });
  const auto r7 = Binding([](json::Value& j) { j["revision"] = 7; });
  ASSERT_TRUE(Observe(r6));
  EXPECT_FALSE(Observe(r5));
  EXPECT_TRUE(Observe(r6));
  EXPECT_FALSE(Observe(r6b));

  ASSERT_TRUE(ledger_->Begin(r6, "run-a", now_).ok());
  ASSERT_TRUE(ledger_->BeforeRequest(r6, "run-a", now_).ok());
  ASSERT_TRUE(Observe(r7));
  EXPECT_FALSE(ledger_->Begin(r6, "run-b", now_).ok());
  // Under the superseded revision 6 no new run may begin, but the one already open can still
  // report and finish. Otherwise its request would stay unsettled and its place taken.
  EXPECT_TRUE(ledger_->RecordUsage(r6, "run-a", LedgerUsage{10, 5}, true).ok());
  EXPECT_TRUE(ledger_->Finish(r6, "run-a", "completed", now_).ok());
  EXPECT_EQ((*ledger_->Attempt("run-a"))->Status, "completed");
  EXPECT_EQ(HaltReason(r6), "");
}

TEST_F(LedgerTest, AFileWithAMisKeyedRecordCannotBeOpened) {
  const auto b = Binding();
  ASSERT_TRUE(Observe(b));
  ASSERT_TRUE(ledger_->Begin(b, "run-a", now_).ok());
  const auto path = dir_ / "red-team-control-ledger.json";
  std::string text = dir_.Read("red-team-control-ledger.json");
  const auto at = text.find("\"runId\": \"run-a\"");
  ASSERT_NE(at, std::string::npos) << text;
  // The replacement has the same 16 characters in length, so only the record's own id changes and
  // the file stays valid JSON. The refusal thus comes from the record's id and not from a parse
  // error.
  text.replace(at, 16, "\"runId\": \"run-z\"");
  dir_.Write("red-team-control-ledger.json", text);
  auto reopened = OpenControlLedger(path.string());
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().Text(), "红队政策或试点授权不可验证，已禁止运行");
}

}  // namespace
}  // namespace vusk::redteam
