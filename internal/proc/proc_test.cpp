#include "internal/proc/proc.h"

#include "internal/proc/capped_run.h"
#include "internal/proc/quiet_write.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_job.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::proc {
namespace {

using namespace std::chrono_literals;

// Reads from `fd` until `n` lines arrived or the pipe closed (bounded by a time-out).
std::vector<std::string> ReadLines(int fd, size_t n) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::count(text.begin(), text.end(), '\n') < static_cast<long>(n) &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[256];
  for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(r));
  return text;
}

// A process state letter from /proc ('Z' for a zombie), or 0 when the process is gone.
char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Orphaned grandchildren are handed to this test process, so that it can reap them and tell
// for certain how they ended.
class ProcTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // A shell that starts two background sleeps in its own group, prints their ids and waits.
  std::unique_ptr<Command> StartShellWithGrandchildren(bool own_group, const char* script) {
    auto cmd = std::make_unique<Command>("sh", std::vector<std::string>{"-c", script});
    cmd->stdout_mode = Stdio::kPipe;
    if (own_group) SetProcessGroupKill(cmd.get());
    EXPECT_TRUE(cmd->Start().ok());
    for (const auto& line : ReadLines(cmd->StdoutFd(), 2)) grandchildren_.push_back(std::stoi(line));
    EXPECT_EQ(grandchildren_.size(), 2u);
    return cmd;
  }

  // Reaps a grandchild and returns the signal that ended it (0 for a normal exit).
  static int ReapSignal(pid_t pid) {
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid) return -1;
    return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  }

  std::vector<pid_t> grandchildren_;
};

constexpr const char* kTwoSleepsAndWait = "sleep 30 & echo $!; sleep 30 & echo $!; wait";

TEST_F(ProcTreeTest, KillTreeLeavesNoGrandchild) {
  auto cmd = StartShellWithGrandchildren(true, kTwoSleepsAndWait);
  const pid_t pid = *cmd->Pid();
  for (pid_t g : grandchildren_) EXPECT_EQ(getpgid(g), pid);

  KillTree(cmd.get());
  auto status = cmd->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(status->String(), "signal: killed");
  for (pid_t g : grandchildren_) EXPECT_EQ(ReapSignal(g), SIGKILL) << g;
  EXPECT_EQ(kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  for (pid_t g : grandchildren_) EXPECT_EQ(ProcState(g), 0) << g;
}

TEST_F(ProcTreeTest, WithoutOwnGroupOnlyTheProcessIsKilled) {
  auto cmd = StartShellWithGrandchildren(false, kTwoSleepsAndWait);
  KillTree(cmd.get());
  EXPECT_EQ(cmd->Wait()->signal, SIGKILL);
  for (pid_t g : grandchildren_) {
    char state = ProcState(g);
    EXPECT_TRUE(state != 0 && state != 'Z') << "grandchild " << g << " should live on";
    kill(g, SIGKILL);
    EXPECT_EQ(ReapSignal(g), SIGKILL);
  }
}

TEST_F(ProcTreeTest, KillTreeAfterTheLeaderExitedReachesItsGroup) {
  auto cmd = StartShellWithGrandchildren(true, "sleep 30 & echo $!; sleep 30 & echo $!");
  auto status = cmd->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0);
  KillTree(cmd.get());
  for (pid_t g : grandchildren_) EXPECT_EQ(ReapSignal(g), SIGKILL) << g;
}

TEST_F(ProcTreeTest, KillTreeWhileAnotherThreadWaits) {
  Command cmd("sleep", {"30"});
  SetProcessGroupKill(&cmd);
  ASSERT_TRUE(cmd.Start().ok());
  Result<ExitStatus> seen = Error::New("not waited");
  std::thread waiter([&] { seen = cmd.Wait(); });
  std::this_thread::sleep_for(50ms);
  KillTree(&cmd);
  waiter.join();
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->signal, SIGKILL);
  EXPECT_EQ(cmd.Wait()->signal, SIGKILL);  // a second Wait gives the same status
}

