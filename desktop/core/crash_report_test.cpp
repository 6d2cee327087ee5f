#include "desktop/core/crash_report.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

using vusk::testing::EnvOverride;

ShellSettings Settings() { return {.version = "v0.11.30", .channel = "qa"}; }

json::Value Encoded(const CrashReport& r) {
  auto text = EncodeCrashReport(r);
  EXPECT_TRUE(text.ok());
  return json::Parse(*text).value();
}

TEST(DesktopCrashReport, KindsAndLegacyReports) {
  auto legacy = CrashReportFromDetail(Settings(), " crash ", "x");
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->kind, "crash");
  EXPECT_EQ(legacy->schemaVersion, 1);
  EXPECT_EQ(legacy->source, "legacy");
  EXPECT_EQ(legacy->label, "crash");
  EXPECT_EQ(legacy->message, "x");
  EXPECT_EQ(legacy->channel, "qa");

  auto capital = CrashReportFromDetail(Settings(), "Crash", "x");
  ASSERT_FALSE(capital.ok());
  EXPECT_EQ(capital.error().Text(), "unknown report kind \"Crash\"");
  auto blank = CrashReportFromDetail(Settings(), "crash", "  \n ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Text(), "empty report");

  EnvOverride home("HOME", "/home/bob");
  const std::string v3 = R"({"schemaVersion":3,"message":"at /home/alice/a.txt"})";
  auto third = CrashReportFromDetail(Settings(), "exception", v3);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->schemaVersion, 1);
  EXPECT_EQ(third->message, R"({"schemaVersion":3,"message":"at /home/_/[redacted-path]"})");
}

TEST(DesktopCrashReport, StructuredPayloadsAreSanitisedFieldByField) {
  std::string crumbs;
  for (int i = 0; i < 45; ++i)
    crumbs += std::string(i ? "," : "") + "{\"t\":" + std::to_string(i + 1) + ",\"cat\":\"c\",\"msg\":\"m\"}";
  const std::string detail = R"j({"schemaVersion":2,"kind":"nonsense","label":"Boom","errorMessage":"token=abc123",)j"
                             R"j("stack":"at /runtime/x.js:1\nat f (/opt/app/src/a.tsx:9)","source":"","channel":"",)j"
                             R"j("breadcrumbs":[)j" + crumbs + "]}";
  auto r = CrashReportFromDetail(Settings(), "exception", detail);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->kind, "exception") << "an unknown payload kind keeps the argument's";
  EXPECT_EQ(r->schemaVersion, 2);
  EXPECT_EQ(r->source, "frontend");
  EXPECT_EQ(r->message, "[Boom]\n\ntoken=[redacted]");
  EXPECT_EQ(r->topFrame, "at f (/opt/app/src/a.tsx:9)") << "skips the run time's frame";
  ASSERT_EQ(r->breadcrumbs.size(), 30u);
  EXPECT_EQ(r->breadcrumbs.front().t, 16);
  json::Value v = Encoded(*r);
  EXPECT_FALSE(v.contains("channel")) << "an empty payload channel leaves the key out";
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  const std::vector<std::string> want = {"kind", "version", "os", "arch", "message", "device", "schemaVersion",
                                         "source", "label", "errorMessage", "stack", "topFrame", "breadcrumbs"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(v["device"].contains("cores"));

  auto blank_crumbs = CrashReportFromDetail(
      Settings(), "feedback", R"({"schemaVersion":2,"kind":"bot","message":"m","breadcrumbs":[{"cat":" ","msg":""}]})");
  ASSERT_TRUE(blank_crumbs.ok());
  EXPECT_EQ(blank_crumbs->kind, "bot");
  EXPECT_FALSE(Encoded(*blank_crumbs).contains("breadcrumbs"));
}

TEST(DesktopCrashReport, PerformanceReportsCarryTheNativeContextWithinTheLimit) {
  auto r = CrashReportFromDetail(Settings(), "performance", "slow");
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->message.find("slow\n\n--- native runtime context ---\n"), std::string::npos);
  EXPECT_NE(r->message.find("gc cycles: 0"), std::string::npos);
  std::string spaced;  // words, so that no rule takes them for a token
  for (size_t i = 0; i < kCrashMessageLimit / 2 + 10; ++i) spaced += "x ";
  auto full = CrashReportFromDetail(Settings(), "performance", spaced);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->message.size(), kCrashMessageLimit);
  EXPECT_EQ(full->message.find("native"), std::string::npos);
}

TEST(DesktopCrashReport, TopFrameNeedsASourcePosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"  \n/runtime/a.cpp:1\nworker at job.cpp:42\nmain.cpp:1", "worker at job.cpp:42"},
      {"no positions here\nat anonymous", ""},
      {"crash_pending.cpp:10 guard\napp.js:3", "app.js:3"},
  };
  for (const auto& [stack, want] : cases) EXPECT_EQ(TopFrameFromStack(stack), want) << stack;
}

TEST(DesktopCrashReport, RecordsRoundTripThroughTheirJSON) {
  CrashReport r = BaseCrashReport(Settings());
  r.kind = "crash";
  r.message = "m";
  r.breadcrumbs = {{.t = 7, .cat = "nav", .msg = ""}};
  auto text = EncodeCrashReport(r);
  ASSERT_TRUE(text.ok());
  auto back = DecodeCrashReport(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(EncodeCrashReport(*back).value(), *text);
  EXPECT_FALSE(DecodeCrashReport(R"({"kind":5})").ok());
  EXPECT_FALSE(DecodeCrashReport("[]").ok());
}

}  // namespace
}  // namespace vusk::desktop
