// Owns the terminal while a full-screen view runs: raw mode, the alternate screen, mouse
// reports and bracketed paste, and puts everything back on every way out: Restore(), the
// destructor, exit(), SIGTERM/SIGINT/SIGHUP/SIGQUIT and the crash signals (restored, then the
// signal's default action), and Ctrl+Z (restored while stopped, re-entered on resume). One at a time per process.
//   auto term = VUSK_TRY(Terminal::Open(STDIN_FILENO, STDOUT_FILENO));
//   term->Write(DiffFrames(nullptr, grid));
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tui/input.h"

namespace vusk::tui {

struct TerminalSize {
  int cols = 80, rows = 24;
};

class Terminal {
 public:
  // Alternate: a full screen of its own with mouse reports. Inline: drawn in place at the
  // bottom of the normal screen (see InlineRenderer), the mouse left to the terminal.
  enum class Screen { Alternate, Inline };
  static Result<std::unique_ptr<Terminal>> Open(int in_fd, int out_fd,
                                                Screen screen = Screen::Alternate);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Leaves raw mode and the alternate screen; safe to call more than once.
  void Restore();
  Status Write(std::string_view bytes);
  // The window's size as last read: at Open and whenever TakeRedraw answers true (a window size
  // change, a resume or a hand-over), not per call, since a frame asks for it every time.
  TerminalSize Size() const { return size_; }
  // True once after each window size change or resume from a stop (redraw everything); the
  // size is read again first.
  bool TakeRedraw();
  // Waits up to timeout_ms for input; a lone ESC becomes the Escape key after a quiet period.
  // Readable bytes on the wake descriptor (see SetWakeFd) end the wait early, with no events.
  std::vector<InputEvent> Read(int timeout_ms);
  // A descriptor (the read end of a pipe) that other tasks write a byte to when the loop that
  // reads keys has other work; Read drains it. -1 for none.
  void SetWakeFd(int fd) { wake_fd_ = fd; }
  // Stops the process as Ctrl+Z does in a shell, with the terminal restored meanwhile.
  void Suspend();
  // Hands the terminal to an outside program (an editor, the system opener): leaves raw mode
  // and the alternate screen, calls `run`, which starts the program and waits for it, then takes
  // both back and asks for a full redraw. Meanwhile the interrupt, quit and stop keys are the
  // program's: this process ignores them, so Ctrl+C in the editor does not end the chat.
  Status HandOver(const std::function<Status()>& run);
  // Puts text on the system clipboard through the terminal (OSC 52).
  Status Copy(std::string_view text);

 private:
  Terminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) { size_ = ReadSize(); }
  TerminalSize ReadSize() const;
  int in_fd_, out_fd_;
  TerminalSize size_;
  int wake_fd_ = -1;
  InputDecoder decoder_;
};

}  // namespace vusk::tui
