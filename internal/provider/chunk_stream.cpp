#include "internal/provider/chunk_stream.h"

#include <atomic>

namespace vusk::provider {
namespace detail {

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

// Spins a few microseconds while `waiting()` holds.
template <typename Pred>
void Spin(Pred waiting) {
  for (int i = 0; i < 4000 && waiting(); i++) CpuRelax();
}

}  // namespace
}  // namespace detail

bool ChunkSink::Send(Chunk chunk) {
  {
    std::lock_guard lock(r_->mu);
    if (r_->abandoned) return false;
    r_->slot = std::move(chunk);
    r_->has_item.store(true, std::memory_order_release);
  }
  r_->cv.notify_all();
  detail::Spin([&] {
    return r_->has_item.load(std::memory_order_acquire) && !r_->finished.load(std::memory_order_acquire);
  });
  std::unique_lock lock(r_->mu);
  r_->cv.wait(lock, [&] { return !r_->slot || r_->abandoned; });
  return !r_->abandoned;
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
    ChunkSink sink(r);
    Status status = body(ctx, sink);
    Chunk last;
    if (status.ok()) {
      last.Type = ChunkDone;
    } else {
      last.Type = ChunkError;
      last.Err = status.error();
    }
    sink.Send(std::move(last));
    std::lock_guard lock(r->mu);
    r->closed = true;
    r->finished.store(true, std::memory_order_release);
    r->cv.notify_all();
  });
  return stream;
}

ChunkStream::ChunkStream(ChunkStream&& other) noexcept
    : r_(std::move(other.r_)), cancel_(std::move(other.cancel_)), task_(std::move(other.task_)) {}

ChunkStream& ChunkStream::operator=(ChunkStream&& other) noexcept {
  if (this != &other) {
    Release();
    r_ = std::move(other.r_);
    cancel_ = std::move(other.cancel_);
    task_ = std::move(other.task_);
  }
  return *this;
}

ChunkStream::~ChunkStream() { Release(); }

void ChunkStream::Release() {
  if (!r_) return;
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

std::optional<Chunk> ChunkStream::Recv() {
  if (!r_) return std::nullopt;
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
