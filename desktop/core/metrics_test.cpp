/*
 * Tests the metrics path from bucket names to the upload. The plain tests check the naming
 * functions and the aggregator in memory, without a server. The MetricsUpload fixture adds a
 * configuration with both switches on and a test server, whose handlers look at or change the
 * pending file while a flush is in progress. Its tests mostly seed that file with WriteCounters,
 * call FlushMetrics and compare the outcome, the request and the files left behind.
 */
#include "desktop/core/metrics_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <re2/re2.h>

#include "desktop/core/shell_test_support.h"
#include "desktop/core/telemetry_app.h"
#include "internal/base/json.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using vusk::testing::HttpResponse;

// The cases separate blank input ("default") from input with nothing usable ("other"), and cover
// the cut from 200 to 96 characters. In the last one the two bytes of the accented letter become
// one "_", which is then stripped from the front.
TEST(DesktopMetricsBuckets, NamesAreSqueezedIntoAFixedAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "default"},
      {"   ", "default"},
      {"!!--??", "other"},
      {"Custom_MyProv_Qwen 2.5/Max Turbo", "custom_myprov_qwen_2_5_max_turbo"},
      {"custom_中文", "custom"},
      {"v0.11.30", "v0_11_30"},
      {std::string(200, 'a'), std::string(96, 'a')},
      {"Éa", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MetricBucket(in), want) << in;
  EXPECT_EQ(KnownBucket(" YOLO ", {"ask", "auto", "yolo"}), "yolo");
  EXPECT_EQ(KnownBucket("maybe", {"ask", "auto", "yolo"}), "other");
  EXPECT_EQ(KnownBucketDefault("  ", "ask", {"ask", "auto", "yolo"}), "ask");
  // Covers both ends of each range, so a boundary moved by one shows up.
  const std::pair<int, const char*> counts[] = {{0, "n_0"}, {1, "n_1"}, {2, "n_2_3"}, {3, "n_2_3"},
                                                {4, "n_4_5"}, {5, "n_4_5"}, {6, "n_6_plus"}, {40, "n_6_plus"}};
  for (const auto& [n, want] : counts) EXPECT_EQ(CountBucket(n), want) << n;
}

TEST(DesktopMetricsBuckets, ErrorClasses) {
  // Status 404 has no bucket of its own and is classed by the word "timeout". "HTTP 403" ends as
  // "other" because the status pattern does not match that form and none of the searched words
  // occur.
  const std::pair<const char*, const char*> provider[] = {
      {"provider: status 400 bad", "http_400"},
      {"request failed: status 403 forbidden", "http_401"},
      {"status 401", "http_401"},
      {"status 429 slow down", "http_429"},
      {"status 503", "http_5xx"},
      {"status 404 and then a timeout", "timeout"},
      {"connection reset by peer", "stream_interrupted"},
      {"unexpected EOF", "stream_interrupted"},
      {"context deadline exceeded", "timeout"},
      {"HTTP 403", "other"},
  };
  for (const auto& [text, want] : provider) EXPECT_EQ(ErrorClass(text), want) << text;
  // The first text contains both "permission" and "hook", which pins the order of the checks.
  const std::pair<const char*, const char*> tool[] = {
      {"Permission denied by hook", "permission"},
      {"blocked in plan mode", "planmode"},
      {"pre-tool hook refused", "hook"},
      {"command timeout", "timeout"},
      {"exit status 2", "exec"},
  };
  for (const auto& [text, want] : tool) EXPECT_EQ(ToolErrorClass(text), want) << text;
  // Exactly 95 per cent belongs to the upper bucket; 0 and 0 must give an empty string instead of
  // dividing by zero.
  EXPECT_EQ(CacheHitBucket(95, 5), "95_99");
  EXPECT_EQ(CacheHitBucket(0, 0), "");
  EXPECT_EQ(CacheHitBucket(49, 51), "0_50");
  EXPECT_EQ(CacheHitBucket(1, 0), "99_100");
}