TEST_F(ProcTreeTest, DestroyingAnUnwaitedCommandKillsAndReapsIt) {
  pid_t pid;
  {
    Command cmd("sleep", {"30"});
    SetProcessGroupKill(&cmd);
    ASSERT_TRUE(cmd.Start().ok());
    pid = *cmd.Pid();
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcCommandTest, NothingHappensWithoutAProcess) {
  Command cmd("sleep", {"30"});
  KillTree(nullptr);
  KillTree(&cmd);
  LowPriorityStarted(nullptr);
  LowPriorityStarted(&cmd);
  SetProcessGroupKill(nullptr);
  PrepareShellPATHProbe(nullptr);
  EXPECT_FALSE(cmd.Started());
  EXPECT_FALSE(cmd.Pid().has_value());
  EXPECT_EQ(cmd.Wait().error().Text(), "exec: not started");
}

TEST(ProcCommandTest, MarksKeepEachOtherAndTakeEffect) {
  Command cmd("sleep", {"30"});
  SetProcessGroupKill(&cmd);
  PrepareShellPATHProbe(&cmd);
  ASSERT_TRUE(cmd.sys_proc_attr.has_value());
  EXPECT_TRUE(cmd.sys_proc_attr->Setpgid);
  EXPECT_TRUE(cmd.sys_proc_attr->Setsid);
  ASSERT_TRUE(cmd.Start().ok());
  const pid_t pid = *cmd.Pid();
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(getpgid(pid), pid);

  errno = 0;
  const int own_nice = getpriority(PRIO_PROCESS, 0);
  LowPriorityStarted(&cmd);
  if (own_nice <= 10) {
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 10);
  }
  KillTree(&cmd);
  EXPECT_EQ(cmd.Wait()->signal, SIGKILL);
  LowPriorityStarted(&cmd);  // reaped: nothing to do
}

TEST(ProcCommandTest, StreamsEnvironmentAndFolder) {
  testing::TempDir dir;
  Command cmd("sh", {"-c", "cat; printf '%s|%s' \"$VUSK_X\" \"$(pwd)\"; echo oops >&2; exit 3"});
  cmd.env = std::vector<std::string>{"VUSK_X=值", "PATH=/usr/bin:/bin"};
  cmd.dir = dir.path().string();
  cmd.stdin_mode = Stdio::kPipe;
  cmd.stdout_mode = Stdio::kPipe;
  cmd.stderr_mode = Stdio::kToStdout;
  ASSERT_TRUE(cmd.Start().ok());
  ASSERT_EQ(write(cmd.StdinFd(), "in\n", 3), 3);
  cmd.CloseStdin();
  auto status = cmd.Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->String(), "exit status 3");
  EXPECT_EQ(ReadAll(cmd.StdoutFd()), "in\n值|" + dir.path().string() + "oops\n");
  EXPECT_EQ(cmd.Start().error().Text(), "exec: already started");
}

// A shell under a keeper, its output on a pipe.
std::unique_ptr<Command> StartKept(const std::string& script, const std::string& dir = "") {
  auto cmd = std::make_unique<Command>("bash", std::vector<std::string>{"-c", script});
  cmd->stdout_mode = Stdio::kPipe;
  cmd->stderr_mode = Stdio::kToStdout;
  cmd->dir = dir;
  SetProcessGroupKill(cmd.get());
  SetKeepDescendants(cmd.get());
  EXPECT_TRUE(cmd->Start().ok());
  return cmd;
}

TEST(ProcKeeperTest, KillTreeEndsDescendantsThatLeftTheGroupOrSession) {
  const std::vector<std::string> sleeps =
      testing::UniqueSleeps({"3101", "3102", "3103", "3104", "3105"});
  auto cmd = StartKept("setsid sleep " + sleeps[0] + " & (sleep " + sleeps[1] +
                       " &); nohup sleep " + sleeps[2] + " >/dev/null 2>&1 & setsid -f sleep " +
                       sleeps[3] + "; (setsid bash -c 'sleep " + sleeps[4] +
                       " & wait' &); sleep 0.2; echo ready; sleep 100");
  EXPECT_EQ(ReadLines(cmd->StdoutFd(), 1), std::vector<std::string>{"ready"});
  EXPECT_EQ(testing::AwaitSleeps(sleeps, sleeps.size()).size(), sleeps.size());
  KillTree(cmd.get());
  auto status = cmd->WaitAll();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(testing::RunningSleeps(sleeps).empty());
}

