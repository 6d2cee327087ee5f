#include "internal/loginpath/loginpath.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vusk::loginpath {
namespace {

namespace fs = std::filesystem;

fs::path Script(const testing::TempDir& tmp, const std::string& name, const std::string& body) {
  fs::path p = tmp.Write(name, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(LoginPath, EnvironmentLists) {
  EXPECT_EQ(MergePathLists(" /a :/b::/a", "/c:/b: "), "/a:/b:/c");
  EXPECT_EQ(MergePathLists("/a:/b", "/b::/c"), "/a:/b:/c");
  std::vector<std::string> env = {"PATH=/x", "A=1", "PATH=/z", "PATHX=1"};
  EXPECT_EQ(EnvValue(env, "PATH"), "/z");  // the last one is in force
  SetEnvValue(env, "PATH", "/y");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/y", "A=1", "PATHX=1"}));
  SetEnvValue(env, "B", "2");
  EXPECT_EQ(env.back(), "B=2");
}

TEST(LoginPath, LookPathSkipsRelativeEntriesAndFolders) {
  testing::TempDir tmp;
  Script(tmp, "bin/tool", "exit 0\n");
  fs::create_directories(tmp / "dir/tool");
  const std::string bin = (tmp / "bin").string();
  EXPECT_EQ(LookPathInEnv("tool", {"PATH=" + (tmp / "dir").string() + ":" + bin}),
            bin + "/tool");
  EXPECT_EQ(LookPathInEnv("tool", {"PATH=.:bin"}), "");
  EXPECT_EQ(LookPathInEnv("tool", {"PATH=" + (tmp / "dir").string()}), "");
}

TEST(LoginPath, ProbeTakesTheLastMarkerLine) {
  testing::TempDir tmp;
  // Profile noise before and a marker-like line that the real answer follows.
  fs::path shell = Script(tmp, "fake-shell",
                          "echo '__BRIMLOW_PATH__=/from/rc'\n"
                          "echo 'noise'\n"
                          "for last; do :; done\n"
                          "eval \"$last\"\n");
  std::vector<std::string> env = {"PATH=/opt/probe:/usr/bin:/bin"};
  EXPECT_EQ(ProbeShellPath(shell.string(), env), "/opt/probe:/usr/bin:/bin");
  EXPECT_EQ(ProbeShellPath("", env), "");
  // A shell that answers only without "-l" is asked with the later argument lists.
  fs::path plain = Script(tmp, "plain-shell",
                          "[ \"$1\" = -l ] && exit 1\n"
                          "echo '__BRIMLOW_PATH__=/plain/bin'\n");
  EXPECT_EQ(ProbeShellPath(plain.string(), env), "/plain/bin");
}

TEST(LoginPath, ProbedOncePerShellAndWaitersShareIt) {
  testing::TempDir tmp;
  const std::string count = (tmp / "runs").string();
  fs::path shell = Script(tmp, "login-shell", "sleep 0.3\necho run >> " + count +
                                                  "\necho '__BRIMLOW_PATH__=/probed/bin'\n");
  testing::EnvOverride env("SHELL", shell.string());
  EXPECT_EQ(LoginShell(), shell.string());
  std::string a, b;
  std::thread other([&] { a = CachedShellPath(Context::Background(), {"PATH=/usr/bin:/bin"}); });
  b = CachedShellPath(Context::Background(), {"PATH=/usr/bin:/bin"});
  other.join();
  EXPECT_EQ(a, "/probed/bin");
  EXPECT_EQ(b, "/probed/bin");
  EXPECT_EQ(CachedShellPath(Context::Background(), {}), "/probed/bin");
  EXPECT_EQ(testing::ReadFile(count), "run\n");  // one probe, first argument list answered
  EXPECT_EQ(Enrich(Context::Background(), {"A=1", "PATH=/usr/bin"}),
            (std::vector<std::string>{"A=1", "PATH=/probed/bin:/usr/bin"}));
  // A $SHELL that is not an executable file falls back to the usual shells.
  testing::EnvOverride missing("SHELL", (tmp / "nope").string());
  EXPECT_NE(LoginShell(), (tmp / "nope").string());
}

TEST(LoginPath, WaiterGivesUpWithItsContext) {
  testing::TempDir tmp;
  fs::path shell = Script(tmp, "slow-shell", "sleep 1\necho '__BRIMLOW_PATH__=/slow/bin'\n");
  testing::EnvOverride env("SHELL", shell.string());
  std::thread prober([] { (void)CachedShellPath(Context::Background(), {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(CachedShellPath(ctx, {}), "");  // does not wait for the running probe
  prober.join();
  EXPECT_EQ(CachedShellPath(Context::Background(), {}), "/slow/bin");
}

}  // namespace
}  // namespace vusk::loginpath
