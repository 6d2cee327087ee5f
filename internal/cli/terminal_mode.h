// A changed terminal mode (raw keys for a menu, echo off for a key prompt) that comes back on
// every way out: the end of the scope, and SIGINT, SIGTERM, SIGHUP or SIGQUIT while it is on
// (the previous mode is put back, then the signal ends the process as it would have).
#pragma once

#include <termios.h>

#include <csignal>
#include <functional>

#include "internal/base/error.h"

namespace vusk::cli {

class TerminalMode {
 public:
  TerminalMode() = default;
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

  // Applies `change` to the current mode of terminal `fd`. One mode at a time per process.
  Status Enter(int fd, const std::function<void(termios&)>& change);
  bool active() const { return fd_ >= 0; }

 private:
  void Leave();

  static constexpr int kSignals = 4;
  int fd_ = -1;
  termios saved_{};
  struct sigaction old_[kSignals]{};
};

}  // namespace vusk::cli