TEST(ProcKeeperTest, WaitReportsTheCommandAndWaitAllItsLeftovers) {
  testing::TempDir dir;
  auto cmd = StartKept(
      "(while [ ! -e go ]; do sleep 0.02; done; sleep 0.1; touch done) >/dev/null 2>&1 & exit 3",
      dir.path().string());
  auto status = cmd->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(ReadAll(cmd->StdoutFd()), "");  // nothing holds the output open, not even the keeper
  std::ofstream(dir / "go").flush();
  status = cmd->WaitAll();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 3);
  EXPECT_TRUE(std::filesystem::exists(dir / "done"));
}

TEST(ProcKeeperTest, KillOfItsOwnGroupCannotReachTheKeeper) {
  const std::vector<std::string> sleep = testing::UniqueSleeps({"3106"});
  auto cmd = StartKept("setsid sleep " + sleep[0] + " & end=$((SECONDS + 60)); while [ $SECONDS -lt $end ]; do pgrep -f '^sleep " +
                       sleep[0] + "$' >/dev/null && break; sleep 0.01; done; kill -9 0");
  auto status = cmd->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(testing::RunningSleeps(sleep).size(), 1u);
  KillTree(cmd.get());
  EXPECT_TRUE(cmd->WaitAll().ok());
  EXPECT_TRUE(testing::RunningSleeps(sleep).empty());
}

TEST(ProcKeeperTest, ReleasedLeftoversLiveOnAndAnEndedCommandTakesTheRest) {
  const std::vector<std::string> sleeps = testing::UniqueSleeps({"3107", "3108"});
  auto released = StartKept("setsid sleep " + sleeps[0] + " >/dev/null 2>&1 &");
  EXPECT_EQ(released->Wait()->code, 0);
  ReleaseDescendants(released.get());
  released.reset();
  // The leftover may not have started its sleep yet.
  const std::vector<std::string> left = testing::AwaitSleeps({sleeps[0]}, 1);
  EXPECT_EQ(left.size(), 1u);
  for (const std::string& found : left) kill(std::stoi(found), SIGKILL);
  EXPECT_TRUE(testing::SleepsEnd({sleeps[0]}));

  {
    auto kept = StartKept("setsid sleep " + sleeps[1] + " >/dev/null 2>&1 &");
    EXPECT_EQ(kept->Wait()->code, 0);
  }
  EXPECT_TRUE(testing::RunningSleeps({sleeps[1]}).empty());
}

// A command lives as long as its Command, not as long as the thread that started it.
TEST(ProcKeeperTest, CommandOutlivesTheThreadThatStartedIt) {
  auto cmd = std::make_unique<Command>("cat");
  cmd->stdin_mode = Stdio::kPipe;
  cmd->stdout_mode = Stdio::kPipe;
  SetProcessGroupKill(cmd.get());
  SetKeepDescendants(cmd.get());
  pid_t starter = 0;
  std::thread([&] {
    starter = static_cast<pid_t>(gettid());
    ASSERT_TRUE(cmd->Start().ok());
  }).join();
  // The kernel tells a dead parent's children before the thread's entry goes.
  const std::string task = "/proc/self/task/" + std::to_string(starter);
  (void)::vusk::testing::WaitUntil([&] { return !(std::filesystem::exists(task)); });
  ASSERT_FALSE(std::filesystem::exists(task));
  // A keeper told so kills the command at once; nothing may end the pipe here.
  pollfd p{cmd->StdoutFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "the command's output ended";
  ASSERT_EQ(write(cmd->StdinFd(), "still here\n", 11), 11);
  EXPECT_EQ(ReadLines(cmd->StdoutFd(), 1), std::vector<std::string>{"still here"});
  cmd->CloseStdin();
  auto status = cmd->WaitAll();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0);
}

