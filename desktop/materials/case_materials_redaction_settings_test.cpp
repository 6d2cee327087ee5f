// The redaction switch through a real App: the settings file as the bound methods leave it, its
// revision, the timeline entry of each change, and the damaged files that must not read as off.
#include <unistd.h>

#include <future>

#include "desktop/materials/case_materials_app_fixture.h"

namespace vusk::desktop::materialstest {
namespace {

// Get and Set go through the App's bound methods, while SettingsPath lets a test plant or read the
// stored file directly, behind the App's back.
class CaseRedactionSettingsTest : public CaseMaterialsAppTest {
 protected:
  std::string SettingsPath() const { return root_ + "/案件材料/.redaction-settings.json"; }
  Result<json::Value> Get() { return AppCall("GetCaseRedactionSettings", json::Value::array({root_})); }
  Result<json::Value> Set(bool on) { return AppCall("SetCaseRedactionEnabled", json::Value::array({root_, on})); }
  // Counts the timeline records of kind "redaction". A failed call is reported as a test failure
  // and counts as 0, so a test that expects 0 entries cannot pass on a broken timeline.
  int RedactionEntries() {
    auto timeline = AppCall("GetCaseActivityTimeline", json::Value::array({root_}));
    EXPECT_TRUE(timeline.ok()) << timeline.error().Text();
    int n = 0;
    if (timeline.ok()) {
      for (const json::Value& r : (*timeline)["records"]) n += r["kind"] == "redaction" ? 1 : 0;
    }
    return n;
  }
};

TEST_F(CaseRedactionSettingsTest, SwitchWritesRevisionsAndOneTimelineEntryPerChange) {
  // Without the folder, the test can show that reading the switch creates nothing and that the
  // first change makes the folder itself.
  Shell("rm -rf '" + root_ + "/案件材料'");
  auto fresh = Get();
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  EXPECT_EQ(*fresh, json::Value::parse(R"({"enabled":false,"policy":"external_client","revision":0})"));
  EXPECT_NE(::access((root_ + "/案件材料").c_str(), F_OK), 0);

  auto on = Set(true);
  ASSERT_TRUE(on.ok()) << on.error().Text();
  EXPECT_EQ(*on, json::Value::parse(R"({"enabled":true,"policy":"external_client","revision":1})"));
  // Compared byte for byte: key order, two-space indent and the final newline are all part of what
  // is expected.
  EXPECT_EQ(Read(SettingsPath()), "{\n  \"enabled\": true,\n  \"policy\": \"external_client\",\n  \"revision\": 1\n}\n");
  EXPECT_EQ(Mode(SettingsPath()), "600");
  EXPECT_EQ(Mode(root_ + "/案件材料"), "700");
  EXPECT_EQ(RedactionEntries(), 1);

  // The value already in force: same revision, no new entry.
  auto again = Set(true);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)["revision"], 1);
  EXPECT_EQ(RedactionEntries(), 1);

  // Revision 2, not 3: the repeated Set(true) above used none up.
  auto off = Set(false);
  ASSERT_TRUE(off.ok()) << off.error().Text();
  EXPECT_EQ(*off, json::Value::parse(R"({"enabled":false,"policy":"external_client","revision":2})"));
  EXPECT_EQ(RedactionEntries(), 2);
  EXPECT_EQ(*Get(), *off);
}

TEST_F(CaseRedactionSettingsTest, StoredFilesReadOntoDefaultsOrFailLoudly) {
  // An empty error means the file must read as want; otherwise error is the start of the expected
  // message, since the text after "读取脱敏设置: " is not pinned.
  struct Case {
    std::string name, file, want, error;
  };
  // A missing key takes its default, but a policy that is present must be the known one, so even
  // an empty string is refused. The last file is valid JSON padded with 70000 spaces, so only its
  // size can fail it.
  const std::vector<Case> cases = {
      {"only enabled", R"({"enabled": true})", R"({"enabled":true,"policy":"external_client","revision":0})", ""},
      {"empty policy", R"({"enabled": true, "policy": ""})", "", "脱敏设置文件损坏"},
      {"other policy", R"({"enabled": false, "policy": "internal"})", "", "脱敏设置文件损坏"},
      {"extra key", R"({"enabled": true, "note": 1})", "", "读取脱敏设置: "},
      {"trailing data", R"({"enabled": true} {})", "", "读取脱敏设置: "},
      {"too large", "{\"enabled\": true" + std::string(70000, ' ') + "}", "", "读取脱敏设置: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(SettingsPath(), c.file);
    auto got = Get();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, json::Value::parse(c.want));
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Text().starts_with(c.error)) << got.error().Text();
    // A damaged file is never overwritten by a change.
    EXPECT_FALSE(Set(true).ok());
    EXPECT_EQ(Read(SettingsPath()), c.file);
  }
}

TEST_F(CaseRedactionSettingsTest, RevisionAtItsLimitRefusesTheChange) {
  // The revision is 2^64 - 1, the largest a uint64_t holds; one more would wrap to 0. The stored
  // switch is off, so turning it on is a real change that needs a new revision.
  const std::string stored = R"({"enabled": false, "policy": "external_client", "revision": 18446744073709551615})";
  Write(SettingsPath(), stored);
  auto refused = Set(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "脱敏设置版本已达安全上限");
  EXPECT_EQ(Read(SettingsPath()), stored);
  EXPECT_EQ(RedactionEntries(), 0);
}

// Starting from off at revision 0, on then off gives revisions 1 and 2 with two entries; off then
// on gives 0 and 1 with one entry. Either way the higher revision equals the number of entries.
TEST_F(CaseRedactionSettingsTest, ConcurrentChangesRunOneAfterTheOther) {
  auto a = std::async(std::launch::async, [&] { return Set(true); });
  auto b = std::async(std::launch::async, [&] { return Set(false); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  // Whichever ran second saw the first's revision: both changed, or the later one was a no-op.
  const uint64_t last = std::max((*ra)["revision"].get<uint64_t>(), (*rb)["revision"].get<uint64_t>());
  EXPECT_EQ((*Get())["revision"], last);
  EXPECT_EQ(RedactionEntries(), static_cast<int>(last));
}

}  // namespace
}  // namespace vusk::desktop::materialstest
