/*
 * Follows a pending report from its writing to its posting or deletion. The fixture tests write a
 * report directly, flush it, and compare the outcome, the number of requests and whether the file
 * is still there. The death test goes through GoSafe instead: a child process dies of the
 * exception, and the parent reads the file it left. ReportCrash is tested beside them because it
 * shares the posting step but ignores the telemetry setting.
 */
#include "desktop/core/crash_pending.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "desktop/core/crash_app.h"
#include "desktop/core/shell_test_support.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using vusk::testing::HttpResponse;

// Each test starts with telemetry on, so one that expects a report to be deleted must change the
// configuration itself.
class PendingCrashTest : public ShellServiceTest {
 protected:
  // The lawyer turned reports and statistics on: a fresh home sends nothing.
  void SetUp() override {
    ShellServiceTest::SetUp();
    WriteUserConfig("[desktop]\ntelemetry = true\nmetrics = true\n");
  }
  std::string PendingPath() const { return PendingCrashPath(settings_); }
  void WritePending(const std::string& secret_path) {
    // The path goes into the message and the key-like text into the stack, so the posted body
    // shows whether both fields were scrubbed.
    WritePendingCrash(settings_, "flushMetrics", "open " + secret_path + " failed", "std::runtime_error",
                      "job.cpp:10\nkey=sk-abcdefghijklmnopqrstuv");
  }

};

TEST_F(PendingCrashTest, PostsScrubbedReportAndDeletesIt) {
  server_.On("POST", "/v1/report", HttpResponse::Json("{}"));
  WritePending(home_.home() + "/案件/a.pdf");
  struct stat st {};
  ASSERT_EQ(::stat(PendingPath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(FlushPendingCrash(settings_, Context::Background()), PendingCrashOutcome::kSent);
  ASSERT_EQ(server_.RequestCount(), 1u);
  const auto req = server_.Requests()[0];
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body.find(home_.home()), std::string::npos) << req.body;
  EXPECT_EQ(req.body.find("案件"), std::string::npos) << req.body;
  EXPECT_EQ(req.body.find("sk-abcdefghij"), std::string::npos) << req.body;
  EXPECT_NE(req.body.find("\"label\":\"flushMetrics\""), std::string::npos) << req.body;
  // The home folder is shortened to ~ and the rest replaced by a marker, so a reader can still
  // tell that a path stood here.
  EXPECT_NE(req.body.find("~/[redacted-path]"), std::string::npos) << req.body;
  EXPECT_FALSE(fs::exists(PendingPath()));
}

TEST_F(PendingCrashTest, OutcomesBySettingAndService) {
  const std::string kOn = "[desktop]\ntelemetry = true\n";
  struct Case {
    const char* name;
    std::string config;
    int status;
    std::string version;
    std::string pending;  // empty: a report written by the guard
    PendingCrashOutcome want;
    size_t requests;
  };
  // Only the failing service sees a request: the post is tried, answered with 500, and the file
  // kept. In the other rows the flush ends before it posts anything.
  const Case cases[] = {
      {"telemetry off", "[desktop]\ntelemetry = false\n", 200, "v0.11.30", "", PendingCrashOutcome::kDeleted, 0},
      {"a fresh home never chose: off", "", 200, "v0.11.30", "", PendingCrashOutcome::kDeleted, 0},
      {"service fails", kOn, 500, "v0.11.30", "", PendingCrashOutcome::kKept, 1},
      {"development build", kOn, 200, "dev", "", PendingCrashOutcome::kNone, 0},
      {"not a report", kOn, 200, "v0.11.30", "[1,2", PendingCrashOutcome::kDeleted, 0},
      {"configuration broken", "[desktop\n", 200, "v0.11.30", "", PendingCrashOutcome::kDeleted, 0},
  };
  for (const auto& c : cases) {
    // The rows share one server and one support folder, so requests are cleared before each row
    // and the file is removed after it.
    server_.ClearRequests();
    server_.On("POST", "/v1/report", HttpResponse::Json("{}", c.status));
    WriteUserConfig(c.config);
    if (c.pending.empty()) {
      WritePending("/home/alice/x");
    } else {
      std::ofstream(PendingPath()) << c.pending;
    }
    ShellSettings s = settings_;
    s.version = c.version;
    EXPECT_EQ(FlushPendingCrash(s, Context::Background()), c.want) << c.name;
    EXPECT_EQ(server_.RequestCount(), c.requests) << c.name;
    // kNone leaves the file as well, since a development build returns before touching it.
    const bool stays = c.want == PendingCrashOutcome::kKept || c.want == PendingCrashOutcome::kNone;
    EXPECT_EQ(fs::exists(PendingPath()), stays) << c.name;
    fs::remove(PendingPath());
  }
  // The last row removed the file but left its broken configuration behind. The answer is still
  // kNone, because a missing file ends the flush before the configuration is loaded.
  EXPECT_EQ(FlushPendingCrash(settings_, Context::Background()), PendingCrashOutcome::kNone) << "nothing pending";
  WritePending("/home/alice/x");
  ShellSettings no_service = settings_;
  no_service.serviceOrigin.clear();
  // The broken configuration is still in place and would give kDeleted if it were loaded, so kNone
  // shows that the missing service is noticed first.
  EXPECT_EQ(FlushPendingCrash(no_service, Context::Background()), PendingCrashOutcome::kNone);
  EXPECT_TRUE(fs::exists(PendingPath())) << "a build without a service keeps the report";
  // The kind is known and the detail is not blank, so the refusal comes from the empty service
  // origin.
  EXPECT_FALSE(ReportCrash(no_service, Context::Background(), "feedback", "x").ok());
}

TEST_F(PendingCrashTest, ReportCrashPostsAtOnceAndNamesAFailedStatus) {
  WriteUserConfig("[desktop]\ntelemetry = false\n");  // not consulted by the bound method
  server_.On("POST", "/v1/report", HttpResponse::Json("{}", 502));
  Status st = ReportCrash(settings_, Context::Background(), "feedback", "it broke");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "crash endpoint returned 502 Bad Gateway");
  // 201 counts as success just as 200 does; failure starts at 300.
  server_.On("POST", "/v1/report", HttpResponse::Json("{}", 201));
  EXPECT_TRUE(ReportCrash(settings_, Context::Background(), "feedback", "it broke").ok());
  EXPECT_EQ(server_.RequestCount(), 2u);
  // An unknown kind fails while the record is being built, before a client exists, so the count
  // stays at 2.
  EXPECT_FALSE(ReportCrash(settings_, Context::Background(), "nope", "x").ok());
  EXPECT_EQ(server_.RequestCount(), 2u) << "a refused report sends nothing";
}