// The keeper starts the command itself: it runs with the signal state, the folder and a process
// group of its own just as a command started directly does, with no signal blocked.
TEST(ProcKeeperTest, TheCommandStartsAsADirectOneDoes) {
  testing::TempDir dir;
  std::string seen[2];
  for (bool kept : {false, true}) {
    Command cmd("sh", {"-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status; pwd; "
                             "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ ] && echo leader"});
    cmd.dir = dir.path().string();
    cmd.stdout_mode = Stdio::kPipe;
    SetProcessGroupKill(&cmd);
    if (kept) SetKeepDescendants(&cmd);
    ASSERT_TRUE(cmd.Start().ok());
    seen[kept] = ReadAll(cmd.StdoutFd());
    auto status = cmd.WaitAll();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 0) << seen[kept];
  }
  EXPECT_NE(seen[1].find("SigBlk:\t0000000000000000\n"), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find(dir.path().string() + "\nleader\n"), std::string::npos) << seen[1];
  EXPECT_EQ(seen[1], seen[0]);
}

// The keeper is a program of its own beside ours, started with no environment: only the
// command holds the command's variables (secrets among them), whoever lists processes by them.
TEST(ProcKeeperTest, OnlyTheCommandHoldsItsEnvironment) {
  Command cmd("sh", {"-c", "echo \"$VUSK_KEPT_MARK\"; cat >/dev/null"});
  cmd.env = std::vector<std::string>{"VUSK_KEPT_MARK=值 with spaces", "PATH=/usr/bin:/bin"};
  cmd.stdin_mode = Stdio::kPipe;
  cmd.stdout_mode = Stdio::kPipe;
  SetKeepDescendants(&cmd);
  ASSERT_TRUE(cmd.Start().ok());
  EXPECT_EQ(ReadLines(cmd.StdoutFd(), 1), std::vector<std::string>{"值 with spaces"});
  const std::string keeper = "/proc/" + std::to_string(*cmd.Pid());
  std::ifstream environ_file(keeper + "/environ", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(environ_file), {}), "");
  EXPECT_EQ(std::filesystem::read_symlink(keeper + "/exe").filename(), "vusk-keeper");
  cmd.CloseStdin();
  auto status = cmd.WaitAll();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0);
}

// A forked copy of us (a test's worker, say) has none of our threads and still starts them.
// The fork is the point here, so it stays: the only other thread is the keeper's forker, which
// only waits on its condition variable between requests and never holds an allocator lock.
TEST(ProcKeeperTest, ForkedChildStartsKeptCommands) {
  Command before("true");
  SetKeepDescendants(&before);
  ASSERT_TRUE(before.Start().ok());
  ASSERT_TRUE(before.WaitAll().ok());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Command inner("sh", {"-c", "exit 7"});
    SetKeepDescendants(&inner);
    if (!inner.Start().ok()) ::_exit(1);
    auto status = inner.WaitAll();
    ::_exit(status.ok() ? status->code : 2);
  }
  int raw = 0;
  ASSERT_TRUE(vusk::testing::WaitChild(child, &raw));
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 7);
}

// The owner of kept commands as a child job: starts the script (args[0]) in folder args[2] from a
// thread that ends at once, under a keeper that ends everything at once ("now"), after a grace
// ("grace"), or through the capped runner ("capped", on a thread that waits for it), then waits
// at its start line for the test to kill it.
TEST(ProcKeeperTest, ChildJobOwner) {
  auto args = testing::ChildJobArgs("own");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  const std::string script = (*args)[0], mode = (*args)[1], dir = (*args)[2];
  if (mode == "capped") {
    std::thread([=] {
      (void)RunCapped("/bin/sh", {"-c", script}, {.timeout = std::chrono::seconds(300), .dir = dir});
    }).detach();
  } else {
    auto* cmd = new Command("/bin/sh", {"-c", script});  // never reaped: its owner is killed
    cmd->dir = dir;
    SetKeepDescendants(cmd);
    if (mode == "grace") SetGraceOnOwnerDeath(cmd);
    bool started = false;
    std::thread([&] { started = cmd->Start().ok(); }).join();
    if (!started) ::_exit(1);
  }
  testing::ChildJobAtStartLine();
  ::_exit(0);
}

