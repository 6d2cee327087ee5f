/*
 * Runs a line-based JSON-RPC connection over two file descriptors. Serve reads on its own thread
 * and Dispatch sorts each message: requests and ordinary notifications go to detached threads,
 * while responses wake the caller waiting in Request. Writers share one output lock, and the first
 * failed write marks the output broken and cancels Serve. At the end Serve cancels its context,
 * waits for the handler threads and then fails the requests still pending. Handlers must be
 * registered before Serve, since the maps are read without a lock.
 */
#include "internal/acp/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <utility>

#include "internal/acp/wire.h"
#include "internal/proc/quiet_write.h"

namespace vusk::acp {

// The RPCError detail carries the code to ServeRequest, which looks it up there; an error without
// this detail is answered as kErrInternal.
Error NewRPCError(int code, std::string message) {
  return Error::New(message).WithDetail(std::make_shared<RPCError>(code, message));
}

struct Conn::Reply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::string result;

  void Deliver(std::optional<Error> e, std::string r) {
    std::lock_guard lock(mu);
    // The first outcome wins; a later one must not overwrite a result the waiter may already be
    // reading.
    if (done) return;
    done = true;
    err = std::move(e);
    result = std::move(r);
    cv.notify_all();
  }
};

// Running handler threads. Shared with the threads, so the last one may finish after Serve.
struct Conn::Tasks {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;

  // Testing and counting happen under one lock, so the cap holds even with several callers. Every
  // success needs one matching Done, or WaitIdle never returns.
  bool TryAdd(size_t cap) {
    std::lock_guard lock(mu);
    if (running >= cap) return false;
    ++running;
    return true;
  }
  void Done() {
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
  }
  void WaitIdle() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
  }
};

namespace {

Error Errno(std::string_view what) {
  return Error::New(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Conn::Conn(int in_fd, int out_fd, ConnOptions options)
    : in_fd_(in_fd), out_fd_(out_fd), options_(options), tasks_(std::make_shared<Tasks>()) {
  // Without the pipe the connection still works, but a cancelled context is noticed only once a
  // blocked read returns.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  // Non-blocking output makes a full pipe report EAGAIN, which WriteAllLocked needs to keep its
  // deadline.
  const int flags = ::fcntl(out_fd_, F_GETFL);
  if (flags >= 0) ::fcntl(out_fd_, F_SETFL, flags | O_NONBLOCK);
}

Conn::~Conn() {
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void Conn::Handle(std::string method, RequestHandler handler) {
  req_handlers_[std::move(method)] = std::move(handler);
}

void Conn::HandleNotify(std::string method, NotificationHandler handler) {
  notify_handlers_[std::move(method)] = std::move(handler);
}

void Conn::OnRequestRead(std::string method, std::function<void(std::string_view)> hook) {
  read_hooks_[std::move(method)] = std::move(hook);
}

void Conn::HandleNotifyInOrder(std::string method, NotificationHandler handler) {
  in_order_handlers_[std::move(method)] = std::move(handler);
}

Result<size_t> Conn::ReadSome(char* buf, size_t n) {
  for (;;) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Errno("acp: poll input");
    }
    // The wake-up is checked before the input, so a stop wins even when more data is ready. The
    // byte is never drained, so later reads stop as well.
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN) != 0) return Error::New("acp: reading stopped");
    // Any event counts, not just POLLIN: on a hang-up the read below returns 0, which signals the
    // end of input.
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(in_fd_, buf, n);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Errno("acp: read input");
    }
    return static_cast<size_t>(got);
  }
}

Status Conn::Serve(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  {
    std::lock_guard lock(serve_mu_);
    cancel_serve_ = cancel;
  }
  // poll cannot watch a context, so cancelling it writes a byte that wakes ReadSome.
  auto wake = ctx.OnCancel([this] {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  });
  LineReader reader([this](char* buf, size_t n) { return ReadSome(buf, n); }, kMaxMessageBytes);
  Status end;
  for (;;) {
    auto line = reader.Next();
    if (!line.ok()) {
      // A stop asked through the context reports the context's error, not the wake-up.
      if (ctx.Done()) {
        std::lock_guard lock(wmu_);
        // A broken output is the cause of the cancellation, so its error is reported ahead of the
        // context's.
        end = broken_ ? *broken_ : *ctx.Err();
      } else {
        end = std::move(line).error();
      }
      break;
    }
    if (!line->has_value()) break;
    if (!(*line)->empty()) Dispatch(**line, ctx);
    if (ctx.Done()) {
      std::lock_guard lock(wmu_);
      end = broken_ ? *broken_ : *ctx.Err();
      break;
    }
  }
  // Cancelling first lets handlers blocked in Request on this context return; waiting for them
  // before that could last forever.
  cancel();
  tasks_->WaitIdle();
  Shutdown();
  {
    std::lock_guard lock(serve_mu_);
    cancel_serve_ = nullptr;
  }
  return end;
}

