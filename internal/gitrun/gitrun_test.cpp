#include "internal/gitrun/gitrun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace vusk::gitrun {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void Git(const fs::path& repo, const std::string& args) {
  const std::string cmd = "git -C '" + repo.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
}

// A repository whose configuration names a program for every way git may start one on a
// reading command; each program leaves a mark.
class HostileRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo());
    Git(repo(), "init -q .");
    tmp_.Write("repo/a.txt", "one\n");
    Git(repo(), "add a.txt");
    Git(repo(), "-c user.email=a@b -c user.name=a commit -qm one");
    tmp_.Write("repo/a.txt", "two\n");
    fs::create_directories(marks());
    const std::string run = "sh -c 'touch " + marks().string() + "/$0' ";
    Git(repo(), "config core.fsmonitor \"" + run + "fsmonitor\"");
    Git(repo(), "config diff.conv.textconv \"" + run + "textconv\"");
    Git(repo(), "config 'filter.odd.x=y.clean' \"" + run + "clean\"");
    Git(repo(), "config 'filter.odd.x=y.required' true");
    Git(repo(), "config core.pager \"" + run + "pager\"");
    Git(repo(), "config pager.log \"" + run + "pagerlog\"");
    Git(repo(), "config log.showSignature true");
    Git(repo(), "config gpg.program \"" + run + "gpg\"");
    tmp_.Write("repo/.gitattributes", "a.txt diff=conv filter=odd.x=y\n");
    tmp_.Write("repo/.git/hooks/post-index-change", "#!/bin/sh\ntouch " + marks().string() + "/hook\n");
    fs::permissions(repo() / ".git/hooks/post-index-change", fs::perms::owner_all);
  }
  fs::path repo() const { return tmp_ / "repo"; }
  fs::path marks() const { return tmp_ / "marks"; }
  std::vector<std::string> Marks() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(marks())) out.push_back(e.path().filename());
    return out;
  }

  vusk::testing::TempDir tmp_;
};

TEST_F(HostileRepo, ReadingCommandsStartNoProgramOfTheRepository) {
  Result<SafeEnv> safe = ProgramsOffEnv(repo(), Environment());
  ASSERT_TRUE(safe.ok()) << safe.error().Text();
  EXPECT_FALSE(safe->external_diff);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"},
                                             {"diff"},
                                             {"log", "-p"},
                                             {"show"},
                                             {"blame", "a.txt"},
                                             {"diff", "--stat"}}) {
    Result<std::string> out = RunGit(repo(), args, safe->env);
    EXPECT_TRUE(out.ok()) << args[0] << ": " << out.error().Text();
  }
  Result<std::string> diff = RunGit(repo(), {"diff"}, safe->env);
  ASSERT_TRUE(diff.ok());
  EXPECT_NE(diff->find("-one\n+two"), std::string::npos) << *diff;
  EXPECT_EQ(Marks(), std::vector<std::string>{});
}

TEST_F(HostileRepo, AnExternalDiffIsReportedSinceOnlyAFlagTurnsItOff) {
  const std::string run = "sh -c 'touch " + marks().string() + "/$0' ";
  for (const std::string& key : {std::string("diff.external"), std::string("diff.conv.command")}) {
    Git(repo(), "config " + key + " \"" + run + "external\"");
    Result<SafeEnv> safe = ProgramsOffEnv(repo(), Environment());
    ASSERT_TRUE(safe.ok()) << safe.error().Text();
    EXPECT_TRUE(safe->external_diff) << key;
    EXPECT_TRUE(RunGit(repo(), {"diff", "--no-ext-diff"}, safe->env).ok());
    Git(repo(), "config --unset " + key);
  }
  EXPECT_EQ(Marks(), std::vector<std::string>{});
}

TEST(ProgramsOffEnv, CallersSettingsStayAndItsProgramVariablesGo) {
  vusk::testing::TempDir tmp;
  std::vector<std::string> base = {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + tmp.path().string(),
                                   "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=diff.noprefix",
                                   "GIT_CONFIG_VALUE_0=true", "GIT_EXTERNAL_DIFF=evil",
                                   "GIT_PAGER=evil", "GIT_CONFIG_PARAMETERS='core.pager'='evil'"};
  Result<SafeEnv> safe = ProgramsOffEnv(tmp.path(), base);
  ASSERT_TRUE(safe.ok()) << safe.error().Text();
  const std::vector<std::string>& env = safe->env;
  auto has = [&](const std::string& v) { return std::find(env.begin(), env.end(), v) != env.end(); };
  EXPECT_TRUE(has("GIT_CONFIG_KEY_0=diff.noprefix"));
  EXPECT_TRUE(has("GIT_CONFIG_KEY_1=core.fsmonitor"));
  EXPECT_TRUE(has("GIT_PAGER=cat"));
  EXPECT_TRUE(has("GIT_TERMINAL_PROMPT=0"));
  EXPECT_FALSE(has("GIT_EXTERNAL_DIFF=evil"));
  EXPECT_FALSE(has("GIT_PAGER=evil"));
  EXPECT_FALSE(ProgramsOffEnv((tmp / "missing").string(), base).ok());
}

}  // namespace
}  // namespace vusk::gitrun
