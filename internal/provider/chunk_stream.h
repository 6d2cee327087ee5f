// The hand-over queue between a provider's reading task and its consumer. The task runs on its
// own thread; every send waits until the consumer has taken the chunk, and the stream ends with
// exactly one ChunkDone or ChunkError, after which Recv yields nothing. Dropping the stream
// cancels the task's context, releases a blocked send and joins the thread.
//
//   auto stream = ChunkStream::Start(ctx, [](const Context& ctx, ChunkSink& sink) -> Status {
//     sink.Send({.Type = ChunkText, .Text = "hi"});
//     return Ok();                                  // becomes the ChunkDone
//   });
//   while (auto chunk = stream.Recv()) Handle(*chunk);
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/provider/message.h"

namespace vusk::provider {

namespace detail {
struct Rendezvous;
}

// The producing side, handed to the task body.
class ChunkSink {
 public:
  explicit ChunkSink(std::shared_ptr<detail::Rendezvous> r) : r_(std::move(r)) {}
  // Blocks until the consumer took the chunk; false when the consumer went away.
  bool Send(Chunk chunk);

 private:
  std::shared_ptr<detail::Rendezvous> r_;
};

class ChunkStream {
 public:
  // The body sends the non-terminal chunks; its result becomes the terminal chunk (Ok: ChunkDone,
  // an error: ChunkError). `ctx` of the body ends when the parent does or the stream is dropped.
  using Body = std::function<Status(const Context& ctx, ChunkSink& sink)>;
  static ChunkStream Start(const Context& parent, Body body);
  // Runs in `ctx`, which the caller made with Context::WithCancel and whose `cancel` the stream
  // calls when dropped (so work started in `ctx` before the stream existed ends with it).
  static ChunkStream StartIn(Context ctx, std::function<void()> cancel, Body body);

  ChunkStream(ChunkStream&&) noexcept;
  ChunkStream& operator=(ChunkStream&&) noexcept;
  ~ChunkStream();

  // The next chunk; nullopt once the terminal chunk was delivered.
  std::optional<Chunk> Recv();

 private:
  ChunkStream() = default;
  void Release();

  std::shared_ptr<detail::Rendezvous> r_;
  std::function<void()> cancel_;
  std::jthread task_;
};

}  // namespace vusk::provider
