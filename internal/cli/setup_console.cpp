#include "internal/cli/setup_console.h"

#include "internal/chat/theme.h"
#include "internal/cli/terminal_mode.h"
#include "internal/tui/width.h"

namespace vusk::cli {
namespace {

// Echo off on `fd` for its lifetime (canonical input stays, so the line is still edited by the
// terminal).
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    (void)mode_.Enter(fd, [](termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL); });
  }

 private:
  TerminalMode mode_;
};

std::string Painted(const chat::cliColor& c, std::string_view text) { return chat::paint(c, text); }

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

std::string shown(std::string_view text) { return tui::Sanitize(text); }

std::string faint(std::string_view text) { return Painted(chat::activeCLITheme().faint, text); }
std::string success(std::string_view text) { return Painted(chat::activeCLITheme().success, text); }
std::string accent(std::string_view text) { return Painted(chat::activeCLITheme().accent, text); }
std::string bold(std::string_view text) {
  if (!chat::colorEnabled()) return std::string(text);
  return "\x1b[1m" + std::string(text) + "\x1b[0m";
}

}  // namespace vusk::cli
