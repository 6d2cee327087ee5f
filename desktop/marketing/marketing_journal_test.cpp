/*
 * Runs the journal against a real store on disk, including commits in a child process that is
 * killed at a chosen stage. The parent starts the child through CommitKilledAfter, finds the
 * half-done transaction in the shared folder, and checks what recovery makes of file, revision and
 * journal. The child job at the end uses the stage hook to kill itself just after the journal
 * write.
 */
#include "desktop/marketing/marketing_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "desktop/marketing/marketing_test_support.h"
#include "desktop/shell/app_test_support.h"
#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

class MarketingJournalTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Set before StartApp, so the app starts with the same base folder that the child will use.
    home_->Set("BRIMLOW_HOME", home_->root() + "/brimlow");
    StartApp();
    ASSERT_TRUE(AppSignIn("good").ok());
  }
  void TearDown() override {
    // The hook lives in a process-wide static and would otherwise still fire in the next test.
    setMarketingJournalStageHookForTesting(nullptr);
    AppFixture::TearDown();
  }
  MarketingStore Open() {
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not fit a
    // function that returns a store.
    auto store = openMarketingStore(app_->account().session);
    EXPECT_TRUE(store.ok()) << store.error().Text();
    if (!store.ok()) return MarketingStore();
    return std::move(store).value();
  }
  std::shared_mutex& Lease() { return app_->account().session.caseFolderGrantOpsMu(); }
  std::string Failure(const Status& s) { return s.ok() ? "(ok)" : s.error().Text(); }
  std::string Plan(const MarketingStore& store) {
    auto plan = readMarketingFile(store, "plan.md", kMarketingFileLimit);
    // A missing file and a failed read both give "(none)", which no test content equals.
    return plan.ok() && plan->second ? plan->first : "(none)";
  }
  std::string Journal(const MarketingStore& store) { return vusk::testing::ReadFile(store.dirPath + "/mutation-journal.json"); }

  // Commits in a fresh process of this binary, signed in as this account against the same fake
  // identity service and sharing the store's base through BRIMLOW_HOME, killed with SIGKILL
  // right after `stage` was written; true when it died that way within the wait.
  bool CommitKilledAfter(const std::string& stage, const std::string& intent, const std::string& updated) {
    return marketingtest::RunKilledChild(
        {.test = "MarketingChildJob.CommitUntilKilled", .job = "marketing-commit", .args = {stage, intent, updated}});
  }
};

TEST_F(MarketingJournalTest, ACommitReplacesTheFileRaisesTheRevisionAndEndsIdle) {
  MarketingStore store = Open();
  const std::string intent = marketingMutationIntentHash("toggle_plan", {"plan.md", "1"});
  ASSERT_TRUE(commitMarketingMutation(store, Lease(), "toggle_plan", intent, "plan.md", false, "", "- [x] 一\n").ok());
  EXPECT_EQ(Plan(store), "- [x] 一\n");
  EXPECT_EQ(*readMarketingRevision(store), 1);
  EXPECT_EQ(Journal(store), R"({"version":1,"state":"idle"})");
  // `intent` is the same as before, but the claimed original no longer matches the stored plan, so
  // the commit stops at the content check.
  EXPECT_EQ(Failure(commitMarketingMutation(store, Lease(), "toggle_plan", intent, "plan.md", true, "陈旧", "x")),
            "经营数据在提交前发生变化，请刷新后重试");
  // "short" is not 64 hex digits and is turned away before the store is read.
  EXPECT_EQ(Failure(commitMarketingMutation(store, Lease(), "toggle_plan", "short", "plan.md", true, "", "x")),
            "经营数据事务输入无效");
  // Pins the JSON escaping of <, > and &. A writer that left them plain would change the intent
  // hashes, and a repeated edit would no longer be recognised.
  EXPECT_EQ(marketingMutationIntentHash("log_lead", {"<a&b>"}),
            marketingMutationDigest(R"({"kind":"log_lead","values":["\u003ca\u0026b\u003e"]})"));
}

