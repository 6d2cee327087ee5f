/*
 * Checks the tabs file from its exact bytes up to its survival of a killed process. The codec,
 * order and folder tests compare plain values, while the file tests save through
 * DesktopTabsFileWriter and read the result back from a temporary folder. The last test starts
 * this same binary again with a filter for SaverChild, which saves in a loop until it is killed.
 * An environment variable tells that child where to save, and without it SaverChild skips itself.
 */
#include "desktop/account/tabs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;
using vusk::testing::EnvOverride;
using vusk::testing::TempDir;

// Fills just the four fields that the encoder writes unconditionally, so any further key in the
// output comes from what a test sets on top.
desktopTabEntry Tab(std::string id) {
  desktopTabEntry e;
  e.id = std::move(id);
  e.scope = "global";
  e.workspaceRoot = "/w";
  e.topicId = "topic_1";
  return e;
}

TEST(TabsCodec, WritesOnlyWhatDiffersFromTheDefaults) {
  EXPECT_EQ(*encodeDesktopTabsFile({}), "{\n  \"tabs\": null,\n  \"activeTab\": \"\"\n}");
  desktopTabEntry plain = Tab("tab_a");
  // These three values are spelled out but mean the default, so none of them may show up in the
  // bytes for tab_a.
  plain.tokenMode = "full";
  plain.mode = "normal";
  plain.toolApprovalMode = "ask";
  desktopTabEntry full = Tab("tab_b");
  full.accountKey = "acct_k";
  full.sessionPath = "/s.jsonl";
  full.readOnly = true;
  // An empty override still has to appear as "effort": "", unlike the other empty strings.
  full.effort = "";
  full.tokenMode = "economy";
  full.mode = "yolo-plan";
  full.goal = "  finish  ";
  full.toolApprovalMode = "auto";
  const std::string bytes = *encodeDesktopTabsFile({{plain, full}, "tab_b"});
  EXPECT_EQ(bytes,
            "{\n  \"tabs\": [\n    {\n      \"id\": \"tab_a\",\n      \"scope\": \"global\",\n      \"workspaceRoot\": "
            "\"/w\",\n      \"topicId\": \"topic_1\"\n    },\n    {\n      \"id\": \"tab_b\",\n      \"scope\": "
            "\"global\",\n      \"workspaceRoot\": \"/w\",\n      \"accountKey\": \"acct_k\",\n      \"topicId\": "
            "\"topic_1\",\n      \"sessionPath\": \"/s.jsonl\",\n      \"readOnly\": true,\n      \"effort\": \"\",\n "
            "     \"tokenMode\": \"economy\",\n      \"mode\": \"plan-yolo\",\n      \"goal\": \"finish\",\n      "
            "\"toolApprovalMode\": \"auto\"\n    }\n  ],\n  \"activeTab\": \"tab_b\"\n}");
}

TEST(TabsCodec, ReadsOlderAndNewerFilesLeniently) {
  desktopTabsFile f;
  // One input covers several lenient rules: keys in another letter case, an undeclared key in a
  // tab and in the document, and a null effort.
  ASSERT_TRUE(decodeDesktopTabsFileCompatible(
                  R"({"TABS":[{"ID":"t1","future":1,"effort":null,"readonly":true}],"activeTab":"t1","v":9})", &f)
                  .ok());
  ASSERT_EQ(f.tabs.size(), 1u);
  EXPECT_EQ(f.tabs[0].id, "t1");
  EXPECT_TRUE(f.tabs[0].readOnly);
  EXPECT_FALSE(f.tabs[0].effort.has_value());
  // Reuses f, which still holds one tab, so the empty list afterwards proves that null cleared it.
  EXPECT_TRUE(decodeDesktopTabsFileCompatible(R"({"tabs":null,"activeTab":""})", &f).ok());
  EXPECT_TRUE(f.tabs.empty());
  EXPECT_FALSE(decodeDesktopTabsFileCompatible(R"({"tabs":[{"id":3}]})", &f).ok());
  EXPECT_EQ(decodeDesktopTabsFileCompatible("{}", nullptr).error().Text(), "decode desktop tabs: nil destination");
}

