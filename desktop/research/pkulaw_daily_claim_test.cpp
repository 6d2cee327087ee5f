// The claim manager over a real state file, its lock and marker folder, with a console that
// answers as scripted.
#include "desktop/research/pkulaw_daily_claim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "internal/base/format.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two fingerprints that validPkulawFingerprint accepts, as Authorise depends on; they differ so
// that tests can play a change of account.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
// Any id works here; the tests derive the record key from it through pkulawUserKey.
constexpr int64_t kUser = 42;
const std::optional<pkulawSource> kSource = pkulawSource{"北大法宝"};

// Records the arguments of the latest run and returns `answer`. A test can keep a run open with
// `hold`, or act in the middle of one with `during`.
class ScriptedConsole : public pkulawConsoleRunner {
 public:
  pkulawConsoleResult Run(const Context&, const std::string& user_key, bool visible,
                          const std::string& expected) override {
    std::unique_lock lock(mu);
    ++runs;
    last_user_key = user_key;
    last_visible = visible;
    last_expected = expected;
    // Waiting releases mu, so the test can take it to clear `hold`; it must then notify cv or the
    // run stays asleep.
    cv.wait(lock, [&] { return !hold; });
    // Called while the run is still under way. A callback that uses the manager would deadlock if
    // claimOnce kept its mutex or the file lock across Run.
    if (during) during();
    return answer;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int runs = 0;
  std::string last_user_key, last_expected;
  // Starts as true, so a test that finds false knows that a run really passed it.
  bool last_visible = true;
  pkulawConsoleResult answer;
  std::function<void()> during;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClaimManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The support folder does not exist yet; the manager creates it when it first takes its file
    // lock.
    state_ = dir_.path().string() + "/support/pkulaw-daily-claim.json";
    console_ = std::make_shared<ScriptedConsole>();
    m_ = std::make_unique<pkulawDailyClaimManager>(state_, console_);
    // Midday, local time, so that a few hours either way stay on one local date.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    // Months count from 0, so 11 is December.
    tm.tm_mon = 11;
    tm.tm_mday = 20;
    tm.tm_hour = 12;
    // Lets mktime work out whether daylight saving applies in the machine's zone.
    tm.tm_isdst = -1;
    now_ = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    // Background threads read the clock as well, which is why now_ is atomic.
    m_->now = [this] { return now_.load(); };
    m_->startDelay = 10ms;
  }
  // Moves only the manager's clock. startDelay is still waited for in real time, hence its short
  // value above.
  void Advance(std::chrono::seconds d) { now_ = now_.load() + d; }
  PkulawDailyClaimStatus Status() {
    auto s = m_->status(kUser, kSource);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : PkulawDailyClaimStatus{};
  }
  // A visible run that binds `fp`, then the switch turned on.
  void Authorise(const std::string& fp) {
    pkulawConsoleResult r;
    r.AccountFingerprint = fp;
    r.Message = "已连接北大法宝账号，可关闭控制台返回 Halvane";
    auto rev = m_->beginConsoleOperation(kUser);
    ASSERT_TRUE(rev.ok());
    ASSERT_TRUE(m_->observeConsoleResultForOperation(kUser, kSource, true, *rev, r).ok());
    ASSERT_TRUE(m_->setEnabledForOperation(kUser, kSource, true, *rev).ok());
    // The visible run counts as an attempt; let the retry window pass.
    Advance(16min);
  }
  void Trigger() {
    m_->trigger(Context::Background(), kUser,
                [] { return Result<std::optional<pkulawSource>>(kSource); });
  }
  std::string MarkerFolder() const { return dir_.path().string() + "/support/.pkulaw-claim-runs"; }
  // Built from the current test clock, so it names the marker of the simulated day and changes
  // once Advance passes midnight.
  std::string MarkerPath(const std::string& fp) const {
    return MarkerFolder() + "/" + pkulawRunKey(pkulawUserKey(kUser), fp) + "-" +
           localDate(now_.load()) + ".claim";
  }

  vusk::testing::TempDir dir_;
  std::string state_;
  std::shared_ptr<ScriptedConsole> console_;
  std::unique_ptr<pkulawDailyClaimManager> m_;
  std::atomic<std::chrono::system_clock::time_point> now_;
};

