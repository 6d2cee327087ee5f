/*
 * Runs the real git on a repository whose configuration names programs that leave a file in a
 * marks folder, and expects that folder to stay empty under the environment from ProgramsOffEnv.
 * Other tests put a script that hangs in git's place to check the time limit, inspect the
 * environment entries directly, and compare git's messages before and after InFixedLocale. The
 * repository tests need a git on the PATH.
 */
#include "internal/gitrun/gitrun.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/proc/capped_run.h"
#include "tests/support/temp_dir.h"

// Declared at global scope because POSIX leaves this to the program; inside the namespace it would
// be a different variable.
extern char** environ;

namespace vusk::gitrun {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// An ASSERT needs a void function and on failure leaves only this helper, not its caller. The
// shell reads `args`, so a setting name with unusual characters brings its own quotes.
void Git(const fs::path& repo, const std::string& args) {
  const std::string cmd = "git -C '" + repo.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
}

// A repository whose configuration names a program for every way git may start one on a
// reading command; each program leaves a mark.
class HostileRepo : public ::testing::Test {
 protected:
  // The commit comes before any program is configured, so that building the repository leaves no
  // marks.
  void SetUp() override {
    fs::create_directories(repo());
    Git(repo(), "init -q .");
    tmp_.Write("repo/a.txt", "one\n");
    Git(repo(), "add a.txt");
    Git(repo(), "-c user.email=a@b -c user.name=a commit -qm one");
    // The same four bytes in length as the committed text, so the size alone does not show git the
    // change.
    tmp_.Write("repo/a.txt", "two\n");
    fs::create_directories(marks());
    const std::string run = "sh -c 'touch " + marks().string() + "/$0' ";
    Git(repo(), "config core.fsmonitor \"" + run + "fsmonitor\"");
    Git(repo(), "config diff.conv.textconv \"" + run + "textconv\"");
    // The name itself holds a dot and "=". SwitchOff takes what lies between "filter." and the
    // last dot: in "filter.odd.x=y.clean" that is 7 characters from position 7, "odd.x=y".
    Git(repo(), "config 'filter.odd.x=y.clean' \"" + run + "clean\"");
    // git fails on a required filter that has no command, so emptying the commands is not enough:
    // `required` must be set to false as well.
    Git(repo(), "config 'filter.odd.x=y.required' true");
    Git(repo(), "config core.pager \"" + run + "pager\"");
    Git(repo(), "config pager.log \"" + run + "pagerlog\"");
    Git(repo(), "config log.showSignature true");
    Git(repo(), "config gpg.program \"" + run + "gpg\"");
    // Ties a.txt to the text conversion and the filter; without these attributes git would not use
    // either for the file.
    tmp_.Write("repo/.gitattributes", "a.txt diff=conv filter=odd.x=y\n");
    tmp_.Write("repo/.git/hooks/post-index-change", "#!/bin/sh\ntouch " + marks().string() + "/hook\n");
    // git skips a hook that is not executable, and the test would then prove nothing about hooks.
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
  // The text conversion is replaced by cat, not emptied, so the diff still shows the real lines.
  EXPECT_NE(diff->find("-one\n+two"), std::string::npos) << *diff;
  // Covers the listing inside ProgramsOffEnv as well as the commands above.
  EXPECT_EQ(Marks(), std::vector<std::string>{});
}

TEST_F(HostileRepo, AnExternalDiffIsReportedSinceOnlyAFlagTurnsItOff) {
  const std::string run = "sh -c 'touch " + marks().string() + "/$0' ";
  // The two keys take different branches of SwitchOff: the first is matched whole, the second by
  // its last part, "command".
  for (const std::string& key : {std::string("diff.external"), std::string("diff.conv.command")}) {
    Git(repo(), "config " + key + " \"" + run + "external\"");
    Result<SafeEnv> safe = ProgramsOffEnv(repo(), Environment());
    ASSERT_TRUE(safe.ok()) << safe.error().Text();
    EXPECT_TRUE(safe->external_diff) << key;
    // The environment leaves the external program configured; the flag is what keeps it from
    // starting.
    EXPECT_TRUE(RunGit(repo(), {"diff", "--no-ext-diff"}, safe->env).ok());
    // Removed each round, so that the next key has to raise external_diff by itself.
    Git(repo(), "config --unset " + key);
  }
  EXPECT_EQ(Marks(), std::vector<std::string>{});
}

// A git that hangs is killed at the time limit, with what it started; a spent limit starts none.
TEST(RunGit, AHungGitEndsAtTheTimeLimitWithItsChildren) {
  testing::TempDir tmp;
  // The sleep runs in the background and its process id is saved, so the test can tell whether a
  // grandchild outlived the killed script.
  tmp.Write("bin/git", "#!/bin/sh\nsleep 41.75 &\necho $! > " + (tmp / "child").string() + "\nwait\n");
  fs::permissions(tmp / "bin/git", fs::perms::owner_all);
  const std::vector<std::string> env = {"PATH=" + (tmp / "bin").string() + ":/usr/bin:/bin"};
  // Position 5 skips "PATH=", leaving the bare value.
  testing::EnvOverride path("PATH", env[0].substr(5));
  const auto start = std::chrono::steady_clock::now();
  auto out = RunGit(tmp.path().string(), {"status"}, env, std::chrono::milliseconds(300));
  auto settings = ProgramsOffEnv(tmp.path().string(), env, std::chrono::milliseconds(300));
  // Two calls of 300 ms, each with a wait_delay of at most the same 300 ms, stay well under 5
  // seconds, while waiting for the sleep would not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "git timed out");
  EXPECT_FALSE(settings.ok());
  // Each start of the script overwrites this file, so it holds the id from the latest one.
  const std::string child = tmp.Read("child");
  ASSERT_FALSE(child.empty());
  // Gone, or a zombie not yet reaped by whoever inherited it (its command line is empty).
  const fs::path cmdline = "/proc/" + std::string(TrimSpace(child)) + "/cmdline";
  EXPECT_TRUE(!fs::exists(cmdline) || testing::ReadFile(cmdline).empty()) << "the child of the killed git lives on";
  // Emptied first, so that a process id found afterwards could only come from a new start.
  tmp.Write("child", "");
  EXPECT_FALSE(RunGit(tmp.path().string(), {"status"}, env, std::chrono::milliseconds(0)).ok());
  EXPECT_EQ(tmp.Read("child"), "") << "no git started";
}

// The base already counts one setting, so numbering goes on from 1: the caller keeps pair 0 and
// core.fsmonitor, first of the fixed settings, becomes pair 1. Starting again at 0 would give two
// entries for the same key number.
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
  // The old entry is erased before "GIT_PAGER=cat" is added; in the other order the same prefix
  // match would remove both.
  EXPECT_FALSE(has("GIT_PAGER=evil"));
  // A folder git cannot be run in gives an error, not an environment that looks usable.
  EXPECT_FALSE(ProgramsOffEnv((tmp / "missing").string(), base).ok());
}

// A Chinese desktop's locale (every way one is said) does not reach git's messages, which are
// read: a plain folder's answer is git's own English one.
TEST(InFixedLocale, GitAnswersInOneLanguageUnderAChineseDesktop) {
  vusk::testing::TempDir tmp;
  fs::create_directories(tmp / "plain");
  const std::vector<std::string> zh = {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + tmp.path().string(),
                                       "LANG=zh_CN.UTF-8", "LC_ALL=zh_CN.UTF-8", "LC_MESSAGES=zh_CN.UTF-8",
                                       "LANGUAGE=zh_CN:zh"};
  proc::CappedRunOptions opts{.env = zh, .dir = (tmp / "plain").string()};
  auto chinese = proc::RunCapped("git", {"status"}, opts);
  // Only says that git ran: its exit status is kept apart, and is a failure here because the
  // folder is no repository.
  ASSERT_TRUE(chinese.ok());
  // English under the Chinese settings means there is no translation to suppress, and the checks
  // below would pass whatever InFixedLocale did.
  if (chinese->err.text.find("not a git repository") != std::string::npos) {
    GTEST_SKIP() << "git speaks no Chinese on this machine (no zh_CN locale or no git.mo)";
  }
  opts.env = InFixedLocale(zh);
  auto fixed = proc::RunCapped("git", {"status"}, opts);
  ASSERT_TRUE(fixed.ok());
  // 128 is git's exit status for a fatal error.
  EXPECT_EQ(fixed->status.code, 128);
  EXPECT_NE(fixed->err.text.find("not a git repository"), std::string::npos) << fixed->err.text;
  // LANG may stay in the list because LC_ALL outranks it; LANGUAGE has to go.
  EXPECT_EQ(std::count(opts.env->begin(), opts.env->end(), "LC_ALL=C"), 1);
  EXPECT_EQ(std::count_if(opts.env->begin(), opts.env->end(),
                          [](const std::string& e) { return e.starts_with("LANGUAGE="); }), 0);
}

}  // namespace
}  // namespace vusk::gitrun