TEST_F(MarketingJournalTest, AKilledCommitIsFinishedOnceByTheNextRecovery) {
  struct Case {
    // The four cases cover both sides of the file write, the recorded file stage, and the point
    // just before the journal goes idle.
    std::string stage;
    bool writeTargetAfter;  // the target replaced before the child died, the stage not yet recorded
  } cases[] = {{"prepared", false}, {"prepared", true}, {"main_published", false}, {"revision_published", false}};
  for (const Case& c : cases) {
    const std::string updated = "- [x] " + c.stage + (c.writeTargetAfter ? " 已写" : "") + "\n";
    const std::string intent = marketingMutationIntentHash("toggle_plan", {updated});
    MarketingStore store = Open();
    // The child commits with original_exists false, so the plan left by the previous case has to
    // go first.
    std::filesystem::remove(store.dirPath + "/plan.md");
    const int64_t before = *readMarketingRevision(store);
    ASSERT_TRUE(CommitKilledAfter(c.stage, intent, updated)) << c.stage;
    if (c.writeTargetAfter) {
      ASSERT_TRUE(writeMarketingFileAtomic(store, "plan.md", updated).ok());
    }
    auto pending = readMarketingMutationJournal(store);
    ASSERT_TRUE(pending.ok()) << pending.error().Text();
    EXPECT_TRUE(pending->second) << c.stage;
    // The very same edit is refused too while its record is pending; recovery is the way forward.
    EXPECT_EQ(Failure(commitMarketingMutation(store, Lease(), "toggle_plan", intent, "plan.md", false, "", updated)),
              "存在待恢复的经营数据事务");

    MarketingStore next = Open();  // the next hub call
    auto recovered = recoverMarketingMutation(next, Lease(), intent);
    ASSERT_TRUE(recovered.ok()) << c.stage << ": " << recovered.error().Text();
    EXPECT_TRUE(*recovered) << c.stage;  // the caller's own edit: it applies nothing more
    EXPECT_EQ(Plan(next), updated) << c.stage;
    EXPECT_EQ(*readMarketingRevision(next), before + 1) << c.stage;
    EXPECT_EQ(Journal(next), R"({"version":1,"state":"idle"})") << c.stage;
    // The journal is idle now, so a second recovery reports false and leaves the revision alone.
    auto again = recoverMarketingMutation(next, Lease(), intent);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    EXPECT_EQ(*readMarketingRevision(next), before + 1) << c.stage;
  }
}

TEST_F(MarketingJournalTest, RecoveryStopsRatherThanOverwriteAndDamagedJournalsAreRefused) {
  MarketingStore store = Open();
  const std::string intent = marketingMutationIntentHash("toggle_plan", {"x"});
  ASSERT_TRUE(CommitKilledAfter("prepared", intent, "新内容\n"));
  // This text matches neither the original state, which was a missing file, nor the new content,
  // so recovery has no ground to overwrite it.
  ASSERT_TRUE(writeMarketingFileAtomic(store, "plan.md", "律师手改\n").ok());
  auto stopped = recoverMarketingMutation(store, Lease(), intent);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Text(), "经营数据在事务恢复期间发生变化，已停止覆盖");
  EXPECT_EQ(Plan(store), "律师手改\n");

  const std::string good = Journal(store);
  auto json = json::Parse(good);
  ASSERT_TRUE(json.ok());
  struct Case {
    std::string key;
    json::Value value;
    std::string want;
  } cases[] = {
      {"operationId", "marketing-op-" + std::string(64, '0'), "经营数据事务操作标识无效"},
      {"targetContent", "5LiN5ZCM", "经营数据事务内容损坏"},
      {"newRevision", 7, "经营数据事务修订边界无效"},
      {"extra", 1, "经营数据事务日志损坏"},
      {"targetName", "ledger.md", "经营数据事务目标无效"},
  };
  for (const Case& c : cases) {
    // Each case changes one field of a good record. The operation ID is compared last in
    // validation, so the more specific error is reported first.
    json::Value bad = *json;
    bad[c.key] = c.value;
    // Written directly, since writeMarketingMutationJournal validates and would refuse these
    // records.
    std::ofstream(store.dirPath + "/mutation-journal.json", std::ios::trunc) << bad.dump();
    auto read = readMarketingMutationJournal(store);
    ASSERT_FALSE(read.ok()) << c.key;
    EXPECT_EQ(read.error().Text(), c.want) << c.key;
  }
}

// Run only as the child of CommitKilledAfter: signs in as the parent's account and commits a plan
// of its own, dying right after the stage it was given.
TEST(MarketingChildJob, CommitUntilKilled) {
  auto args = testing::ChildJobArgs("marketing-commit");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  App* app = marketingtest::SignedInChildApp();
  const std::string stage = (*args)[0];
  setMarketingJournalStageHookForTesting([stage](std::string_view written) {
    // SIGKILL cannot be caught, so no destructor or exit handler tidies up, much as in a real
    // crash.
    if (written == stage) ::raise(SIGKILL);
  });
  auto store = openMarketingStore(app->account().session);
  // A plain exit here or at the end differs from death by SIGKILL, so the parent can tell that the
  // stage was not reached.
  if (!store.ok()) ::_exit(2);
  (void)commitMarketingMutation(*store, app->account().session.caseFolderGrantOpsMu(), "toggle_plan", (*args)[1],
                                "plan.md", false, "", (*args)[2]);
  ::_exit(0);  // the stage never came
}

}  // namespace
}  // namespace vusk::desktop