TEST_F(ClaimManagerTest, StoredStatesAreUpgradedOrQuarantined) {
  fs::create_directories(dir_.path() / "support");
  const std::string key = pkulawUserKey(kUser);
  std::string many = R"({"version":3,"users":{)";
  // 1001 users is one more than the manager accepts, while the text stays far below the size
  // limit, so the user count alone causes the rejection.
  for (int i = 0; i < 1001; ++i)
    many += (i ? "," : "") + std::string("\"u") + std::to_string(i) + R"(":{"enabled":false})";
  many += "}}";
  struct Case {
    const char* name;
    std::string text;
    bool quarantined;
  };
  const Case cases[] = {
      {"not JSON", "{oops", true},
      {"1001 users", many, true},
      {"unknown version", R"({"version":9,"users":{}})", true},
      {"a field of the wrong type", R"({"version":3,"users":{"x":{"enabled":"yes"}}})", true},
      {"version 2",
       R"({"version":2,"users":{")" + key + R"(":{"enabled":true,"accountFingerprint":")" + kA +
           R"("}}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears quarantined copies of the previous case as well, so that the count below belongs to
    // this case only.
    for (const auto& e : fs::directory_iterator(dir_.path() / "support")) fs::remove(e.path());
    std::ofstream(state_) << c.text;
    // A plain status read is enough to quarantine a bad file, although it saves nothing.
    const PkulawDailyClaimStatus s = Status();
    int corrupt = 0;
    for (const auto& e : fs::directory_iterator(dir_.path() / "support")) {
      const std::string name = e.path().filename().string();
      if (name.rfind("pkulaw-daily-claim.json.corrupt-", 0) == 0) {
        ++corrupt;
        // The stamp comes from the real clock and not from the test's, so only its length can be
        // checked.
        EXPECT_EQ(name.size(),
                  std::string("pkulaw-daily-claim.json.corrupt-20261220T120000.123456789Z").size());
        EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
      }
    }
    EXPECT_EQ(corrupt, c.quarantined ? 1 : 0);
    // A quarantined file leaves no record, hence no authorisation. The version 2 record keeps its
    // switch and fingerprint and is ready at once.
    EXPECT_EQ(s.State, c.quarantined ? "authorization_required" : "ready");
  }

  // Version 1 records lose their authorisation on the next save and keep their history.
  std::ofstream(state_) << R"({"version":1,"users":{")" + key +
                               R"(":{"enabled":true,"accountFingerprint":")" + kA +
                               R"(","lastClaimDate":"2026-12-01","lastError":"x"}}})";
  // An operation that saves is needed here: a status read would upgrade the record in memory and
  // leave the file at version 1.
  ASSERT_TRUE(m_->beginConsoleOperation(kUser).ok());
  auto saved = json::Parse(ReadFile(state_));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ((*saved)["version"], 3);
  const json::Value rec = (*saved)["users"][key];
  EXPECT_EQ(rec["enabled"], false);
  EXPECT_EQ(rec["accountFingerprint"], "");
  EXPECT_EQ(rec["lastResult"], "领取方式已升级，请重新授权北大法宝控制台账号");
  EXPECT_EQ(rec["lastClaimDate"], "2026-12-01");
  // The cleared error is left out of the file altogether, not written as an empty string.
  EXPECT_FALSE(rec.contains("lastError"));
  EXPECT_EQ(ReadFile(state_).back(), '\n');
  EXPECT_NE(ReadFile(state_).find("\n  \"users\""), std::string::npos);
  EXPECT_EQ(fs::status(state_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A link at the state file's name is never followed.
  fs::remove(state_);
  // The target does not exist, yet the link itself does, so this is not taken for a first run. The
  // open fails, and the result is an error instead of a fresh state.
  fs::create_symlink(dir_.path() / "elsewhere", state_);
  auto linked = m_->status(kUser, kSource);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Text().rfind("读取北大法宝每日领取状态失败: ", 0), 0u)
      << linked.error().Text();
}

