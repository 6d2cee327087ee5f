// Test helper: runs part of a test in a fresh process of this test binary. A test process has
// threads (fake servers, the deadline timer, process keepers); a child forked from it that runs
// our code can block for ever on a lock another thread held at the fork. Instead the test starts
// the binary again (posix_spawn, nothing of ours between fork and exec) with a filter naming a
// helper test that does the job, skipped unless the environment names it:
//
//   TEST(Store, ChildJobIncrement) {
//     auto args = testing::ChildJobArgs("increment");
//     if (!args) GTEST_SKIP() << "runs only as a child job";
//     ::_exit(Increment((*args)[0]) ? 0 : 1);
//   }
//   pid_t pid = testing::StartChildJob({"Store.ChildJobIncrement", "increment", {path}});
//   int status = 0;
//   ASSERT_TRUE(testing::WaitChild(pid, &status));
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/processes.h"
#include "tests/support/spawn.h"

extern char** environ;

namespace vusk::testing {

inline constexpr char kChildJobVar[] = "VUSK_TEST_CHILD_JOB";
inline constexpr char kChildArgVar[] = "VUSK_TEST_CHILD_ARG";  // followed by the argument's index

struct ChildJob {
  std::string test;               // the helper test, "Suite.Name"
  std::string job;                // what ChildJobArgs in it asks for
  std::vector<std::string> args;  // handed over through the environment
  int fd3 = -1;                   // a descriptor the job finds as 3 (a pipe back, say)
  bool new_group = false;         // a process group of its own, led by the child
};

// Starts `job`; the child's process id, or -1 when it could not be started.
inline pid_t StartChildJob(const ChildJob& job) {
  SpawnSpec spec;
  spec.argv = {"/proc/self/exe", "--gtest_filter=" + job.test};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("VUSK_TEST_CHILD_", 0) != 0) spec.env.push_back(entry);
  }
  spec.env.push_back(std::string(kChildJobVar) + "=" + job.job);
  for (size_t i = 0; i < job.args.size(); ++i) {
    spec.env.push_back(kChildArgVar + std::to_string(i) + "=" + job.args[i]);
  }
  spec.fd3 = job.fd3;
  spec.new_group = job.new_group;
  return SpawnChild(spec);
}

// The job's arguments when this process was started as job `name`; nothing otherwise.
inline std::optional<std::vector<std::string>> ChildJobArgs(const std::string& name) {
  const char* job = std::getenv(kChildJobVar);
  if (job == nullptr || name != job) return std::nullopt;
  std::vector<std::string> args;
  for (size_t i = 0;; ++i) {
    const char* arg = std::getenv((kChildArgVar + std::to_string(i)).c_str());
    if (arg == nullptr) return args;
    args.push_back(arg);
  }
}

// Waits for `pid` to end (or stop, with WUNTRACED in `options`) and fills `status`; false when
// it has not within `limit`: the child is then killed and reaped, so a hung child fails its test
// instead of hanging the run.
inline bool WaitChild(pid_t pid, int* status, int options = 0,
                      std::chrono::milliseconds limit = kProcessWait) {
  int ignored = 0;
  if (status == nullptr) status = &ignored;
  if (pid <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t got = ::waitpid(pid, status, options | WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// In a job started with a start line: tells the test it is ready and waits for the word to go,
// so that two processes really run at the same time, whatever their start-up took.
inline void ChildJobAtStartLine() {
  char c = 'r';
  (void)!::write(3, &c, 1);
  (void)!::read(3, &c, 1);
  ::close(3);
}

// A job with a start line (descriptor 3 of the job): Ready() waits until it has reached
// ChildJobAtStartLine(), Go() lets it run. A job still running when this goes is killed.
class StartedChildJob {
 public:
  explicit StartedChildJob(ChildJob job) {
    int line[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) return;
    job.fd3 = line[1];
    pid_ = StartChildJob(job);
    ::close(line[1]);
    line_ = line[0];
  }
  ~StartedChildJob() {
    if (line_ >= 0) ::close(line_);
    if (pid_ > 0) WaitChild(pid_, nullptr, 0, std::chrono::milliseconds(0));
  }
  StartedChildJob(const StartedChildJob&) = delete;
  StartedChildJob& operator=(const StartedChildJob&) = delete;

  bool Ready() {
    pollfd p{line_, POLLIN, 0};
    char c = 0;
    return pid_ > 0 && ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kProcessWait).count())) == 1 &&
           ::read(line_, &c, 1) == 1 && c == 'r';
  }
  void Go() {
    char c = 'g';
    (void)!::write(line_, &c, 1);
  }
  // Kills the job with SIGKILL, as a crash or a forced quit would end it, and reaps it.
  bool Kill() {
    if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) return false;
    return Wait(nullptr);
  }
  // As WaitChild; the job is reaped either way.
  bool Wait(int* status) {
    const bool ended = WaitChild(pid_, status);
    pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
  int line_ = -1;
};

// Runs `n` copies of `job` at once, copy i with "i" after its arguments: all reach their start
// line before any goes. True when every one ended with status 0 within the wait.
inline bool RunChildJobs(int n, const ChildJob& job) {
  std::vector<std::unique_ptr<StartedChildJob>> copies;
  bool all = true;
  for (int i = 0; i < n; ++i) {
    ChildJob copy = job;
    copy.args.push_back(std::to_string(i));
    copies.push_back(std::make_unique<StartedChildJob>(copy));
  }
  for (auto& copy : copies) all = copy->Ready() && all;
  for (auto& copy : copies) copy->Go();
  for (auto& copy : copies) {
    int status = 0;
    all = copy->Wait(&status) && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
  }
  return all;
}

}  // namespace vusk::testing
