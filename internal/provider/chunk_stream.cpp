#include "internal/provider/chunk_stream.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vusk::provider {
namespace detail {

// A pulled stream: the chunks of the last step, waiting for Recv. The queue is emptied before
// the next step runs, so its storage is kept and reused instead of allocated per chunk.
struct PullState : ChunkSink {
  std::vector<Chunk> queue;
  size_t next = 0;  // the first chunk of `queue` not yet taken
  ChunkStream::Step step;
  bool finished = false;  // the terminal chunk is queued

  bool Send(Chunk chunk) override {
    queue.push_back(std::move(chunk));
    return true;
  }
  bool Empty() const { return next == queue.size(); }
};

// The one-slot hand-over of a stream whose body runs on its own thread.
struct Rendezvous {
  std::mutex mu;  // guards slot, closed, abandoned
  std::condition_variable cv;
  std::optional<Chunk> slot;
  bool closed = false;     // the task delivered its terminal chunk
  bool abandoned = false;  // the consumer dropped the stream
  // Lock-free mirrors of the state above, so that a waiting side can spin briefly before it
  // sleeps: when both sides are busy, a hand-over then costs no thread switch.
  std::atomic<bool> has_item{false};
  std::atomic<bool> finished{false};
};

namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins while `waiting()` holds, at most a few microseconds (a pause takes 10 to 40 ns on
// current x86 parts), then the caller sleeps. A longer spin burns more than the wake-up it saves
// whenever chunks are paced by the network.
template <typename Pred>
void Spin(Pred waiting) {
  for (int i = 0; i < 100 && waiting(); i++) CpuRelax();
}

class HandOverSink final : public ChunkSink {
 public:
  explicit HandOverSink(std::shared_ptr<Rendezvous> r) : r_(std::move(r)) {}

  bool Send(Chunk chunk) override {
    {
      std::lock_guard lock(r_->mu);
      if (r_->abandoned) return false;
      r_->slot = std::move(chunk);
      r_->has_item.store(true, std::memory_order_release);
    }
    r_->cv.notify_all();
    Spin([&] {
      return r_->has_item.load(std::memory_order_acquire) && !r_->finished.load(std::memory_order_acquire);
    });
    std::unique_lock lock(r_->mu);
    r_->cv.wait(lock, [&] { return !r_->slot || r_->abandoned; });
    return !r_->abandoned;
  }

 private:
  std::shared_ptr<Rendezvous> r_;
};

Chunk Terminal(const Status& status) {
  Chunk last;
  if (status.ok()) {
    last.Type = ChunkDone;
  } else {
    last.Type = ChunkError;
    last.Err = status.error();
  }
  return last;
}

}  // namespace
}  // namespace detail

ChunkStream ChunkStream::Pull(std::function<void()> cancel, Step step) {
  ChunkStream stream;
  stream.pull_ = std::make_unique<detail::PullState>();
  stream.pull_->step = std::move(step);
  stream.cancel_ = std::move(cancel);
  return stream;
}

ChunkStream ChunkStream::Start(const Context& parent, Body body) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  return StartIn(ctx, cancel, std::move(body));
}

ChunkStream ChunkStream::StartIn(Context ctx, std::function<void()> cancel, Body body) {
  ChunkStream stream;
  stream.r_ = std::make_shared<detail::Rendezvous>();
  stream.cancel_ = std::move(cancel);
  stream.task_ = std::jthread([r = stream.r_, ctx = ctx, body = std::move(body)] {
    detail::HandOverSink sink(r);
    sink.Send(detail::Terminal(body(ctx, sink)));
    std::lock_guard lock(r->mu);
    r->closed = true;
    r->finished.store(true, std::memory_order_release);
    r->cv.notify_all();
  });
  return stream;
}

ChunkStream::ChunkStream(ChunkStream&& other) noexcept
    : pull_(std::move(other.pull_)),
      r_(std::move(other.r_)),
      cancel_(std::move(other.cancel_)),
      task_(std::move(other.task_)) {}

ChunkStream& ChunkStream::operator=(ChunkStream&& other) noexcept {
  if (this != &other) {
    Release();
    pull_ = std::move(other.pull_);
    r_ = std::move(other.r_);
    cancel_ = std::move(other.cancel_);
    task_ = std::move(other.task_);
  }
  return *this;
}

ChunkStream::~ChunkStream() { Release(); }

void ChunkStream::Release() {
  if (pull_) {
    if (cancel_) cancel_();
    pull_.reset();
  }
  if (r_) {
    {
      std::lock_guard lock(r_->mu);
      r_->abandoned = true;
      r_->slot.reset();
      r_->has_item.store(false, std::memory_order_release);
      r_->finished.store(true, std::memory_order_release);
      r_->cv.notify_all();
    }
    if (cancel_) cancel_();
    if (task_.joinable()) task_.join();
    r_.reset();
  }
  cancel_ = nullptr;
}

std::optional<Chunk> ChunkStream::Recv() {
  if (pull_) return RecvPulled();
  if (r_) return RecvHandedOver();
  return std::nullopt;
}

std::optional<Chunk> ChunkStream::RecvPulled() {
  detail::PullState& p = *pull_;
  if (p.Empty() && !p.queue.empty()) {
    p.queue.clear();
    p.next = 0;
  }
  while (p.Empty() && !p.finished) {
    Result<bool> more = p.step(p);
    if (!more.ok() || !*more) {
      p.queue.push_back(detail::Terminal(more.ok() ? Ok() : Status(more.error())));
      p.finished = true;
      // What the step holds (a connection, a parser) goes now, not when the stream is dropped.
      p.step = nullptr;
    }
  }
  if (p.Empty()) return std::nullopt;
  return std::move(p.queue[p.next++]);
}

std::optional<Chunk> ChunkStream::RecvHandedOver() {
  detail::Spin([&] {
    return !r_->has_item.load(std::memory_order_acquire) && !r_->finished.load(std::memory_order_acquire);
  });
  std::unique_lock lock(r_->mu);
  r_->cv.wait(lock, [&] { return r_->slot.has_value() || r_->closed; });
  if (!r_->slot) return std::nullopt;
  Chunk chunk = std::move(*r_->slot);
  r_->slot.reset();
  r_->has_item.store(false, std::memory_order_release);
  lock.unlock();
  r_->cv.notify_all();
  return chunk;
}

}  // namespace vusk::provider