TEST_F(ClaimManagerTest, TheSwitchAuthorisesTheAccountSeenInTheConsole) {
  EXPECT_EQ(m_->status(kUser, std::nullopt)->State, "not_configured");
  // Revision 0 skips the staleness check, so the refusal comes from having no fingerprint at all,
  // neither pending nor authorised.
  auto refused = m_->setEnabledForOperation(kUser, kSource, true, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "请先打开北大法宝内置控制台并完成登录");

  pkulawConsoleResult seen;
  seen.AccountFingerprint = kA;
  seen.Message = "已连接北大法宝账号，可关闭控制台返回 Halvane";
  auto rev = m_->beginConsoleOperation(kUser);
  ASSERT_TRUE(rev.ok());
  auto s = m_->observeConsoleResultForOperation(kUser, kSource, true, *rev, seen);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->State, "authorization_required");
  EXPECT_TRUE(s->NeedsAuthorize);
  // The run was interactive and its account is still pending, so this prompt replaces the
  // console's own message.
  EXPECT_EQ(s->LastError, "已连接北大法宝账号，请重新开启开关以授权自动领取");

  // An older operation's switch loses against the newer one.
  auto newer = m_->beginConsoleOperation(kUser);
  ASSERT_TRUE(newer.ok());
  // The stale call succeeds but changes nothing; the answer is the state as it stood.
  EXPECT_EQ(m_->setEnabledForOperation(kUser, kSource, true, *rev)->State,
            "authorization_required");
  s = m_->setEnabledForOperation(kUser, kSource, true, *newer);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->State, "ready");
  EXPECT_EQ(s->LastResult, "已授权在每日首次登录后自动领取");

  // Reconnecting the authorised account in the console leaves its message as the last error.
  s = m_->observeConsoleResultForOperation(kUser, kSource, true, 0, seen);
  // The fingerprint matches, so nothing becomes pending, but the result is not marked Success and
  // its message is therefore stored as an error.
  EXPECT_EQ(s->State, "error");
  EXPECT_EQ(s->LastError, "已连接北大法宝账号，可关闭控制台返回 Halvane");

  // Another account in the console switches the claim off until it is authorised.
  pkulawConsoleResult other = seen;
  other.AccountFingerprint = kB;
  s = m_->observeConsoleResultForOperation(kUser, kSource, true, 0, other);
  // The record now holds kA as authorised and kB as pending, and two different fingerprints cancel
  // the authorisation.
  EXPECT_EQ(s->State, "authorization_required");
  EXPECT_FALSE(s->Enabled);

  s = m_->setEnabledForOperation(kUser, std::nullopt, false, 0);
  ASSERT_TRUE(s.ok());
  // The switch is still turned off in the record; without a source the status just shows nothing
  // of it.
  EXPECT_EQ(s->State, "not_configured");

  // The largest revision wraps to 1, never 0.
  const std::string key = pkulawUserKey(kUser);
  // Written straight to the file, which the manager reads again on each operation.
  std::ofstream(state_) << R"({"version":3,"users":{")" + key +
                               R"(":{"enabled":false,"accountFingerprint":"",)"
                               R"("operationRevision":18446744073709551615}}})";
  EXPECT_EQ(*m_->beginConsoleOperation(kUser), 1u);
}

TEST_F(ClaimManagerTest, OneBackgroundClaimPerAccountAndDay) {
  Authorise(kA);
  console_->answer = {.Success = true,
                      .Attempted = true,
                      .AccountFingerprint = kA,
                      .Message = "北大法宝每日积分领取成功"};
  {
    std::lock_guard lock(console_->mu);
    // Set before the trigger, so the first run cannot finish before the second trigger is made.
    console_->hold = true;
  }
  Trigger();
  // Returns early, because the first call has already entered the run key under the mutex.
  Trigger();
  // Reading the status while the console is held also shows that no manager lock is kept during a
  // run.
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Status().State == "running"; }));
  {
    std::lock_guard lock(console_->mu);
    console_->hold = false;
  }
  // Must follow the change of `hold`, and come before the wait below, which would otherwise join a
  // thread that never wakes.
  console_->cv.notify_all();
  m_->waitForBackgroundClaims();
  EXPECT_EQ(console_->runs, 1);
  EXPECT_FALSE(console_->last_visible);
  EXPECT_EQ(console_->last_expected, kA);
  EXPECT_EQ(console_->last_user_key, pkulawUserKey(kUser));
  PkulawDailyClaimStatus s = Status();
  EXPECT_EQ(s.State, "claimed");
  EXPECT_EQ(s.LastClaimDate, localDate(now_.load()));
  EXPECT_EQ(s.LastResult, "北大法宝每日积分领取成功");
  // The click is on record for the day: the marker stays, as "requesting".
  EXPECT_NE(ReadFile(MarkerPath(kA)).find("\"requesting\""), std::string::npos);
  // An hour is past the 15-minute retry window and still the same date, so it is the recorded
  // claim date that prevents another run.
  Advance(1h);
  Trigger();
  m_->waitForBackgroundClaims();
  EXPECT_EQ(console_->runs, 1);
}