void Conn::Dispatch(std::string_view line, const Context& ctx) {
  auto decoded = DecodeInbound(line);
  if (!decoded.ok()) {
    // The id could not be read from a bad line, so the answer carries a null id.
    WriteError("null", kErrParse, "parse error");
    return;
  }
  Inbound& in = *decoded;
  // Method and id together make a request, a method alone a notification, an id alone a response;
  // a message with neither is answered as invalid.
  if (!in.Method.empty() && in.ID) {
    if (!tasks_->TryAdd(options_.max_handlers)) {
      WriteError(*in.ID, kErrInternal, in.Method + ": too many requests in progress");
      return;
    }
    // Runs on the reading thread before the handler starts and before the next line is read, so
    // hooks see requests in input order.
    if (auto hook = read_hooks_.find(in.Method); hook != read_hooks_.end()) hook->second(in.Params);
    std::thread([this, tasks = tasks_, ctx, id = std::move(*in.ID), method = std::move(in.Method),
                 params = std::move(in.Params)] {
      ServeRequest(ctx, id, method, params);
      // Must come last: once the count reaches zero Serve may return and the connection may be
      // destroyed. The thread's own pointer keeps the counter alive.
      tasks->Done();
    }).detach();
    return;
  }
  if (!in.Method.empty()) {
    if (auto now = in_order_handlers_.find(in.Method); now != in_order_handlers_.end()) {
      try {
        // Runs on the reading thread, so a slow handler delays all input. It must not wait in
        // Request, because the response could only be read by this same thread.
        now->second(ctx, in.Params);
      } catch (const std::exception&) {
        // A notification has nobody to answer.
      }
      return;
    }
    auto it = notify_handlers_.find(in.Method);
    // The handler is looked up before a slot is taken, so an unknown method uses none. Over the
    // cap a notification is dropped without an answer.
    if (it == notify_handlers_.end() || !tasks_->TryAdd(options_.max_handlers)) return;
    std::thread([tasks = tasks_, ctx, handler = it->second, params = std::move(in.Params)] {
      try {
        handler(ctx, params);
      } catch (const std::exception&) {
        // A notification has nobody to answer.
      }
      tasks->Done();
    }).detach();
    return;
  }
  if (in.ID) {
    std::optional<std::string> err;
    if (in.Err) err = in.Err->Message;
    Resolve(*in.ID, std::move(err), std::move(in.Result));
    return;
  }
  WriteError("null", kErrInvalidRequest, "invalid request");
}

void Conn::ServeRequest(const Context& ctx, const std::string& id, const std::string& method,
                        const std::string& params) {
  auto it = req_handlers_.find(method);
  if (it == req_handlers_.end()) {
    WriteError(id, kErrMethodNotFound, "method not found: " + method);
    return;
  }
  // A handler that throws (a JSON accessor on a value of the wrong type, say) answers with an
  // internal error instead of ending the program.
  Result<json::Value> result = Error::New(method + ": internal error");
  try {
    result = it->second(ctx, params);
  } catch (const std::exception& e) {
    result = NewRPCError(kErrInternal, method + ": " + e.what());
  }
  if (!result.ok()) {
    const Error& err = result.error();
    // A handler picks its own code by returning NewRPCError.
    const RPCError* rpc = err.Find<RPCError>();
    WriteError(id, rpc != nullptr ? rpc->Code : kErrInternal, err.Text());
    return;
  }
  auto text = json::Write(*result);
  if (!text.ok()) {
    WriteError(id, kErrInternal, "marshal result: " + text.error().Text());
    return;
  }
  (void)WriteLine(EncodeOutbound({.ID = id, .Result = *text}));
}