// Nothing a program started outlives it, however it dies (SIGKILL here): not what left the
// command's session, not a command started from a thread that ended long before. With a grace
// the command is first asked to stop, so it can save, and one that ignores the request is
// killed once the grace is over.
TEST(ProcKeeperTest, NothingOutlivesAKilledOwner) {
  struct Case {
    const char* name;
    const char* mode;
    const char* stop;   // what the script does on SIGTERM
    bool saves;         // writes "saved" as it stops
    bool lingers;       // still runs two seconds after its owner died
  };
  const Case cases[] = {
      {"at once", "now", "trap '' TERM", false, false},
      {"a grace in which it saves", "grace", "trap 'echo saved > saved; exit 0' TERM", true, false},
      {"a grace it ignores", "grace", "trap '' TERM", false, true},
      {"the capped runner", "capped", "trap '' TERM", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string base = std::to_string(3110 + 2 * n++);
    const std::vector<std::string> sleeps = testing::UniqueSleeps({base + "1", base + "2"});
    const std::string script = "setsid sleep " + sleeps[0] + " & " + std::string(c.stop) + "; sleep " +
                               sleeps[1] + " & while :; do wait; done";
    testing::StartedChildJob owner({"ProcKeeperTest.ChildJobOwner", "own", {script, c.mode, dir.path().string()}});
    ASSERT_TRUE(owner.Ready());
    ASSERT_EQ(testing::AwaitSleeps(sleeps, 2).size(), 2u);
    ASSERT_TRUE(owner.Kill());
    if (c.lingers) {
      std::this_thread::sleep_for(2s);
      EXPECT_EQ(testing::RunningSleeps(sleeps).size(), 2u) << "killed before the grace was over";
    }
    EXPECT_TRUE(testing::SleepsEnd(sleeps)) << "outlived its owner";
    EXPECT_EQ(std::filesystem::exists(dir / "saved"), c.saves);
  }
}

TEST(ProcCommandTest, StartErrors) {
  Command missing("vusk-no-such-program");
  EXPECT_EQ(missing.Start().error().Text(),
            "exec: \"vusk-no-such-program\": executable file not found in $PATH");
  // A folder of our own that surely does not exist (a test elsewhere may create /nonexistent).
  testing::TempDir dir;
  const std::string gone = (dir.path() / "missing").string();
  for (bool kept : {false, true}) {
    Command absent(gone + "/prog");
    if (kept) SetKeepDescendants(&absent);
    Status started = absent.Start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().Text(), "fork/exec " + gone + "/prog: no such file or directory");
    EXPECT_FALSE(absent.Started());
    Command nowhere("/bin/true");
    nowhere.dir = gone;
    if (kept) SetKeepDescendants(&nowhere);
    started = nowhere.Start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().Text(), "fork/exec /bin/true: no such file or directory");
    EXPECT_FALSE(nowhere.Started());
  }
  // An empty or relative entry of the search path is never searched.
  std::filesystem::path fake = dir.Write("vusk-fake-tool", "#!/bin/sh\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const char* path : {":/nonexistent", "/nonexistent:.", "bin:"}) {
    testing::EnvOverride env("PATH", path);
    EXPECT_EQ(LookPath("vusk-fake-tool"), "") << path;
  }
  {
    testing::EnvOverride env("PATH", "/nonexistent:" + dir.path().string());
    EXPECT_EQ(LookPath("vusk-fake-tool"), fake.string());
  }
  std::filesystem::current_path(cwd);
}

// A write to a pipe whose reader is gone is EPIPE, not a SIGPIPE that ends the program, and it
// leaves no SIGPIPE pending for the thread; one that was pending before stays pending.
TEST(WriteQuietly, ClosedReaderIsEpipeWithoutSignal) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  for (bool pending_before : {false, true}) {
    SCOPED_TRACE(pending_before);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    if (pending_before) pthread_kill(pthread_self(), SIGPIPE);
    errno = 0;
    EXPECT_EQ(WriteQuietly(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE) == 1, pending_before);
    if (pending_before) {
      timespec zero{};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    close(fds[1]);
  }
}

}  // namespace
}  // namespace vusk::proc