TEST_F(ClaimManagerTest, FailuresWaitForTheRetryWindowOrAReconnect) {
  Authorise(kA);
  // Neither Success nor Attempted is set, so claimOnce treats the day as still open.
  console_->answer = {.AccountFingerprint = kA, .Message = "北大法宝内置控制台启动失败"};
  Trigger();
  m_->waitForBackgroundClaims();
  EXPECT_EQ(console_->runs, 1);
  EXPECT_EQ(Status().State, "error");
  // Nothing was clicked: the marker is gone, so a later attempt may claim today.
  EXPECT_FALSE(fs::exists(MarkerPath(kA)));
  // 10 minutes after the failed attempt is inside the window of 15; the further 6 below make 16
  // and let the next run through.
  Advance(10min);
  Trigger();
  m_->waitForBackgroundClaims();
  EXPECT_EQ(console_->runs, 1);
  Advance(6min);
  console_->answer = {.NeedLogin = true, .Message = "北大法宝控制台登录已失效，请重新登录"};
  Trigger();
  m_->waitForBackgroundClaims();
  EXPECT_EQ(console_->runs, 2);
  EXPECT_EQ(Status().State, "needs_reconnect");
  // The window is long past by now, so only the reconnect flag can be holding the claim back.
  Advance(1h);
  Trigger();
  m_->waitForBackgroundClaims();
  EXPECT_EQ(console_->runs, 2);

  // A reconnect in the console with the same account clears it; a hidden run that finds another
  // account switches the claim off and keeps that account pending.
  Authorise(kA);
  // Attempted is not set, so this run gives its marker back too.
  console_->answer = {.AccountChanged = true,
                      .AccountFingerprint = kB,
                      .Message = "检测到不同的北大法宝账号，需要重新授权"};
  Trigger();
  m_->waitForBackgroundClaims();
  EXPECT_EQ(console_->runs, 3);
  PkulawDailyClaimStatus s = Status();
  EXPECT_EQ(s.State, "authorization_required");
  // For a changed account the manager stores its own text and not the console's message, which
  // differs slightly.
  EXPECT_EQ(s.LastError, "检测到不同的北大法宝账号，请重新授权自动领取");
  auto saved = json::Parse(ReadFile(state_));
  // With kB pending, turning the switch on would authorise kB.
  EXPECT_EQ((*saved)["users"][pkulawUserKey(kUser)]["pendingFingerprint"], kB);
}

TEST_F(ClaimManagerTest, SwitchingOffDuringAClaimDropsItsOutcome) {
  Authorise(kA);
  console_->answer = {.Success = true, .AccountFingerprint = kA, .Message = "x"};
  // Runs on the claim's own thread between the request and the recording of its outcome, which is
  // the gap claimOnce checks for.
  console_->during = [&] {
    ASSERT_TRUE(m_->setEnabledForOperation(kUser, kSource, false, 0).ok());
  };
  Trigger();
  m_->waitForBackgroundClaims();
  EXPECT_EQ(console_->runs, 1);
  PkulawDailyClaimStatus s = Status();
  EXPECT_EQ(s.State, "disabled");
  // The console reported success, but the record was no longer enabled when the outcome arrived,
  // so no claim date was written.
  EXPECT_TRUE(s.LastClaimDate.empty());
}