void Conn::Resolve(std::string_view id, std::optional<std::string> error_message, std::string result) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n, 10);
  // The whole id must be a decimal number, as Request hands out: "7" is looked up, "7x" is
  // ignored.
  if (ec != std::errc() || end != id.data() + id.size()) return;
  std::shared_ptr<Reply> reply;
  {
    std::lock_guard lock(pmu_);
    auto it = pending_.find(n);
    if (it == pending_.end()) return;
    reply = std::move(it->second);
    // Taking the entry out under the lock means a second response with the same id finds nothing.
    pending_.erase(it);
  }
  if (error_message) {
    reply->Deliver(Error::New(std::move(*error_message)), {});
  } else {
    reply->Deliver(std::nullopt, std::move(result));
  }
}

Status Conn::Notify(std::string_view method, const json::Value& params) {
  auto text = json::Write(params);
  if (!text.ok()) return std::move(text).error();
  return WriteLine(EncodeOutbound({.Method = std::string(method), .Params = *text}));
}

Result<std::string> Conn::Request(const Context& ctx, std::string_view method,
                                  const json::Value& params) {
  auto text = json::Write(params);
  if (!text.ok()) return std::move(text).error();
  const int64_t id = ++next_id_;
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard lock(pmu_);
    if (closed_) return Error::New("acp: connection closed");
    // Registered before writing, because the response can arrive on the reading thread before
    // WriteLine returns. Checking closed_ under the same lock ensures Shutdown either sees this
    // entry or refuses it.
    pending_[id] = reply;
  }
  auto forget = [&] {
    std::lock_guard lock(pmu_);
    pending_.erase(id);
  };
  Status written = WriteLine(EncodeOutbound(
      {.ID = std::to_string(id), .Method = std::string(method), .Params = *text}));
  if (!written.ok()) {
    forget();
    return std::move(written).error();
  }
  auto on_cancel = ctx.OnCancel([reply] {
    // Taking the mutex before notifying closes the gap between the waiter's check of ctx and its
    // sleep, where a wake-up would be lost.
    std::lock_guard lock(reply->mu);
    reply->cv.notify_all();
  });
  std::unique_lock lock(reply->mu);
  reply->cv.wait(lock, [&] { return reply->done || ctx.Done(); });
  // A reply that arrived together with the cancellation still counts.
  if (!reply->done) {
    lock.unlock();
    forget();
    return *ctx.Err();
  }
  lock.unlock();
  forget();
  if (reply->err) return *reply->err;
  return reply->result;
}

Status Conn::WriteLine(std::string message) {
  message += '\n';
  std::optional<Error> failed;
  {
    // Held for the whole message, so lines from different threads never mix.
    std::lock_guard lock(wmu_);
    if (broken_) return *broken_;
    failed = WriteAllLocked(message);
    if (!failed) return Ok();
    broken_ = failed;
  }
  // A torn line cannot be mended: stop serving, so the editor sees the end of the stream.
  std::lock_guard serve(serve_mu_);
  if (cancel_serve_) cancel_serve_();
  return *failed;
}

std::optional<Error> Conn::WriteAllLocked(std::string_view message) {
  // One deadline covers the whole message; partial progress does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + options_.write_timeout;
  size_t off = 0;
  while (off < message.size()) {
    const ssize_t n = proc::WriteQuietly(out_fd_, message.data() + off, message.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Errno("acp: write output");
    // Each wait is capped at one second: with 2500 ms left, poll sleeps at most 1000 ms before the
    // write is tried again.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("acp: output stalled: the client stopped reading");
    pollfd fd{out_fd_, POLLOUT, 0};
    (void)::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  }
  return std::nullopt;
}

void Conn::WriteError(std::string_view id, int code, std::string_view message) {
  (void)WriteLine(EncodeOutbound({.ID = std::string(id), .Err = WireError{code, std::string(message)}}));
}

void Conn::Shutdown() {
  std::map<int64_t, std::shared_ptr<Reply>> waiting;
  {
    std::lock_guard lock(pmu_);
    if (closed_) return;
    closed_ = true;
    // Emptying the map under the lock and delivering outside it keeps pmu_ and a reply's mutex
    // from being held together.
    waiting.swap(pending_);
  }
  for (auto& [id, reply] : waiting) reply->Deliver(Error::New("acp: connection closed"), {});
}

}  // namespace vusk::acp
