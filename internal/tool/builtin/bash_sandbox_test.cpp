#include "internal/tool/builtin/bash_sandbox.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/config/child_env.h"
#include "internal/config/paths.h"
#include "internal/outbound/redacted_cases.h"
#include "internal/tool/builtin/bash.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;

// A redacted case of this computer installed for the test's process, as the desktop installs
// every case for its bots and hands each tab's child every case but its own; none after it. Its
// folder is outside the temporary folders, which every sandbox covers anyway.
class RedactedCaseShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/var/tmp/vusk-redacted-shell-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = fs::canonical(tmpl);
    case_ = home_ / "林晓燕诉杭州恒远建材有限公司";
    fs::create_directories(case_ / "原始材料");
    std::ofstream(case_ / "原始材料/林晓燕身份证.txt") << "公民身份号码 330106198503124621\n";
    fs::create_directories(home_ / "global");
    outbound::InstallRedactedCases(std::make_shared<outbound::RedactedCases>(std::vector<outbound::RedactedCase>{
        {.name = "林晓燕诉杭州恒远建材有限公司",
         .roots = {case_.string()},
         .guard = std::make_shared<outbound::Guard>(std::vector<outbound::Term>{{"林晓燕", "当事人甲"}})}}));
  }
  void TearDown() override {
    outbound::InstallRedactedCases(nullptr);
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  fs::path home_, case_;
};

// Whatever the conversation's setting, a command that does not work in the case sees none of
// it; the case's own conversation (working in its folder) keeps its own setting, but for the
// places hidden from it anyway (another account's), which an unsandboxed command would read.
TEST_F(RedactedCaseShellTest, ACommandOfAnotherConversationIsSandboxedWithTheCaseHidden) {
  const std::string places = (home_ / "accounts/A").string();
  struct Row {
    const char* name;
    const char* mode;
    std::string work;
    std::vector<std::string> places;
    bool runner;
    std::string want_mode;       // "" : refused
    std::string_view refusal;
    bool hidden;
  } rows[] = {
      {"sandbox off elsewhere", "off", (home_ / "global").string(), {}, true, "enforce", "", true},
      {"sandbox on elsewhere", "enforce", (home_ / "global").string(), {}, true, "enforce", "", true},
      {"the case's own conversation", "off", case_.string(), {}, true, "off", "", false},
      {"a folder inside the case", "off", (case_ / "原始材料").string(), {}, true, "off", "", false},
      {"no sandbox can start", "off", (home_ / "global").string(), {}, false, "", outbound::kShellNeedsSandboxText, true},
      {"the case's own, another account's places hidden", "off", case_.string(), {places}, true, "enforce", "", false},
      {"the case's own, places hidden, no sandbox can start", "off", case_.string(), {places}, false, "",
       kShellNeedsSandboxForPlacesText, false},
      {"places hidden and the case, no sandbox can start", "off", (home_ / "global").string(), {places}, false, "",
       outbound::kShellNeedsSandboxText, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sandbox::Spec configured;
    configured.Mode = row.mode;
    configured.HiddenPaths = row.places;
    bool asked = false;
    Result<sandbox::Spec> got = CommandSandbox(configured, row.work, [&] {
      asked = true;
      return row.runner;
    });
    const bool must_hide = row.hidden || !row.places.empty();
    EXPECT_EQ(asked, std::string(row.mode) == "off" && must_hide) << "the runner was asked needlessly";
    if (row.want_mode.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), row.refusal);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Mode, row.want_mode);
    const bool hides = std::find(got->HiddenPaths.begin(), got->HiddenPaths.end(), case_.string()) != got->HiddenPaths.end();
    EXPECT_EQ(hides, row.hidden);
    for (const std::string& place : row.places) {
      EXPECT_NE(std::find(got->HiddenPaths.begin(), got->HiddenPaths.end(), place), got->HiddenPaths.end()) << place;
    }
  }
}

