// The ordered chunks of one model reply, handed to their consumer. Every stream ends with exactly
// one ChunkDone or ChunkError, after which Recv yields nothing; dropping a stream cancels its
// context and releases whatever produces its chunks. Chunks come from one of two producers:
//
//  - Pull: a step function that Recv runs on the consumer's own thread whenever no chunk is
//    waiting. The model clients read and parse their responses this way: a wake-up handed from
//    one thread to another costs far more CPU than parsing a chunk, most of all on virtual
//    machines, so a reply paced by the network must not pay one per chunk.
//
//      auto stream = ChunkStream::Pull(cancel, [](ChunkSink& sink) -> Result<bool> {
//        sink.Send({.Type = ChunkText, .Text = "hi"});
//        return false;                               // complete: ChunkDone follows
//      });
//
//  - Start: a body on a thread of its own whose every send waits until the consumer took the
//    chunk, for producers that cannot be cut into steps.
//
//      auto stream = ChunkStream::Start(ctx, [](const Context& ctx, ChunkSink& sink) -> Status {
//        sink.Send({.Type = ChunkText, .Text = "hi"});
//        return Ok();                                // becomes the ChunkDone
//      });
//
//   while (auto chunk = stream.Recv()) Handle(*chunk);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/provider/message.h"

namespace vusk::provider {

namespace detail {
struct Rendezvous;
struct PullState;
}  // namespace detail

// The producing side of a stream.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // Hands the chunk on (on a thread of its own: waits until the consumer took it); false when
  // the consumer went away.
  virtual bool Send(Chunk chunk) = 0;
};

class ChunkStream {
 public:
  // One step of a pulled stream: sends the chunks that one read of its source gave (perhaps
  // none) and tells whether more may follow. false: the reply is complete (ChunkDone follows);
  // an error ends the stream with ChunkError.
  using Step = std::function<Result<bool>(ChunkSink& sink)>;
  // `cancel` ends the context the step works in (made with Context::WithCancel); the stream
  // calls it when dropped, then destroys `step` and what it holds.
  static ChunkStream Pull(std::function<void()> cancel, Step step);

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

  // The next chunk; nullopt once the terminal chunk was delivered. One consumer at a time.
  std::optional<Chunk> Recv();

 private:
  ChunkStream() = default;
  void Release();
  std::optional<Chunk> RecvPulled();
  std::optional<Chunk> RecvHandedOver();

  std::unique_ptr<detail::PullState> pull_;
  std::shared_ptr<detail::Rendezvous> r_;
  std::function<void()> cancel_;
  std::jthread task_;
};

}  // namespace vusk::provider
