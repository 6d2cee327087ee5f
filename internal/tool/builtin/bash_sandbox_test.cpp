#include "internal/tool/builtin/bash_sandbox.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/config/child_env.h"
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
// it; the case's own conversation (working in its folder) keeps its own setting.
TEST_F(RedactedCaseShellTest, ACommandOfAnotherConversationIsSandboxedWithTheCaseHidden) {
  struct Row {
    const char* name;
    const char* mode;
    std::string work;
    bool runner;
    std::string want_mode;  // "" : refused
    bool hidden;
  } rows[] = {
      {"sandbox off elsewhere", "off", (home_ / "global").string(), true, "enforce", true},
      {"sandbox on elsewhere", "enforce", (home_ / "global").string(), true, "enforce", true},
      {"the case's own conversation", "off", case_.string(), true, "off", false},
      {"a folder inside the case", "off", (case_ / "原始材料").string(), true, "off", false},
      {"no sandbox can start", "off", (home_ / "global").string(), false, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sandbox::Spec configured;
    configured.Mode = row.mode;
    bool asked = false;
    Result<sandbox::Spec> got = CommandSandbox(configured, row.work, [&] {
      asked = true;
      return row.runner;
    });
    if (row.want_mode.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), outbound::kShellNeedsSandboxText);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Mode, row.want_mode);
    const bool hides = std::find(got->HiddenPaths.begin(), got->HiddenPaths.end(), case_.string()) != got->HiddenPaths.end();
    EXPECT_EQ(hides, row.hidden);
    EXPECT_EQ(asked, std::string(row.mode) == "off" && row.hidden) << "the runner was asked needlessly";
  }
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

}  // namespace
}  // namespace vusk::builtin
