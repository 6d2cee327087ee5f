#include "internal/loginpath/loginpath.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/loginpath/kept.h"
#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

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
  std::time_t now = 1'800'000'000;

  KeptFixture() { fs::create_directories(tmp / "home"); }
  kept::Conditions Conditions() const { return kept::Examine(shell, env); }
};

// An answer is found only for the same conditions, and is current only while nothing it was
// probed from changed.
TEST(LoginPathKept, FoundForTheSameConditionsAndCurrentWhileNothingChanged) {
  enum Outcome { kCurrent, kStandsIn, kNone };
  struct Case {
    std::string name;
    std::function<void(KeptFixture&)> before;  // before the answer is kept
    std::function<void(KeptFixture&)> change;  // after
    Outcome outcome;
  } cases[] = {
      {"nothing changed", {}, [](KeptFixture&) {}, kCurrent},
      {"a parent shell's own variables", {}, [](KeptFixture& f) {
         f.env.push_back("_=/usr/bin/vusk");
         f.env.push_back("OLDPWD=/elsewhere");
       }, kCurrent},
      {"another folder", {}, [](KeptFixture& f) { f.env.push_back("PWD=/cases/other"); }, kCurrent},
      {"a start-up file appears", {},
       [](KeptFixture& f) { f.tmp.Write("home/.bashrc", "export PATH=/new:$PATH\n"); }, kStandsIn},
      {"a start-up file edited with its size and time kept",
       [](KeptFixture& f) { f.tmp.Write("home/.profile", "PATH=/old:$PATH\n"); },
       [](KeptFixture& f) {
         const std::string path = (f.tmp / "home/.profile").string();
         struct stat st {};
         ASSERT_EQ(stat(path.c_str(), &st), 0);
         f.tmp.Write("home/.profile", "PATH=/new:$PATH\n");
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }, kStandsIn},
      {"the file $ENV names edited",
       [](KeptFixture& f) {
         f.env.push_back("ENV=" + f.tmp.Write("env.sh", "PATH=/a:$PATH\n").string());
       },
       [](KeptFixture& f) { f.tmp.Write("env.sh", "PATH=/b:/c:$PATH\n"); }, kStandsIn},
      {"the shell replaced", {}, [](KeptFixture& f) {
         fs::remove(f.shell);
         Script(f.tmp, "bin/bash", "echo '__BRIMLOW_PATH__=/other'\n");
       }, kStandsIn},
      {"a folder of the answer made", {},
       [](KeptFixture& f) { fs::create_directories(f.tmp / "tools"); }, kStandsIn},
      {"an hour later", {}, [](KeptFixture& f) { f.now += kept::kMaxAgeSeconds; }, kStandsIn},
      {"the clock set back", {}, [](KeptFixture& f) { f.now -= 1; }, kStandsIn},
      {"an empty answer", [](KeptFixture& f) { f.answer.clear(); }, [](KeptFixture&) {},
       kStandsIn},
      {"another variable", {}, [](KeptFixture& f) { f.env.push_back("NVM_DIR=/x"); }, kNone},
      {"another home", {},
       [](KeptFixture& f) { f.env[0] = "HOME=" + (f.tmp / "other").string(); }, kNone},
      {"another shell of that name", {},
       [](KeptFixture& f) { f.shell = Script(f.tmp, "other/bash", "exit 0\n").string(); }, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptFixture f;
    if (c.before) c.before(f);
    const kept::Conditions kept_for = f.Conditions();
    ASSERT_EQ(kept_for.key.size(), 64u);
    kept::Keep(f.file, kept_for, f.answer, f.now);
    c.change(f);
    const std::optional<kept::Kept> found = kept::Find(f.file, f.Conditions(), f.now);
    ASSERT_EQ(found.has_value(), c.outcome != kNone);
    if (!found) continue;
    EXPECT_EQ(found->value, f.answer);
    EXPECT_EQ(found->current, c.outcome == kCurrent);
  }
  // Another shell's start-up files are not known: nothing is kept for it.
  KeptFixture f;
  EXPECT_EQ(kept::Examine(Script(f.tmp, "bin/fish", "exit 0\n").string(), f.env).key, "");
  struct stat st {};
  kept::Keep(f.file, f.Conditions(), f.answer, f.now);
  ASSERT_EQ(stat(f.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The program's run without a refresher: a current answer stands in for the probe, one that is
// not is probed again here, and a probed one is kept.
TEST(LoginPathKept, CachedShellPathReusesAndKeeps) {
  KeptFixture f;
  const std::string runs = (f.tmp / "runs").string();
  fs::remove(f.shell);
  f.shell = Script(f.tmp, "bin/bash", "echo run >> " + runs + "\necho '__BRIMLOW_PATH__=/probed'\n")
                .string();
  testing::EnvOverride shell("SHELL", f.shell);
  SetKeptAnswersFile(f.file);
  kept::Keep(f.file, f.Conditions(), "/kept/bin", std::time(nullptr));
  EXPECT_EQ(CachedShellPath(Context::Background(), f.env), "/kept/bin");
  EXPECT_FALSE(fs::exists(runs));
  // Another shell of that name elsewhere, its answer kept an hour ago: probed here, and its
  // answer kept beside the first.
  const std::string other = Script(f.tmp, "other/bash", "echo '__BRIMLOW_PATH__=/other/bin'\n");
  kept::Keep(f.file, kept::Examine(other, f.env), "/old/bin",
             std::time(nullptr) - kept::kMaxAgeSeconds);
  testing::EnvOverride shell2("SHELL", other);
  EXPECT_EQ(CachedShellPath(Context::Background(), f.env), "/other/bin");
  SetKeptAnswersFile("");
  const std::time_t now = std::time(nullptr);
  EXPECT_EQ(kept::Find(f.file, kept::Examine(other, f.env), now)->value, "/other/bin");
  EXPECT_EQ(kept::Find(f.file, f.Conditions(), now)->value, "/kept/bin");
}

// What lies at the file's place is never trusted, followed or waited for, and a keep replaces it
// with a file of ours.
TEST(LoginPathKept, HostileFilesAreNotReadAndAreReplaced) {
  KeptFixture f;
  const kept::Conditions c = f.Conditions();
  // The answer's folders: tools is missing, /usr/bin is there.
  const std::string good =
      c.key + " " + c.files + " " + std::to_string(f.now) + " 01 " + f.answer + "\n";
  const std::string target = f.tmp.Write("elsewhere", good).string();
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(kept::Find(target, c, f.now).has_value());  // the same lines in a plain file of ours
  EXPECT_TRUE(kept::Find(target, c, f.now)->current);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a link to a good file", [&](const std::string& p) { fs::create_symlink(target, p); }},
      {"a link to the zero device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a line cut short", [&](const std::string& p) {
         std::ofstream(p) << good.substr(0, good.size() - 1);
       }},
      {"a bad time", [&](const std::string& p) {
         std::ofstream(p) << c.key + " " + c.files + " -5 00 " + f.answer + "\n";
       }},
      {"an answer of an older format", [&](const std::string& p) {
         std::ofstream(p) << c.key + " " + std::to_string(f.now) + " 01 " + f.answer + "\n";
       }},
      {"garbage", [&](const std::string& p) {
         std::ofstream(p) << std::string("\xff\xfe\0 \n\n", 6) << c.key << "  \n" << std::string(300, ' ')
                          << "\n";
       }},
      {"writable by others", [&](const std::string& p) {
         std::ofstream(p) << good;
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
       }},
      {"larger than the cap", [&](const std::string& p) {
         std::ofstream(p) << good << std::string(kept::kMaxFileBytes, '#') << "\n";
       }},
  };
  for (const Case& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    const std::string file = (f.tmp / ("hostile/" + hostile.name)).string();
    fs::create_directories(f.tmp / "hostile");
    hostile.make(file);
    EXPECT_EQ(kept::Find(file, c, f.now), std::nullopt);
    kept::Keep(file, c, "/replaced", f.now);
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(kept::Find(file, c, f.now).has_value());
    EXPECT_EQ(kept::Find(file, c, f.now)->value, "/replaced");
  }
  EXPECT_EQ(testing::ReadFile(target), good);  // never written through the link
  // A folder at its place is neither read nor replaced.
  fs::create_directories(f.tmp / "hostile/a folder");
  kept::Keep((f.tmp / "hostile/a folder").string(), c, "/replaced", f.now);
  EXPECT_EQ(kept::Find((f.tmp / "hostile/a folder").string(), c, f.now), std::nullopt);
}

// Writers at once each replace the file whole: it always reads back, and the last write stays.
TEST(LoginPathKept, ConcurrentWritersLeaveAWholeFile) {
  KeptFixture f;
  std::vector<std::thread> writers;
  std::atomic<bool> torn{false};
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        const kept::Conditions c{std::string(64, static_cast<char>('a' + w)), std::string(64, '0')};
        kept::Keep(f.file, c, "/w" + std::to_string(w), f.now);
        if (kept::Find(f.file, c, f.now) == std::nullopt) {
          // Another writer may have replaced the file since: only a torn read is a fault.
          std::ifstream in(f.file);
          std::string line;
          while (std::getline(in, line)) {
            if (line.size() < 2 * 64 + 4) torn = true;
          }
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_FALSE(torn);
  const kept::Conditions last{std::string(64, 'f'), std::string(64, '1')};
  kept::Keep(f.file, last, "/last", f.now);
  EXPECT_EQ(kept::Find(f.file, last, f.now)->value, "/last");
}

// Runs of the program (fresh processes of this test binary) and their refreshers.
constexpr char kRefreshJob[] = "LoginPathRefresh.ChildJobRefresh";

TEST(LoginPathRefresh, ChildJobRefresh) {
  if (!testing::ChildJobArgs("refresh")) GTEST_SKIP() << "runs only as a child job";
  ::_exit(RunBackgroundRefresh(3));
}

// Args: the kept file, $SHELL, then the environment. Writes its answer to descriptor 3.
TEST(LoginPathRefresh, ChildJobRun) {
  auto args = testing::ChildJobArgs("run");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  setenv("SHELL", (*args)[1].c_str(), 1);
  SetKeptAnswersFile((*args)[0]);
  SetBackgroundRefresher({{"/proc/self/exe", std::string("--gtest_filter=") + kRefreshJob},
                          {"VUSK_TEST_CHILD_JOB=refresh"}});
  const std::string answer = CachedShellPath(
      Context::Background(), std::vector<std::string>(args->begin() + 2, args->end()));
  ::_exit(write(3, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 1);
}

// A login shell whose answer is the file "answer", that counts its probes in "runs" and answers
// only while the file "go" exists.
struct RefreshFixture : KeptFixture {
  std::string runs = (tmp / "runs").string();
  RefreshFixture() {
    fs::remove(shell);
    shell = Script(tmp, "bin/bash",
                   "echo run >> '" + runs + "'\n"
                   "while [ ! -e '" + (tmp / "go").string() + "' ]; do sleep 0.02; done\n"
                   "printf '\\n__BRIMLOW_PATH__=%s\\n' \"$(cat '" + (tmp / "answer").string() + "')\"\n")
                .string();
  }
  // One run: what it answered, or "<failed>" when it did not end by itself.
  std::string Run() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "<failed>";
    std::vector<std::string> args = {file, shell};
    args.insert(args.end(), env.begin(), env.end());
    const pid_t pid = testing::StartChildJob({"LoginPathRefresh.ChildJobRun", "run", args, out[1]});
    close(out[1]);
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
    close(out[0]);
    int status = 0;
    if (!testing::WaitChild(pid, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return "<failed>";
    }
    return answer;
  }
  size_t Probes() const {
    const std::string text = fs::exists(runs) ? testing::ReadFile(runs) : "";
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  bool CurrentIs(const std::string& value) const {
    const auto found = kept::Find(file, Conditions(), std::time(nullptr));
    return found && found->current && found->value == value;
  }
};

TEST(LoginPathRefresh, AChangedStartUpFileIsProbedInTheBackgroundForTheNextRun) {
  RefreshFixture f;
  f.tmp.Write("home/.profile", "PATH=/first:$PATH\n");
  f.tmp.Write("answer", "/first/bin");
  f.tmp.Write("go", "");
  EXPECT_EQ(f.Run(), "/first/bin");  // nothing kept: the first run probes
  EXPECT_EQ(f.Run(), "/first/bin");  // unchanged: kept, not probed
  EXPECT_EQ(f.Probes(), 1u);

  // The profile changes; the shell's answer waits until "go" is back. The run answers at once
  // with the kept answer, so it never waited for the probe it started.
  fs::remove(f.tmp / "go");
  f.tmp.Write("home/.profile", "PATH=/second:$PATH\n");
  f.tmp.Write("answer", "/second/bin");
  EXPECT_EQ(f.Run(), "/first/bin");
  ASSERT_TRUE(testing::WaitUntil([&] { return f.Probes() == 2; }));
  f.tmp.Write("go", "");
  ASSERT_TRUE(testing::WaitUntil([&] { return f.CurrentIs("/second/bin"); }));
  EXPECT_EQ(f.Run(), "/second/bin");
  EXPECT_EQ(f.Run(), "/second/bin");
  EXPECT_EQ(f.Probes(), 2u);  // the runs of unchanged files started no probe either
}

// A refresher whose shell never answers: each try is killed at its time-out, the process ends
// with nothing left behind, and the answer kept before stays (not current, so asked again).
TEST(LoginPathRefresh, AHungProbeIsKilledAtItsTimeOut) {
  RefreshFixture f;
  const std::string pids = (f.tmp / "pids").string();
  fs::remove(f.shell);
  f.shell = Script(f.tmp, "bin/bash", "echo $$ >> '" + pids + "'\nexec sleep 600\n").string();
  kept::Keep(f.file, f.Conditions(), "/kept/bin", std::time(nullptr) - kept::kMaxAgeSeconds);
  std::string request = f.shell + '\0' + f.file + '\0';
  for (const std::string& e : f.env) request += e + '\0';
  const int fd = memfd_create("request", MFD_CLOEXEC);
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = testing::StartChildJob({kRefreshJob, "refresh", {}, fd});
  close(fd);
  int status = 0;
  ASSERT_TRUE(testing::WaitChild(pid, &status, 0, std::chrono::seconds(kRefreshLimitSeconds + 10)));
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kRefreshLimitSeconds));
  std::istringstream started(testing::ReadFile(pids));
  size_t tries = 0;
  for (pid_t shell; started >> shell; ++tries) {
    EXPECT_TRUE(testing::WaitUntil([&] { return kill(shell, 0) != 0; }));
  }
  EXPECT_EQ(tries, 3u);
  const auto found = kept::Find(f.file, f.Conditions(), std::time(nullptr));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->value, "/kept/bin");
  EXPECT_FALSE(found->current);
}

}  // namespace
}  // namespace vusk::loginpath
