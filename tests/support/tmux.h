// A detached tmux pane on a server of the test's own, for driving a terminal program as a user
// would: capture what it shows, type at it, resize it.
//   TmuxPane pane(100, 30, "exec ./demo");
//   ASSERT_TRUE(pane.WaitFor("ready"));
//   pane.SendKeys("Up M-b");
#pragma once

#include <functional>
#include <string>

#include "tests/support/wait.h"

namespace vusk::testing {

// Runs a shell command and returns what it printed (standard error included).
std::string ShellOutput(const std::string& command);

class TmuxPane {
 public:
  // Starts `command` (run by sh) in a new pane of the given size; Available() tells whether tmux
  // could be started at all.
  TmuxPane(int cols, int rows, const std::string& command);
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  static bool Installed();
  std::string Capture() const;
  // tmux send-keys arguments, e.g. "Up M-b C-Left", "-l text" or "-H 1b 5b".
  void SendKeys(const std::string& keys) const;
  // Any other tmux command aimed at the pane's session, e.g. "resize-window -x 60".
  std::string Tmux(const std::string& command) const;
  // Waits until the pane shows `text`.
  bool WaitFor(const std::string& text) const;

 private:
  std::string tmux_;
};

}  // namespace vusk::testing