TEST_F(ClaimManagerTest, MarkersOfAbandonedPreparationsAndOldDays) {
  Authorise(kA);
  // No claim has run yet, so the marker folder has to be made by hand before a marker can be
  // planted.
  fs::create_directories(MarkerFolder());
  console_->answer = {
      .Success = true, .AlreadyClaimed = true, .AccountFingerprint = kA, .Message = "x"};
  struct Case {
    std::chrono::seconds age;
    int runs_after;
  };
  // A preparation 30 s old may still be under way elsewhere; one 3 min old was abandoned.
  const Case cases[] = {{30s, 0}, {180s, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    // Opening the stream truncates, so the second case replaces the marker that the first one left
    // in place.
    std::ofstream(MarkerPath(kA)) << json::Value{{"phase", "prepared"},
                                                 {"createdAt",
                                                  pkulawLocalTime(now_.load() - c.age)}}
                                         .dump()
                                  << "\n";
    Trigger();
    m_->waitForBackgroundClaims();
    EXPECT_EQ(console_->runs, c.runs_after);
  }
  EXPECT_EQ(Status().LastResult, "北大法宝今日积分已领取");

  // Writing today's marker removes those more than a week old and keeps the recent ones.
  const std::string run_key = pkulawRunKey(pkulawUserKey(kUser), kA);
  // Dated 2026-12-12 and, below, 2026-12-14, counted from the 20th.
  const std::string old_marker =
      MarkerFolder() + "/" + run_key + "-" + localDate(now_.load() - 8 * 24h) + ".claim";
  const std::string recent_marker =
      MarkerFolder() + "/" + run_key + "-" + localDate(now_.load() - 6 * 24h) + ".claim";
  std::ofstream(old_marker) << "{}\n";
  std::ofstream(recent_marker) << "{}\n";
  // On the 21st the cutoff is 2026-12-14: the marker of the 12th is older and goes, while that of
  // the 14th is exactly on the limit and stays. The new date also allows a new claim, which is
  // what triggers the pruning.
  Advance(24h);
  Trigger();
  m_->waitForBackgroundClaims();
  EXPECT_EQ(console_->runs, 2);
  EXPECT_FALSE(fs::exists(old_marker));
  EXPECT_TRUE(fs::exists(recent_marker));
  // The run succeeded, so the marker of the 21st is kept.
  EXPECT_TRUE(fs::exists(MarkerPath(kA)));
}

TEST(PkulawKeysTest, KeysAndTimes) {
  // SHA-256 of "halvane-user\0" "42", first 16 bytes.
  EXPECT_EQ(pkulawUserKey(42),
            "95fa9a4f6e5624946e434e2121bb8ab1");  // printf 'halvane-user\0%s' 42 | sha256sum
  EXPECT_NE(pkulawUserKey(42), pkulawUserKey(43));
  // The marker name check relies on exactly this length.
  EXPECT_EQ(pkulawRunKey(pkulawUserKey(42), kA).size(), 32u);
  const auto t = std::chrono::system_clock::now();
  EXPECT_TRUE(ParseRFC3339(pkulawLocalTime(t)).ok());
  // A fraction would show as a dot; the current time nearly always has one, so this tests that it
  // is dropped.
  EXPECT_EQ(pkulawLocalTime(t).find('.'), std::string::npos);
  EXPECT_FALSE(recentPkulawAttempt("", t, 15min));
  EXPECT_FALSE(recentPkulawAttempt("not a time", t, 15min));
  EXPECT_TRUE(recentPkulawAttempt(pkulawLocalTime(t - 10min), t, 15min));
  EXPECT_FALSE(recentPkulawAttempt(pkulawLocalTime(t - 16min), t, 15min));
  // A time ahead of the clock does not count as recent.
  EXPECT_FALSE(recentPkulawAttempt(pkulawLocalTime(t + 1min), t, 15min));
  // A window of zero turns the check off, even for an attempt a minute ago.
  EXPECT_FALSE(recentPkulawAttempt(pkulawLocalTime(t - 1min), t, 0min));
}

}  // namespace
}  // namespace vusk::desktop
