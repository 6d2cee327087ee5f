#include "internal/chat/chat_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "internal/tui/grid.h"
#include "internal/tui/inline.h"
#include "internal/tui/terminal.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSpinnerStep = std::chrono::milliseconds(80);
// While an answer streams, frames are paced by time: at most one per interval, however fast
// the deltas come. A key, a resize or a background result is drawn at once.
constexpr auto kFrameInterval = std::chrono::milliseconds(33);
// The time one pass may spend on queued events before keys are read again, so that a typed key
// shows within a frame or two even under a flood.
constexpr auto kEventBudget = std::chrono::milliseconds(8);

// The last `rows` lines of the frame: on a window too small for everything, the composer and
// status lines stay in sight.
std::string_view lastRows(std::string_view content, int rows) {
  size_t at = content.size();
  for (int n = 0; n < rows; ++n) {
    size_t nl = content.rfind('\n', at == 0 ? 0 : at - 1);
    if (nl == std::string_view::npos || at == 0) return content;
    at = nl;
  }
  return content.substr(at + 1);
}

}  // namespace

std::string chatProgram::printAbove(tui::InlineRenderer& view, const std::vector<std::string>& committed,
                                    const tui::TerminalSize& size) {
  std::string text;
  for (size_t i = 0; i < committed.size(); ++i) text += (i ? "\n" : "") + committed[i];
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // At most the rows above the bottom area per print, in order.
  const int chunk = size.rows <= 0 ? 100 : std::max(1, size.rows - m_.bottomRows());
  std::string bytes;
  for (const std::string& part : chunkLines(text, chunk)) bytes += view.PrintAbove(part, size.cols);
  return bytes;
}

void prepareNativeScrollback(std::FILE* out, int rows) {
  std::string bytes = "\033[3J\033[2J\033[H" + std::string(static_cast<size_t>(std::max(0, rows)), '\n');
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fflush(out);
}

