#include "internal/loginpath/loginpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/loginpath/kept.h"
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

// A home with a shell named like one whose start-up files are known.
struct KeptFixture {
  testing::TempDir tmp;
  std::string shell = Script(tmp, "bin/bash", "echo '__BRIMLOW_PATH__=/probed'\n").string();
  std::string file = (tmp / "cache/login-path").string();
  std::vector<std::string> env = {"HOME=" + (tmp / "home").string(), "PATH=/usr/bin:/bin"};
  std::string answer = (tmp / "tools").string() + ":/usr/bin";
  const std::time_t now = 1'800'000'000;

  KeptFixture() { fs::create_directories(tmp / "home"); }
  std::string Key() const { return kept::Key(shell, env); }
};

TEST(LoginPathKept, ReusedOnlyUnderTheSameConditions) {
  struct Case {
    std::string name;
    std::function<void(KeptFixture&)> change;
    bool reused;
  } cases[] = {
      {"nothing changed", [](KeptFixture&) {}, true},
      {"a parent shell's own variables", [](KeptFixture& f) {
         f.env.push_back("_=/usr/bin/vusk");
         f.env.push_back("OLDPWD=/elsewhere");
       }, true},
      {"another folder", [](KeptFixture& f) { f.env.push_back("PWD=/cases/other"); }, true},
      {"a start-up file appears",
       [](KeptFixture& f) { f.tmp.Write("home/.bashrc", "export PATH=/new:$PATH\n"); }, false},
      {"another variable", [](KeptFixture& f) { f.env.push_back("NVM_DIR=/x"); }, false},
      {"another home", [](KeptFixture& f) { f.env[0] = "HOME=" + (f.tmp / "other").string(); },
       false},
      {"the shell replaced", [](KeptFixture& f) {
         fs::remove(f.shell);
         Script(f.tmp, "bin/bash", "echo '__BRIMLOW_PATH__=/other'\n");
       }, false},
      {"a folder of the answer made", [](KeptFixture& f) { fs::create_directories(f.tmp / "tools"); },
       false},
      {"an hour later", [](KeptFixture& f) {
         const_cast<std::time_t&>(f.now) += kept::kMaxAgeSeconds;
       }, false},
      {"the clock set back", [](KeptFixture& f) { const_cast<std::time_t&>(f.now) -= 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptFixture f;
    const std::string key = f.Key();
    ASSERT_EQ(key.size(), 64u);
    kept::Keep(f.file, key, f.answer, f.now);
    c.change(f);
    const std::optional<std::string> found = kept::Find(f.file, f.Key(), f.now);
    EXPECT_EQ(found.has_value(), c.reused);
    if (c.reused) EXPECT_EQ(*found, f.answer);
  }
  // Another shell's start-up files are not known: nothing is kept for it.
  KeptFixture f;
  EXPECT_EQ(kept::Key(Script(f.tmp, "bin/fish", "exit 0\n").string(), f.env), "");
  struct stat st {};
  kept::Keep(f.file, f.Key(), f.answer, f.now);
  ASSERT_EQ(stat(f.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The program's run: a kept answer stands in for the probe, and a probed one is kept.
TEST(LoginPathKept, CachedShellPathReusesAndKeeps) {
  KeptFixture f;
  const std::string runs = (f.tmp / "runs").string();
  fs::remove(f.shell);
  f.shell = Script(f.tmp, "bin/bash", "echo run >> " + runs + "\necho '__BRIMLOW_PATH__=/probed'\n")
                .string();
  testing::EnvOverride shell("SHELL", f.shell);
  SetKeptAnswersFile(f.file);
  kept::Keep(f.file, f.Key(), "/kept/bin", std::time(nullptr));
  EXPECT_EQ(CachedShellPath(Context::Background(), f.env), "/kept/bin");
  EXPECT_FALSE(fs::exists(runs));
  // Another shell of that name elsewhere is probed, and its answer kept beside the first.
  const std::string other = Script(f.tmp, "other/bash", "echo '__BRIMLOW_PATH__=/other/bin'\n");
  testing::EnvOverride shell2("SHELL", other);
  EXPECT_EQ(CachedShellPath(Context::Background(), f.env), "/other/bin");
  SetKeptAnswersFile("");
  EXPECT_EQ(kept::Find(f.file, kept::Key(other, f.env), std::time(nullptr)), "/other/bin");
  EXPECT_EQ(kept::Find(f.file, f.Key(), std::time(nullptr)), "/kept/bin");
}

// What lies at the file's place is never trusted, followed or waited for.
TEST(LoginPathKept, HostileFilesAreNotRead) {
  KeptFixture f;
  const std::string key = f.Key();
  // The answer's folders: tools is missing, /usr/bin is there.
  const std::string good = key + " " + std::to_string(f.now) + " 01 " + f.answer + "\n";
  const std::string target = f.tmp.Write("elsewhere", good).string();
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(kept::Find(target, key, f.now), f.answer);  // the same lines in a plain file of ours
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a link to a good file", [&](const std::string& p) { fs::create_symlink(target, p); }},
      {"a link to the zero device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const std::string& p) { fs::create_directories(p); }},
      {"a line cut short", [&](const std::string& p) {
         std::ofstream(p) << good.substr(0, good.size() - 1);
       }},
      {"a bad time", [&](const std::string& p) {
         std::ofstream(p) << key + " -5 00 " + f.answer + "\n";
       }},
      {"writable by others", [&](const std::string& p) {
         std::ofstream(p) << good;
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
       }},
      {"larger than the cap", [&](const std::string& p) {
         std::ofstream(p) << good << std::string(kept::kMaxFileBytes, '#') << "\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (f.tmp / ("hostile/" + c.name)).string();
    fs::create_directories(f.tmp / "hostile");
    c.make(file);
    EXPECT_EQ(kept::Find(file, key, f.now), std::nullopt);
  }
  // A keep replaces a link rather than writing through it.
  const std::string link = (f.tmp / "hostile/a link to a good file").string();
  kept::Keep(link, key, "/replaced", f.now);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::ReadFile(target), good);
  EXPECT_EQ(kept::Find(link, key, f.now), "/replaced");
}

// Writers at once each replace the file whole: it always reads back, and the last write stays.
TEST(LoginPathKept, ConcurrentWritersLeaveAWholeFile) {
  KeptFixture f;
  std::vector<std::thread> writers;
  std::atomic<bool> torn{false};
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        const std::string key(64, static_cast<char>('a' + w));
        kept::Keep(f.file, key, "/w" + std::to_string(w), f.now);
        if (kept::Find(f.file, key, f.now) == std::nullopt) {
          // Another writer may have replaced the file since: only a torn read is a fault.
          std::ifstream in(f.file);
          std::string line;
          while (std::getline(in, line)) {
            if (line.size() < 67) torn = true;
          }
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_FALSE(torn);
  kept::Keep(f.file, std::string(64, 'z'), "/last", f.now);
  EXPECT_EQ(kept::Find(f.file, std::string(64, 'z'), f.now), "/last");
}

}  // namespace
}  // namespace vusk::loginpath
