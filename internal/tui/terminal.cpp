#include "internal/tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vusk::tui {
namespace {

constexpr std::string_view kEnterFull =
    "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b[?1002h\x1b[?1006h\x1b[?2004h";
constexpr std::string_view kLeaveFull =
    "\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[0m\x1b[?25h\x1b[?1049l";
// Inline views leave the mouse to the terminal so that its scrollback and selection still work.
constexpr std::string_view kEnterInline = "\x1b[?25l\x1b[?2004h";
constexpr std::string_view kLeaveInline = "\x1b[?2004l\x1b[0m\x1b[?25h";
// Bytes after a lone ESC within this time belong to a sequence.
constexpr int kEscapeWaitMs = 30;

// State the signal handlers read: plain values only, set before the handlers are installed.
struct Active {
  std::atomic<bool> on{false};
  std::atomic<bool> redraw{false};
  int in_fd = -1, out_fd = -1;
  std::string_view enter, leave;
  termios saved{};
  termios raw{};
};
Active g_active;

// Ending signals, crashes included: the terminal is put back, then the signal's own action runs.
const int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Async-signal-safe: only write and tcsetattr.
void LeaveTerminal() {
  if (!g_active.on.exchange(false)) return;
  WriteAll(g_active.out_fd, g_active.leave.data(), g_active.leave.size());
  tcsetattr(g_active.in_fd, TCSAFLUSH, &g_active.saved);
}

void EnterTerminal() {
  tcsetattr(g_active.in_fd, TCSAFLUSH, &g_active.raw);
  WriteAll(g_active.out_fd, g_active.enter.data(), g_active.enter.size());
  g_active.on = true;
  g_active.redraw = true;
}

void OnExitSignal(int sig) {
  int saved_errno = errno;
  LeaveTerminal();
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved_errno;
}

void OnStop(int) {
  int saved_errno = errno;
  bool was_on = g_active.on;
  LeaveTerminal();
  signal(SIGTSTP, SIG_DFL);
  // The signal is blocked while its handler runs: unblock it so the stop happens here.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTSTP);
  // Resumed: take the terminal back.
  signal(SIGTSTP, OnStop);
  if (was_on) EnterTerminal();
  errno = saved_errno;
}

void OnResize(int) { g_active.redraw = true; }

void Install(void (*handler)(int), int sig) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::Open(int in_fd, int out_fd, Screen screen) {
  if (g_active.on) return Error::New("terminal: already in use");
  if (!isatty(in_fd)) return Error::New("terminal: input is not a terminal");
  termios saved{};
  if (tcgetattr(in_fd, &saved) != 0)
    return Error::New(std::string("terminal: ") + std::strerror(errno));
  termios raw = saved;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  g_active.in_fd = in_fd;
  g_active.out_fd = out_fd;
  g_active.saved = saved;
  g_active.raw = raw;
  g_active.enter = screen == Screen::Alternate ? kEnterFull : kEnterInline;
  g_active.leave = screen == Screen::Alternate ? kLeaveFull : kLeaveInline;
  static bool registered = [] { return std::atexit(LeaveTerminal) == 0; }();
  (void)registered;
  for (int sig : kExitSignals) Install(OnExitSignal, sig);
  Install(OnStop, SIGTSTP);
  Install(OnResize, SIGWINCH);
  EnterTerminal();
  return std::unique_ptr<Terminal>(new Terminal(in_fd, out_fd));
}

Terminal::~Terminal() { Restore(); }

void Terminal::Restore() {
  LeaveTerminal();
  for (int sig : kExitSignals) signal(sig, SIG_DFL);
  signal(SIGTSTP, SIG_DFL);
  signal(SIGWINCH, SIG_DFL);
}

Status Terminal::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(out_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::New(std::string("terminal: write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

TerminalSize Terminal::ReadSize() const {
  winsize ws{};
  if (ioctl(out_fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {};
  return {ws.ws_col, ws.ws_row};
}

bool Terminal::TakeRedraw() {
  if (!g_active.redraw.exchange(false)) return false;
  size_ = ReadSize();
  return true;
}

std::vector<InputEvent> Terminal::Read(int timeout_ms) {
  pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  if (poll(fds, wake_fd_ >= 0 ? 2 : 1, timeout_ms) <= 0) return decoder_.Flush();
  if (wake_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
    char drain[256];
    while (read(wake_fd_, drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
    }
  }
  if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) return {};
  pollfd p{in_fd_, POLLIN, 0};
  char buf[4096];
  ssize_t n = read(in_fd_, buf, sizeof buf);
  if (n <= 0) return {};
  auto events = decoder_.Feed(std::string_view(buf, static_cast<size_t>(n)));
  // A lone ESC (or Alt prefix) waits briefly for the rest of its sequence, also after keys
  // read with it: a quick double Esc arrives as ESC ESC, and its second press must not wait
  // for the next key.
  if (decoder_.Waiting() && poll(&p, 1, kEscapeWaitMs) <= 0) {
    for (InputEvent& e : decoder_.Flush()) events.push_back(std::move(e));
  }
  return events;
}

void Terminal::Suspend() {
  bool was_on = g_active.on;
  LeaveTerminal();
  kill(getpid(), SIGSTOP);
  if (was_on) EnterTerminal();
}

Status Terminal::HandOver(const std::function<Status()>& run) {
  const bool was_on = g_active.on;
  LeaveTerminal();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const int keys[] = {SIGINT, SIGQUIT, SIGTSTP};
  struct sigaction saved[3];
  for (int i = 0; i < 3; ++i) sigaction(keys[i], &ignore, &saved[i]);
  Status st = run();
  for (int i = 0; i < 3; ++i) sigaction(keys[i], &saved[i], nullptr);
  // Half a key sequence from before the hand-over means nothing afterwards.
  decoder_ = InputDecoder();
  if (was_on) EnterTerminal();
  g_active.redraw = true;
  return st;
}

Status Terminal::Copy(std::string_view text) {
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "\x1b]52;c;";
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16 |
                 static_cast<unsigned char>(text[i + 1]) << 8 |
                 static_cast<unsigned char>(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kBase64[(v >> s) & 63];
  }
  if (i < text.size()) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < text.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += "\a";
  return Write(out);
}

}  // namespace vusk::tui
