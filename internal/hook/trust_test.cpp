/*
 * Checks the trust record on real files in temporary directories: grants are written and read
 * back, and damaged, oversized or special files mean no trust. Most tests pass their own home to
 * each call; the last two pass none and let the calls find it. A changed project file has to
 * withdraw trust until the next grant, while the program's own edit must not.
 */
#include "internal/hook/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/save.h"
#include "internal/config/test_home.h"
#include "tests/support/temp_dir.h"

namespace vusk::hook {
namespace {

namespace fs = std::filesystem;

TEST(Trust, RecordsTheAbsoluteRootAndKeepsOthers) {
  testing::TempDir home;
  testing::TempDir work;
  fs::create_directories(work / "proj");
  fs::create_directories(work / "other");
  const std::string h = home.path().string();
  EXPECT_FALSE(IsTrusted((work / "proj").string(), h));
  EXPECT_FALSE(IsTrusted("", h));
  ASSERT_TRUE(Trust("", h).ok());
  EXPECT_FALSE(fs::exists(TrustPath(h)));

  ASSERT_TRUE(Trust((work / "other").string(), h).ok());
  std::error_code ec;
  fs::path old_cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before an assertion on
  // the results can leave the test; until then they wait in locals. Both "./proj/" and "proj" must
  // resolve to the same absolute root.
  fs::current_path(work.path());
  Status st = Trust("./proj/", h);
  bool relative = IsTrusted("proj", h);
  fs::current_path(old_cwd, ec);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(relative);
  EXPECT_TRUE(IsTrusted((work / "proj").string(), h));
  EXPECT_TRUE(IsTrusted((work / "other").string(), h));
  // The parent of two trusted roots stays untrusted: a grant does not spread to the directory
  // above.
  EXPECT_FALSE(IsTrusted(work.path().string(), h));

  struct stat sb;
  ASSERT_EQ(::stat(TrustPath(h).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::string text = testing::ReadFile(TrustPath(h));
  const std::string other = (work / "other").string(), proj = (work / "proj").string();
  // Pins the layout byte for byte. Neither project changed after its grant, so digests computed
  // now equal the recorded ones.
  EXPECT_EQ(text, "{\n  \"fingerprints\": {\n    \"" + other + "\": \"" + ProjectFingerprint(other) +
                      "\",\n    \"" + proj + "\": \"" + ProjectFingerprint(proj) +
                      "\"\n  },\n  \"projects\": {\n    \"" + other + "\": true,\n    \"" + proj +
                      "\": true\n  }\n}\n");
}

// A lenient reader could accept several of these. With the duplicate key, a parser that keeps the
// last value would see true. The oversized text is a good record followed by 1,048,576 spaces, 33
// bytes over the cap in total, so size alone rejects it.
TEST(Trust, AnythingButAWellFormedFileMeansNotTrusted) {
  testing::TempDir home;
  const std::string h = home.path().string();
  const std::string root = "/srv/case";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"not json", "{\"projects\": {\"/srv/case\": true"},
      {"not true", "{\"projects\": {\"/srv/case\": \"yes\"}}"},
      {"false", "{\"projects\": {\"/srv/case\": false}}"},
      {"duplicate key", "{\"projects\": {\"/srv/case\": false, \"/srv/case\": true}}"},
      {"unknown field", "{\"projects\": {\"/srv/case\": true}, \"all\": true}"},
      {"projects not an object", "{\"projects\": [\"/srv/case\"]}"},
      {"too large", "{\"projects\": {\"/srv/case\": true}}" + std::string(kMaxTrustFileBytes, ' ')},
  };
  for (const Case& c : cases) {
    home.Write(".vusk/trust.json", c.content);
    EXPECT_FALSE(IsTrusted(root, h)) << c.name;
  }
  // A malformed file is reported, not replaced: the roots it held are not silently dropped.
  home.Write(".vusk/trust.json", "{\"projects\": {\"/srv/a\": tru");
  Status st = Trust(root, h);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(home.Read(".vusk/trust.json"), "{\"projects\": {\"/srv/a\": tru");
}

// Opening a FIFO for reading normally blocks while there is no writer, and /dev/zero never reaches
// an end, so a reader that simply opens the path and waits for end of file would never return.
TEST(Trust, AFifoOrALinkToADeviceIsNotTrustedAndDoesNotHang) {
  testing::TempDir home;
  const std::string h = home.path().string();
  fs::create_directories(home / ".vusk");
  ASSERT_EQ(::mkfifo(TrustPath(h).c_str(), 0600), 0);
  EXPECT_FALSE(IsTrusted("/srv/case", h));
  EXPECT_FALSE(Trust("/srv/case", h).ok());
  fs::remove(TrustPath(h));
  fs::create_symlink("/dev/zero", TrustPath(h));
  EXPECT_FALSE(IsTrusted("/srv/case", h));
}

TEST(Trust, ConcurrentTrustsKeepEveryRoot) {
  testing::TempDir home;
  const std::string h = home.path().string();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&h, i] { ASSERT_TRUE(Trust("/srv/case" + std::to_string(i), h).ok()); });
  }
  // Reading starts after all writers finish, so a root missing below means that one writer
  // overwrote another's addition.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(IsTrusted("/srv/case" + std::to_string(i), h)) << i;
}