TEST(DesktopMetricsAggregator, CountsEventsWithoutTheirText) {
  MetricsAggregator m("/nonexistent/metrics-pending.json");
  event::Event tool{.Kind = event::Kind::ToolResult};
  // The upper-case word tests the case folding, and the path must not show up in any bucket.
  tool.Tool.Err = "PERMISSION denied: /home/alice/secret.txt";
  m.Observe(tool);
  event::Event usage{.Kind = event::Kind::Usage};
  usage.Usage = provider::Usage{};
  usage.Usage->FinishReason = "stop";
  usage.Usage->CacheHitTokens = 95;
  usage.Usage->CacheMissTokens = 5;
  m.Observe(usage);
  event::Event no_cache{.Kind = event::Kind::Usage};
  no_cache.Usage = provider::Usage{};
  // This usage has neither a finish reason nor cache tokens, so it must add nothing.
  m.Observe(no_cache);
  m.Observe({.Kind = event::Kind::Notice, .Text = "empty final answer blocked (retrying)"});
  event::Event done{.Kind = event::Kind::TurnDone};
  done.Err = Error::New("provider: status 403 forbidden");
  m.Observe(done);
  m.Observe({.Kind = event::Kind::CompactionDone});
  // A kind that Observe does not handle; it must leave the counts unchanged.
  m.Observe({.Kind = event::Kind::Text, .Text = "hello"});
  const Counters want = {{"tool_error", {{"permission", 1}}},   {"finish_reason", {{"stop", 1}}},
                         {"cache_hit", {{"95_99", 1}}},         {"empty_final", {{"total", 1}}},
                         {"turns", {{"total", 1}}},             {"provider_error", {{"http_401", 1}}},
                         {"compaction", {{"total", 1}}}};
  // Compares the whole map, so an extra signal or bucket fails the test as surely as a missing
  // one.
  EXPECT_EQ(m.Snapshot(), want);
}

// Fixture for the tests that need files and a server: the base class supplies settings_ and
// server_, and Pending() gives the path that both the aggregator and FlushMetrics work on.
class MetricsUpload : public ShellServiceTest {
 protected:
  // The lawyer turned reports and statistics on: a fresh home sends nothing.
  void SetUp() override {
    // The base set-up goes first, since the configuration is written into the environment it
    // prepares.
    ShellServiceTest::SetUp();
    WriteUserConfig("[desktop]\ntelemetry = true\nmetrics = true\n");
  }
  std::string Pending() const { return MetricsPendingPath(settings_); }

};

