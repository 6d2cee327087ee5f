/*
 * Switches a terminal's mode and puts the old one back, from Leave or from a signal handler. The
 * handler has no access to the object, so Enter copies the old mode and descriptor into globals
 * for it.
 */
#include "internal/cli/terminal_mode.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vusk::cli {
namespace {

constexpr int kSignalList[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What a signal handler puts back; only async-signal-safe calls touch it there.
termios g_saved_mode;
volatile sig_atomic_t g_saved_fd = -1;

void RestoreAndReraise(int sig) {
  if (g_saved_fd >= 0) tcsetattr(g_saved_fd, TCSANOW, &g_saved_mode);
  // The signal is blocked while its handler runs, so the raised one takes its default action once
  // the handler returns.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

Status TerminalMode::Enter(int fd, const std::function<void(termios&)>& change) {
  if (fd < 0 || !isatty(fd)) return Error::New("terminal mode: not a terminal");
  if (tcgetattr(fd, &saved_) != 0) return Error::New(std::string("terminal mode: ") + std::strerror(errno));
  termios mode = saved_;
  change(mode);
  // Globals first, then handlers, then the mode: a signal arriving in between finds a valid mode
  // to restore.
  g_saved_mode = saved_;
  g_saved_fd = fd;
  struct sigaction sa {};
  sa.sa_handler = RestoreAndReraise;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < kSignals; ++i) sigaction(kSignalList[i], &sa, &old_[i]);
  if (tcsetattr(fd, TCSANOW, &mode) != 0) {
    const int saved_errno = errno;
    for (int i = 0; i < kSignals; ++i) sigaction(kSignalList[i], &old_[i], nullptr);
    g_saved_fd = -1;
    return Error::New(std::string("terminal mode: ") + std::strerror(saved_errno));
  }
  fd_ = fd;
  return Ok();
}

void TerminalMode::Leave() {
  if (fd_ < 0) return;
  tcsetattr(fd_, TCSANOW, &saved_);
  g_saved_fd = -1;
  for (int i = 0; i < kSignals; ++i) sigaction(kSignalList[i], &old_[i], nullptr);
  fd_ = -1;
}

TerminalMode::~TerminalMode() { Leave(); }

}  // namespace vusk::cli