chatProgram::chatProgram(chatTUI& model)
    : m_(model), ctx_(Context::Background()), results_(std::make_shared<Channel<std::function<void(chatTUI&)>>>()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

chatProgram::~chatProgram() {
  cancel_();
  for (task& t : tasks_) t.thread.join();
}

chatProgram::wakePipe::wakePipe() {
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
}

chatProgram::wakePipe::~wakePipe() {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

void chatProgram::wakePipe::write() const {
  // A full pipe already holds a wake-up; the byte is not needed then.
  if (fds[1] >= 0) (void)!::write(fds[1], "x", 1);
}

std::function<void()> chatProgram::waker() {
  return [pipe = wake_] { pipe->write(); };
}

std::function<void()> chatProgram::eventWaker() {
  return [pipe = wake_] {
    if (pipe->pacing.load() || pipe->signalled.exchange(true)) return;
    pipe->write();
  };
}

void chatProgram::requestQuit() {
  quit_->store(true);
  waker()();
}

void chatProgram::quit() { quit_->store(true); }

void chatProgram::joinFinished() {
  std::erase_if(tasks_, [](task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
}

void chatProgram::spawn(std::function<std::function<void(chatTUI&)>(const Context&)> work) {
  joinFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto results = results_;
  auto wake = waker();
  Context ctx = ctx_;
  tasks_.push_back({std::thread([work = std::move(work), results, wake, ctx, done] {
                      auto apply = work(ctx);
                      if (apply && !ctx.Done()) results->Send(std::move(apply));
                      done->store(true);
                      wake();
                    }),
                    done});
}

void chatProgram::suspend() {
  if (term_) term_->Suspend();
}

Status chatProgram::handOver(const std::function<Status()>& run) {
  if (!term_) return Error::New("no terminal to hand over");
  return term_->HandOver(run);
}

void chatProgram::copyToClipboard(const std::string& text) {
  if (term_) (void)term_->Copy(text);
}

Status chatProgram::run(int in_fd, int out_fd) {
  auto opened = tui::Terminal::Open(in_fd, out_fd,
                                    m_.nativeScrollback ? tui::Terminal::Screen::Inline : tui::Terminal::Screen::Alternate);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<tui::Terminal> term = std::move(*opened);
  term_ = term.get();
  term->SetWakeFd(wake_->fds[0]);
  tui::InlineRenderer inlineView;
  tui::ShownFrame shown;
  std::string lastContent;

  auto resize = [&] {
    tui::TerminalSize size = term->Size();
    m_.Update(windowSizeMsg{size.cols, size.rows});
    shown.Forget();
    lastContent.clear();
  };
  auto draw = [&]() -> Status {
    tui::TerminalSize size = term->Size();
    std::vector<std::string> committed = m_.takeCommitted();
    chatFrame frame = m_.View();
    if (m_.nativeScrollback) {
      std::string bytes;
      if (!committed.empty()) {
        inlineView.Frame(frame.content, size.cols);
        bytes += printAbove(inlineView, committed, size);
        lastContent = frame.content;
      } else if (frame.content != lastContent) {
        bytes += inlineView.Frame(frame.content, size.cols);
        lastContent = frame.content;
      }
      return bytes.empty() ? Ok() : term->Write(bytes);
    }
    if (frame.content == lastContent && shown.grid()) return Ok();
    lastContent = std::move(frame.content);
    return term->Write(shown.Show(lastRows(lastContent, size.rows), size.cols, size.rows));
  };

  resize();
  m_.Init(this);
  Status st = draw();
  Clock::time_point nextSpin = Clock::now() + kSpinnerStep;
  Clock::time_point lastDraw = Clock::now();
  bool framePending = false;  // events changed the model since the last frame
  // The last frame showed streamed events: more are likely within the interval, and they wait
  // for the next frame without waking the loop. An interval without events that show something
  // ends the pacing, so the first such event after a pause is drawn at once.
  bool pacedStream = false;
  // Rounded up: a wait cut down to 0 ms for the last fraction of a millisecond would spin.
  auto msUntil = [](Clock::time_point t) {
    return static_cast<int>(
        std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count(), 0, 1000));
  };
  while (st.ok() && !quit_->load()) {
    int timeout = 1000;
    const bool pace = framePending || pacedStream;
    if (pace) {
      // The spinner and the elapsed time move on with the paced frame, not in frames of their own.
      timeout = msUntil(lastDraw + kFrameInterval);
    } else if (m_.state == tuiRunning) {
      timeout = msUntil(std::min(nextSpin, m_.runStart + std::chrono::seconds(m_.elapsed + 1)));
    }
    // Events that come while a frame is pending wait for it; keys and results still wake.
    wake_->pacing.store(pace && timeout > 0);
    std::vector<tui::InputEvent> input = term->Read(timeout);
    wake_->pacing.store(false);
    wake_->signalled.store(false);
    bool urgent = !input.empty();
    if (term->TakeRedraw()) {
      resize();
      urgent = true;
    }
    for (const tui::InputEvent& ev : input) {
      if (quit_->load()) break;
      switch (ev.kind) {
        case tui::InputEvent::Kind::Key: m_.Update(keyMsg{ev}); break;
        case tui::InputEvent::Kind::Paste: m_.Update(pasteMsg{ev.text}); break;
        case tui::InputEvent::Kind::Mouse: m_.Update(mouseMsg{ev}); break;
        case tui::InputEvent::Kind::Reply: break;
      }
    }
    while (auto apply = results_->TryRecv()) {
      m_.Update(applyMsg{std::move(*apply)});
      urgent = true;
    }
    const Clock::time_point budget = Clock::now() + kEventBudget;
    // Events that showed nothing new (answer text short of the next stable line) keep the pace
    // of a stream without a frame: the frame would be the one already on screen.
    bool quietEvents = false;
    while (m_.eventCh && m_.eventCh->Size() > 0 && Clock::now() < budget) {
      m_.Update(queuedEventsMsg{});
      if (m_.lastUpdateShowedNothing()) {
        quietEvents = true;
      } else {
        framePending = true;
      }
    }
    // More waits than this pass took: come back without sleeping.
    if (m_.eventCh && m_.eventCh->Size() > 0) waker()();
    const Clock::time_point now = Clock::now();
    bool ticked = false, spun = false;
    if (m_.state == tuiRunning) {
      if (now >= nextSpin) {
        m_.Update(spinnerTickMsg{});
        nextSpin = now + kSpinnerStep;
        ticked = spun = true;
      }
      if (now >= m_.runStart + std::chrono::seconds(m_.elapsed + 1)) {
        m_.Update(elapsedTickMsg{});
        ticked = true;
        spun = false;
      }
    }
    // After an outside program had the terminal, everything is drawn anew.
    if (term->TakeRedraw()) {
      resize();
      urgent = true;
    }
    if (quit_->load()) break;
    // Such events need no pacing either: they do not wake the loop (eventSink), and the frame
    // is the one on screen.
    if (!framePending && now >= lastDraw + kFrameInterval) pacedStream = false;
    if (quietEvents && !framePending && !urgent && !ticked) continue;
    // Only the spinner moved: its one cell is drawn, the rest of the frame stays. The elapsed
    // time's step each second builds the whole frame, so that what only the controller knows
    // (a background job's end, say) shows within a second, as it does between turns.
    if (spun && !framePending && !urgent && !m_.nativeScrollback && shown.grid() && m_.stepSpinnerIn(lastContent)) {
      const tui::TerminalSize size = term->Size();
      st = term->Write(shown.Show(lastRows(lastContent, size.rows), size.cols, size.rows));
      continue;
    }
    if (urgent || !framePending || Clock::now() >= lastDraw + kFrameInterval) {
      st = draw();
      lastDraw = Clock::now();
      pacedStream = framePending;
      framePending = false;
    }
  }
  if (m_.nativeScrollback) {
    std::vector<std::string> committed = m_.takeCommitted();
    if (!committed.empty()) (void)term->Write(printAbove(inlineView, committed, term->Size()));
    (void)term->Write(inlineView.Clear());
  }
  term_ = nullptr;
  term->Restore();
  cancel_();
  return st;
}

}  // namespace vusk::chat