TEST_F(MetricsUpload, PersistMergesIntoThePrivatePendingFile) {
  MetricsAggregator m(Pending());
  m.Inc("turns", "total");
  m.Persist();
  m.Inc("turns", "total");
  m.Inc("cache_hit", "0_50");
  m.Persist();
  m.Persist();  // nothing new: the file stays as it is
  // The second Persist adds to the stored total (1 + 1 = 2) instead of replacing it. The exact
  // text also pins the compact form and the sorted keys.
  EXPECT_EQ(vusk::testing::ReadFile(Pending()), R"({"cache_hit":{"0_50":1},"turns":{"total":2}})");
  struct stat st {};
  ASSERT_EQ(::stat(Pending().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ofstream(Pending()) << "not json";
  // Text that does not parse reads as no counts, not as an error.
  EXPECT_TRUE(ReadCounters(Pending()).empty());
}

TEST_F(MetricsUpload, SendsCountsThroughTheSendingFile) {
  // One positive and one zero count, so the request shows which of them is sent.
  WriteCounters(Pending(), {{"turns", {{"total", 3}}}, {"cache_hit", {{"0_50", 0}}}}).value();
  server_.On("POST", "/v1/metrics", [&](const vusk::testing::CapturedRequest&) {
    // The handler runs while FlushMetrics waits for the response, the moment when the counts must
    // exist under the ".sending" name alone.
    EXPECT_TRUE(fs::exists(Pending() + ".sending"));
    EXPECT_FALSE(fs::exists(Pending()));
    return HttpResponse::Json("{}");
  });
  EXPECT_EQ(FlushMetrics(settings_, Context::Background()), MetricsFlushOutcome::kSent);
  ASSERT_EQ(server_.RequestCount(), 1u);
  const auto req = server_.Requests()[0];
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  auto body = json::Parse(req.body).value();
  EXPECT_EQ(body["version"], "v0.11.30");
  EXPECT_EQ(body["os"], "linux");
  // No identifier was stored beforehand, so the flush itself has to make one.
  EXPECT_EQ(body["installId"].get<std::string>().size(), 32u);
  ASSERT_EQ(body["counters"].size(), 1u) << "zero counts are not sent";
  EXPECT_EQ(body["counters"][0]["signal"], "turns");
  EXPECT_EQ(body["counters"][0]["count"], 3);
  // After a successful upload neither name may remain, or the same counts would be sent again.
  EXPECT_FALSE(fs::exists(Pending()));
  EXPECT_FALSE(fs::exists(Pending() + ".sending"));
}

TEST_F(MetricsUpload, FailedUploadMergesCountsBackWithThoseWrittenMeanwhile) {
  WriteCounters(Pending(), {{"turns", {{"total", 3}}}}).value();
  MetricsAggregator m(Pending());
  server_.On("POST", "/v1/metrics", [&](const vusk::testing::CapturedRequest&) {
    // Persist takes the pending-file lock inside the handler, so this also relies on FlushMetrics
    // not holding that lock during the request.
    m.Inc("turns", "total");  // a turn that ends while the upload runs
    m.Persist();
    return HttpResponse::Json("{}", 500);
  });
  EXPECT_EQ(FlushMetrics(settings_, Context::Background()), MetricsFlushOutcome::kMergedBack);
  // 3 counts from the failed upload plus 1 written meanwhile; overwriting in either direction
  // would leave 3 or 1.
  EXPECT_EQ(ReadCounters(Pending()), (Counters{{"turns", {{"total", 4}}}}));
  EXPECT_FALSE(fs::exists(Pending() + ".sending"));
}

TEST_F(MetricsUpload, SwitchesAndEmptyFiles) {
  // A file holding just a zero count is used up without a request: the first flush reports kEmpty
  // and removes it, so the second finds nothing to rename.
  WriteCounters(Pending(), {{"turns", {{"total", 0}}}}).value();
  EXPECT_EQ(FlushMetrics(settings_, Context::Background()), MetricsFlushOutcome::kEmpty);
  EXPECT_FALSE(fs::exists(Pending() + ".sending"));
  EXPECT_EQ(FlushMetrics(settings_, Context::Background()), MetricsFlushOutcome::kNothingPending);

  WriteUserConfig("[desktop]\nmetrics = false\n");
  WriteCounters(Pending(), {{"turns", {{"total", 1}}}}).value();
  const std::string before = vusk::testing::ReadFile(Pending());
  EXPECT_EQ(FlushMetrics(settings_, Context::Background()), MetricsFlushOutcome::kSkipped);
  // A skipped flush must leave the file byte for byte as it was, which shows that the switch is
  // checked before the rename.
  EXPECT_EQ(vusk::testing::ReadFile(Pending()), before);
  ShellSettings dev = settings_;
  dev.version = "dev";
  WriteUserConfig("");
  // The pending file still holds a count here, so kSkipped instead of kNothingPending shows that
  // the flush stopped before the rename.
  EXPECT_EQ(FlushMetrics(dev, Context::Background()), MetricsFlushOutcome::kSkipped);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(MetricsUpload, InstallIDIsKeptOrReplaced) {
  const std::string path = InstallIDPath(settings_);
  const std::string id(32, 'a');
  // The trailing newline and spaces must be trimmed before the pattern is applied, otherwise the
  // stored identifier would be replaced.
  std::ofstream(path) << id << "\n  ";
  EXPECT_EQ(InstallID(settings_).value(), id);
  // Upper-case digits do not match the pattern, so a new identifier is expected.
  std::ofstream(path) << std::string(32, 'A') << "\n";
  auto fresh = InstallID(settings_);
  ASSERT_TRUE(fresh.ok());
  // Compared with the lower-case form to rule out that the stored value was merely lower-cased.
  EXPECT_NE(*fresh, std::string(32, 'a'));
  EXPECT_TRUE(RE2::FullMatch(*fresh, "[0-9a-f]{32}"));
  EXPECT_EQ(vusk::testing::ReadFile(path), *fresh + "\n");
  // A second call returns the value just stored, so the replacement happens once.
  EXPECT_EQ(InstallID(settings_).value(), *fresh);
}

// The two switches act independently: with telemetry off the ping is refused, while the metrics
// upload still goes out.
TEST_F(MetricsUpload, TelemetryOffStopsThePingButNotTheMetrics) {
  server_.On("POST", "/v1/ping", HttpResponse::Json("{}"));
  server_.On("POST", "/v1/metrics", HttpResponse::Json("{}"));
  EXPECT_TRUE(SendStartupPing(settings_, Context::Background()));
  ASSERT_EQ(server_.RequestCount(), 1u);
  auto ping = json::Parse(server_.Requests()[0].body).value();
  // Ping and metrics share the stored identifier, so InstallID must return the one already sent.
  EXPECT_EQ(ping["installId"], InstallID(settings_).value());
  EXPECT_EQ(ping["os"], "linux");
  EXPECT_TRUE(ping.contains("arch"));

  // Drops the first ping, so the later count of 1 covers the metrics request alone.
  server_.ClearRequests();
  WriteUserConfig("[desktop]\ntelemetry = false\nmetrics = true\n");
  EXPECT_FALSE(SendStartupPing(settings_, Context::Background()));
  WriteCounters(Pending(), {{"turns", {{"total", 1}}}}).value();
  EXPECT_EQ(FlushMetrics(settings_, Context::Background()), MetricsFlushOutcome::kSent);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].path, "/v1/metrics");
}

}  // namespace
}  // namespace vusk::desktop