TEST(TabsOrder, RepairsTheOrder) {
  // "gone" is not live and the second "b" is a repeat, which leaves b, a; the live tabs c and d
  // follow in byte order although they were given as d, c.
  OrderedTabIDs o = orderedTabIDsSnapshot({"b", "gone", "b", "a"}, {"a", "b", "d", "c"});
  EXPECT_EQ(o.ids, (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_TRUE(o.changed);
  // The order of the live ids carries no meaning, so listing them reversed is no change.
  EXPECT_FALSE(orderedTabIDsSnapshot({"a", "b"}, {"b", "a"}).changed);
}

TEST(DesktopConfigDir, ProfileThenAbsoluteVariableThenUserFolder) {
  TempDir dir;
  EnvOverride home("HOME", dir.path().string());
  // With XDG_CONFIG_HOME unset, the user's configuration folder comes from HOME as .config.
  EnvOverride xdg("XDG_CONFIG_HOME", std::nullopt);
  {
    EnvOverride rel("VUSK_DESKTOP_CONFIG_DIR", "relative/dir");
    EXPECT_EQ(desktopConfigDir(), dir.path().string() + "/.config/vusk");
  }
  EnvOverride abs("VUSK_DESKTOP_CONFIG_DIR", " /a/b/../c/ ");
  EXPECT_EQ(desktopConfigDir(), "/a/c");
  setDeploymentDesktopConfigDir("/profile/data/desktop");
  EXPECT_EQ(desktopConfigDir(), "/profile/data/desktop");
  // The deployment folder belongs to the whole process; left set, it would override the variable
  // that later tests rely on.
  setDeploymentDesktopConfigDir("");
}

TEST(TabsFile, AnOlderSnapshotNeverOverwritesANewerOne) {
  TempDir dir;
  const std::string folder = (dir / "cfg").string();
  EnvOverride env("VUSK_DESKTOP_CONFIG_DIR", folder);
  DesktopTabsFileWriter writer;
  uint64_t seven = 0, eight = 0;
  // The seventh call (i = 6) goes to seven. The other calls overwrite eight, and the last of them
  // leaves 8 there.
  for (int i = 0; i < 8; ++i) (i == 6 ? seven : eight) = writer.NextVersion();
  ASSERT_EQ(seven, 7u);
  ASSERT_EQ(eight, 8u);
  ASSERT_TRUE(writer.WriteChecked(folder, {Tab("tab_eight")}, "tab_eight", eight).ok());
  // A skipped write reports success as well, so only the file's content below shows which snapshot
  // won.
  ASSERT_TRUE(writer.WriteChecked(folder, {Tab("tab_seven")}, "tab_seven", seven).ok());
  desktopTabsFile f = loadTabsFile();
  ASSERT_EQ(f.tabs.size(), 1u);
  EXPECT_EQ(f.tabs[0].id, "tab_eight");
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/desktop-tabs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder did not exist before the first save, so its mode is the one that saving gave it.
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file that is not ours to read gives no tabs.
  std::filesystem::remove(folder + "/desktop-tabs.json");
  // An ordinary blocking open of a FIFO without a writer would hang, so this also checks that
  // loading returns at all.
  ASSERT_EQ(::mkfifo((folder + "/desktop-tabs.json").c_str(), 0600), 0);
  EXPECT_TRUE(loadTabsFile().tabs.empty());
}

// Saves in a loop until killed (started by the test below).
TEST(TabsFile, SaverChild) {
  const char* folder = std::getenv("VUSK_TABS_SAVER_DIR");
  if (folder == nullptr) GTEST_SKIP() << "runs as the saving child";
  DesktopTabsFileWriter writer;
  std::vector<desktopTabEntry> tabs;
  for (int i = 0;; ++i) {
    desktopTabEntry e = Tab("tab_" + std::to_string(i));
    // The length runs from 0 to 4095 and starts over, so successive saves differ in size and a
    // torn file would be likely to show as broken JSON.
    e.goal = std::string(static_cast<size_t>(i % 4096), 'g');
    tabs.push_back(e);
    // Trimmed before the save, so a file never holds more than 40 tabs.
    if (tabs.size() > 40) tabs.erase(tabs.begin());
    writer.Write(folder, tabs, e.id, writer.NextVersion());
  }
}

TEST(TabsFile, KillingASavingProcessNeverLeavesATornFile) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  TempDir dir;
  const std::string folder = (dir / "cfg").string();
  char self[4096];
  // readlink does not end the string itself; one byte is held back for the terminator set below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::vector<std::string> env = {"VUSK_TABS_SAVER_DIR=" + folder, "PATH=/usr/bin:/bin"};
  // The child gets only the variables listed here, so sanitizer settings have to be passed on by
  // hand.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  const std::string file = folder + "/desktop-tabs.json";
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(quiet, 0);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = vusk::testing::SpawnChild(
        {.argv = {self, "--gtest_filter=TabsFile.SaverChild"}, .env = env, .out = quiet, .err = quiet});
    ASSERT_GT(pid, 0);
    (void)::vusk::testing::WaitUntil([&] { return std::filesystem::exists(file); });
    // The delay grows from 20 ms to 163 ms over the twelve rounds, so that kills land at different
    // points of a save. From the second round on the file is already there, and the child's start
    // falls within the delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 13 * round));
    // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up a save.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Proves that the child was still running when the signal came; one that had skipped or failed
    // would have exited normally.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(std::filesystem::exists(file));
    // Python's parser judges the file independently of the codec under test.
    EXPECT_EQ(std::system(("python3 -m json.tool '" + file + "' >/dev/null").c_str()), 0) << "round " << round;
  }
  ::close(quiet);
}

}  // namespace
}  // namespace vusk::desktop
