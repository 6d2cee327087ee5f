/*
 * Controls a terminal program by running tmux commands through the shell. The constructor builds
 * the command prefix that the other pane methods reuse, so they all reach the same private server,
 * which the destructor kills.
 */
#include "tests/support/tmux.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace vusk::testing {

// Returns empty text if the shell cannot be started; the exit status is dropped.
std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool TmuxPane::Installed() { return !ShellOutput("command -v tmux").empty(); }

TmuxPane::TmuxPane(int cols, int rows, const std::string& command) {
  static int counter = 0;
  // Process id and counter keep panes and parallel test processes on separate servers, and
  // /dev/null replaces the user's configuration.
  tmux_ = "tmux -L vusk-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + " -f /dev/null";
  std::string quoted = "'";
  // Each single quote closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  ShellOutput(tmux_ + " new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) +
              " -s t " + quoted);
}

TmuxPane::~TmuxPane() { ShellOutput(tmux_ + " kill-server"); }

std::string TmuxPane::Capture() const { return ShellOutput(tmux_ + " capture-pane -p -t t"); }

void TmuxPane::SendKeys(const std::string& keys) const { ShellOutput(tmux_ + " send-keys -t t " + keys); }

std::string TmuxPane::Tmux(const std::string& command) const { return ShellOutput(tmux_ + " " + command); }

bool TmuxPane::WaitFor(const std::string& text) const {
  return WaitUntil([&] { return Capture().find(text) != std::string::npos; });
}

}  // namespace vusk::testing
