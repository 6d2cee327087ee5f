// The loop that runs the chat screen on a terminal: keys, pastes, mouse reports and window sizes
// from the terminal layer, the controller's events from the queue, the results of background
// work and the spinner and elapsed timers all become messages of the one update task; after each
// pass the frame is drawn (full-screen: only the cells that changed; native scrollback: the
// committed lines printed above the bottom area, which is redrawn in place).
//
//   chatProgram prog(model);
//   sink->setWake(prog.eventWaker());
//   Status st = prog.run(STDIN_FILENO, STDOUT_FILENO);
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/chat/chat_tui.h"

namespace vusk::tui {
class InlineRenderer;
class Terminal;
struct TerminalSize;
}

namespace vusk::chat {

class chatProgram : public chatHost {
 public:
  explicit chatProgram(chatTUI& model);
  ~chatProgram() override;
  chatProgram(const chatProgram&) = delete;
  chatProgram& operator=(const chatProgram&) = delete;

  // Runs until the screen quits or requestQuit; the terminal is restored on every way out.
  Status run(int in_fd, int out_fd);
  // Safe from any task (the signal task's quit message).
  void requestQuit();
  // Wakes the loop from any task.
  std::function<void()> waker();
  // Wakes the loop for a queued event (given to the event sink): not while the loop waits for a
  // paced frame (it takes the queued events when the frame is due), and once until the loop has
  // taken the wake-up, so that a stream of deltas costs a wake-up per frame, not per delta.
  std::function<void()> eventWaker();

  void quit() override;
  void spawn(std::function<std::function<void(chatTUI&)>(const Context&)> work) override;
  void suspend() override;
  void copyToClipboard(const std::string& text) override;
  Status handOver(const std::function<Status()>& run) override;

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void joinFinished();
  // The committed lines printed above the inline bottom area (native scrollback mode).
  std::string printAbove(tui::InlineRenderer& view, const std::vector<std::string>& committed,
                         const tui::TerminalSize& size);

  chatTUI& m_;
  // The self-pipe that wakes the loop; shared with every waker handed out, so that a late
  // wake-up from another task never writes into a descriptor number reused meanwhile.
  struct wakePipe {
    int fds[2] = {-1, -1};
    std::atomic<bool> pacing{false};     // the loop waits for a paced frame
    std::atomic<bool> signalled{false};  // an event's wake-up is in the pipe, not yet taken
    wakePipe();
    ~wakePipe();
    void write() const;
  };
  std::shared_ptr<wakePipe> wake_ = std::make_shared<wakePipe>();
  std::shared_ptr<std::atomic<bool>> quit_ = std::make_shared<std::atomic<bool>>(false);
  Context ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<Channel<std::function<void(chatTUI&)>>> results_;
  std::vector<task> tasks_;
  tui::Terminal* term_ = nullptr;
};

// Writes ESC [3J ESC [2J ESC [H and `rows` line feeds, so the inline bottom area starts on the
// terminal's last rows.
void prepareNativeScrollback(std::FILE* out, int rows);

}  // namespace vusk::chat
