#include "internal/cli/setup_console.h"

#include <csignal>
#include <termios.h>
#include <unistd.h>

#include "internal/cli/theme.h"

namespace vusk::cli {
namespace {

// The terminal state to put back when a signal ends the process while echo is off.
struct termios g_saved_mode;
volatile sig_atomic_t g_saved_fd = -1;

void RestoreAndReraise(int sig) {
  if (g_saved_fd >= 0) tcsetattr(g_saved_fd, TCSANOW, &g_saved_mode);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Echo off on `fd` for its lifetime (canonical input stays, so the line is still edited by the
// terminal).
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (fd < 0 || !isatty(fd) || tcgetattr(fd, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    g_saved_mode = saved_;
    g_saved_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = RestoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignals; ++i) sigaction(kSignalList[i], &sa, &old_[i]);
    if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
      Restore();
      return;
    }
    fd_ = fd;
  }
  ~EchoOff() {
    if (fd_ < 0) return;
    tcsetattr(fd_, TCSANOW, &saved_);
    Restore();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return fd_ >= 0; }

 private:
  static constexpr int kSignals = 4;
  static constexpr int kSignalList[kSignals] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  void Restore() {
    for (int i = 0; i < kSignals; ++i) sigaction(kSignalList[i], &old_[i], nullptr);
    g_saved_fd = -1;
  }
  int fd_ = -1;
  struct termios saved_ {};
  struct sigaction old_[kSignals] {};
};

std::string Painted(const cliColor& c, std::string_view text) { return paint(c, text); }

}  // namespace

std::string askSecret(const setupConsole& con, std::string_view label) {
  std::string answer;
  {
    EchoOff quiet(con.keyTTY);
    answer = ask(*con.in, con.out, label, "");
  }
  // The typed line's newline was not echoed.
  std::fputc('\n', con.out);
  std::fflush(con.out);
  return answer;
}

void writeLine(std::FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

std::string faint(std::string_view text) { return Painted(activeCLITheme().faint, text); }
std::string success(std::string_view text) { return Painted(activeCLITheme().success, text); }
std::string accent(std::string_view text) { return Painted(activeCLITheme().accent, text); }
std::string bold(std::string_view text) {
  if (!colorEnabled()) return std::string(text);
  return "\x1b[1m" + std::string(text) + "\x1b[0m";
}

}  // namespace vusk::cli