TEST(Trust, TheOldHomesFileCountsUntilTheNextTrust) {
  testing::TempDir user;
  testing::EnvOverride home("HOME", user.path().string());
  testing::EnvOverride moved("BRIMLOW_HOME", (user / "moved").string());
  // With no override, the current home is the BRIMLOW_HOME directory itself and HOME/.vusk is the
  // old one, which holds the only record so far.
  user.Write(".vusk/trust.json", "{\"projects\": {\"/srv/old\": true}}");
  EXPECT_TRUE(IsTrusted("/srv/old"));
  ASSERT_TRUE(Trust("/srv/new").ok());
  EXPECT_EQ(TrustPath(), (user / "moved/trust.json").string());
  // The current file now exists and takes over from the old one, so this holds only if Trust
  // carried the earlier roots into it.
  EXPECT_TRUE(IsTrusted("/srv/old"));
  EXPECT_TRUE(IsTrusted("/srv/new"));
}

}  // namespace
}  // namespace vusk::hook

namespace vusk::hook {
namespace {

// A project file that changed or appeared since the project was trusted (a command may have
// written it) waits for trust again; this program's own writes keep the project trusted.
TEST(Trust, AChangedProjectFileAsksForTrustAgain) {
  config::testing_support::TestHome home;
  const std::string root = home.work();
  home.Write("work/.vusk/settings.json", "{}");
  ASSERT_TRUE(Trust(root).ok());
  EXPECT_TRUE(IsTrusted(root));
  struct Case {
    const char* file;
    const char* text;
  };
  // Every round ends trusted again, so the next one starts from a fresh fingerprint and its single
  // write is the sole cause of the refusal.
  for (const Case& c : {Case{"work/.vusk/settings.json", "{\"hooks\":{}}"},
                        Case{"work/.mcp.json", "{\"mcpServers\":{}}"},
                        Case{"work/vusk.toml", "[[mcp]]\n"},
                        // What git runs at the next command in the project: ours (the chat's branch
                        // tag) included.
                        Case{"work/.git/config", "[core]\n\tfsmonitor = touch planted\n"},
                        Case{"work/.git/hooks/post-checkout", "#!/bin/sh\ntouch planted\n"}}) {
    SCOPED_TRACE(c.file);
    home.Write(c.file, c.text);
    EXPECT_FALSE(IsTrusted(root));
    ASSERT_TRUE(Trust(root).ok());
    EXPECT_TRUE(IsTrusted(root));
  }
  // The program saving a setting into the project file (an "allow always" rule).
  ASSERT_TRUE(config::EditFile(root + "/vusk.toml", [](config::Config* cfg) -> Status {
                cfg->Permissions.Allow.push_back("Bash(ls:*)");
                return Ok();
              }).ok());
  EXPECT_NE(home.Read("work/vusk.toml").find("Bash(ls:*)"), std::string::npos);
  // The content differs from what the last grant saw, so trust survives only if saving through
  // EditFile accounts for its own write.
  EXPECT_TRUE(IsTrusted(root));
  // A record made before fingerprints were kept still counts.
  home.Write("home/.vusk/trust.json", "{\"projects\": {\"" + root + "\": true}}\n");
  EXPECT_TRUE(IsTrusted(root));
}

}  // namespace
}  // namespace vusk::hook
