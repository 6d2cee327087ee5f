/*
 * Runs a child process on a pseudo-terminal and checks that Terminal gives the terminal back when
 * a signal ends or stops that child. The fixture records the settings, starts the child on the
 * slave side and waits until it has taken the terminal. The tests then send a signal, collect the
 * child's status, and compare both the settings and the bytes seen on the master side.
 */
#include "internal/tui/terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/child_job.h"

namespace vusk::tui {
namespace {

constexpr std::string_view kAltOn = "\x1b[?1049h";
constexpr std::string_view kAltOff = "\x1b[?1049l";

// Reads the terminal side until `want` has appeared after `from` (or `limit` passes).
void ReadUntil(int master, std::string& seen, std::string_view want, size_t from = 0,
               std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  // Each round waits at most 10 ms, so the default limit allows 200 rounds. Running out is not
  // reported here; callers search the text themselves.
  for (int64_t i = 0; i < limit.count() / 10 && seen.find(want, from) == std::string::npos; ++i) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
    }
  }
}

// The program on the terminal of TerminalRestore (descriptor 3): takes it and waits for signals.
TEST(TerminalJob, ChildJobHoldTheTerminal) {
  if (!vusk::testing::ChildJobArgs("hold-terminal")) GTEST_SKIP() << "runs only as a child job";
  auto term = Terminal::Open(3, 3);
  if (!term.ok()) _exit(3);
  (void)(*term)->Write("ready\n");
  while (true) pause();
}

class TerminalRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    // The starting mode must be line-buffered, or the later check that ICANON is off would prove
    // nothing.
    ASSERT_TRUE(before_.c_lflag & ICANON);
    // A group of its own whose parent stays outside it: never orphaned, so a stop signal
    // really stops it whatever runs the test.
    vusk::testing::ChildJob job{"TerminalJob.ChildJobHoldTheTerminal", "hold-terminal"};
    job.fd3 = slave_;
    job.new_group = true;
    child_ = vusk::testing::StartChildJob(job);
    ASSERT_GT(child_, 0);
    // The child writes "ready" only after Open has returned, so its signal handlers are in place
    // before a test sends anything.
    ReadUntil(master_, seen_, "ready", 0, std::chrono::milliseconds(vusk::testing::kProcessWait));
    ASSERT_NE(seen_.find(kAltOn), std::string::npos);
    termios raw{};
    tcgetattr(slave_, &raw);
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO));
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      vusk::testing::WaitChild(child_, nullptr);
    }
    // The parent's own slave descriptor stays open until here, which lets ExpectRestored read the
    // settings after the child has ended.
    close(slave_);
    close(master_);
  }
  void ExpectRestored() {
    termios after{};
    tcgetattr(slave_, &after);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), before_.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
  }
  int master_ = -1, slave_ = -1;
  termios before_{};
  pid_t child_ = -1;
  std::string seen_;
};

// One signal per fixture run: each child takes the terminal once.
class TerminalSignalRestore : public TerminalRestore, public ::testing::WithParamInterface<int> {};

TEST_P(TerminalSignalRestore, EndingSignalRestoresAndStillEnds) {
  const int sig = GetParam();
  kill(child_, sig);
  int status = 0;
  const bool ended = vusk::testing::WaitChild(child_, &status);
  // Cleared before the assertions, so that TearDown does not signal or wait for a pid already
  // collected.
  child_ = -1;
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  ReadUntil(master_, seen_, kAltOff);
  EXPECT_NE(seen_.find(kAltOff), std::string::npos);
  ExpectRestored();
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignalRestore,
                         ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGSEGV, SIGABRT, SIGBUS));

TEST_F(TerminalRestore, StopRestoresAndResumeTakesTheTerminalBack) {
  kill(child_, SIGTSTP);
  int status = 0;
  ASSERT_TRUE(vusk::testing::WaitChild(child_, &status, WUNTRACED));
  EXPECT_TRUE(WIFSTOPPED(status));
  ReadUntil(master_, seen_, kAltOff);
  ExpectRestored();
  // The text seen so far already holds kAltOn from the start, so only bytes after this mark can
  // prove that the child entered again.
  size_t mark = seen_.size();
  kill(child_, SIGCONT);
  ReadUntil(master_, seen_, kAltOn, mark);
  EXPECT_NE(seen_.find(kAltOn, mark), std::string::npos);
}

}  // namespace
}  // namespace vusk::tui