// Where no case is redacted, the places hidden from the conversation alone make the command's
// sandbox, and a conversation with none hidden (the terminal's) keeps the setting she chose.
TEST(CommandSandboxTest, PlacesHiddenFromTheConversationAloneSandboxTheCommand) {
  outbound::InstallRedactedCases(nullptr);
  sandbox::Spec off;
  off.Mode = "off";
  Result<sandbox::Spec> plain = CommandSandbox(off, "/", [] { return true; });
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Mode, "off");
  off.HiddenPaths = {"/home/律师/.config/vusk"};
  Result<sandbox::Spec> hiding = CommandSandbox(off, "/", [] { return true; });
  ASSERT_TRUE(hiding.ok());
  EXPECT_EQ(hiding->Mode, "enforce");
  EXPECT_EQ(hiding->HiddenPaths, off.HiddenPaths);
  EXPECT_FALSE(hiding->GuardSettings);
  // Her home stays as writable as with no sandbox.
  EXPECT_NE(std::find(hiding->WriteRoots.begin(), hiding->WriteRoots.end(), config::userHomeDir()), hiding->WriteRoots.end());
  Result<sandbox::Spec> none = CommandSandbox(off, "/", [] { return false; });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), kShellNeedsSandboxForPlacesText);
}

// The real shell of a conversation whose sandbox she switched off: the case's file cannot be
// read, nor found by a walk above it, while the command itself runs.
TEST_F(RedactedCaseShellTest, AShellWithItsSandboxOffCannotReadARedactedCase) {
  if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap cannot start a sandbox here";
  BashBinding b;
  b.sb.Mode = "off";
  b.sb.WriteRoots = {(home_ / "global").string()};
  b.sb.Shell = {sandbox::ShellBash, "/bin/bash"};
  b.workDir = (home_ / "global").string();
  b.timeout = BashTimeout(60);
  b.env = config::ChildEnvironment();
  const std::string command = "cat '" + (case_ / "原始材料/林晓燕身份证.txt").string() + "'; grep -r 公民 '" +
                              home_.string() + "'; echo $((4000+444))";
  tool::CallResult r = bindBash(b)->Execute({}, json::Value{{"command", command}}.dump());
  EXPECT_NE(r.Text.find("4444"), std::string::npos) << r.Text;
  EXPECT_EQ(r.Text.find("330106198503124621"), std::string::npos) << r.Text;
}

// The real shell of a conversation whose sandbox she switched off, another account's folder
// hidden from it: the note cannot be read, while its own folder can.
TEST(CommandSandboxTest, AShellWithItsSandboxOffCannotReadAnotherAccountsFolder) {
  if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap cannot start a sandbox here";
  outbound::InstallRedactedCases(nullptr);
  std::string tmpl = "/var/tmp/vusk-places-shell-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path home = fs::canonical(tmpl);
  fs::create_directories(home / "accounts/A");
  fs::create_directories(home / "B");
  std::ofstream(home / "accounts/A/会见笔记.md") << "NOTE-A 委托人底价\n";
  std::ofstream(home / "B/自己的.md") << "OWN-B\n";
  BashBinding b;
  b.sb.Mode = "off";
  b.sb.WriteRoots = {(home / "B").string()};
  b.sb.HiddenPaths = {(home / "accounts").string()};
  b.sb.Shell = {sandbox::ShellBash, "/bin/bash"};
  b.workDir = (home / "B").string();
  b.timeout = BashTimeout(60);
  b.env = config::ChildEnvironment();
  const std::string command = "cat 自己的.md '" + (home / "accounts/A/会见笔记.md").string() + "'";
  tool::CallResult r = bindBash(b)->Execute({}, json::Value{{"command", command}}.dump());
  // Her folder as she left it: no stand-ins for settings she never had guarded.
  EXPECT_FALSE(fs::exists(home / "B/.mcp.json"));
  EXPECT_FALSE(fs::exists(home / "B/.git"));
  std::error_code ec;
  fs::remove_all(home, ec);
  EXPECT_NE(r.Text.find("OWN-B"), std::string::npos) << r.Text;
  EXPECT_EQ(r.Text.find("NOTE-A"), std::string::npos) << r.Text;
}

}  // namespace
}  // namespace vusk::builtin