// Runs in the child process of the death test. The exception ends that process from the job's
// thread, and the join keeps this function from returning first.
void ThrowInGuardedJob(const ShellSettings& settings) {
  std::jthread job = GoSafe(settings, "refreshBotRuntime", [] { throw std::runtime_error("bot state lost"); });
  job.join();
}

// Without other threads in the process, so that the death test's fork is safe.
TEST(PendingCrashGuardDeathTest, GuardedJobThatThrowsLeavesAReportAndEndsTheProcess) {
  vusk::testing::TempDir tmp;
  const ShellSettings settings{.version = "v0.11.30", .channel = "qa", .supportDir = tmp.path().string()};
  // The fast style forks and goes on from here with the same `tmp`; the threadsafe style would run
  // the test again from its start and make another folder.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must write into this test's folder
  // The empty pattern accepts whatever the child prints; the proof is in the file it leaves.
  EXPECT_DEATH(ThrowInGuardedJob(settings), "");
  const std::string path = PendingCrashPath(settings);
  auto text = vusk::testing::ReadFile(path);
  EXPECT_NE(text.find("\"label\":\"refreshBotRuntime\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"errorType\":\"std::runtime_error\""), std::string::npos) << text;
  EXPECT_NE(text.find("[native panic] refreshBotRuntime: bot state lost"), std::string::npos) << text;
  RunGuarded(settings, "quiet", [] {});  // a normal return writes nothing new
  EXPECT_EQ(vusk::testing::ReadFile(path), text);
}

}  // namespace
}  // namespace vusk::desktop
