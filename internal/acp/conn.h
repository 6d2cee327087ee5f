// The Agent Client Protocol connection: JSON-RPC 2.0 with an editor over a pair of byte streams
// (in practice standard input and output), one JSON object per line. Both sides send requests,
// notifications and responses; the editor calls methods through handlers registered here, and
// the server notifies `session/update` and asks `session/request_permission`, whose replies are
// matched to the waiting caller by id.
//
//   acp::Conn conn(STDIN_FILENO, STDOUT_FILENO);
//   conn.Handle("initialize", [](const Context&, std::string_view params) -> Result<json::Value> {...});
//   Status end = conn.Serve(ctx);   // until the input ends, fails or ctx is cancelled
//
// One thread reads and dispatches lines in order and resolves replies itself; every request and
// every handled notification runs on a thread of its own (but the in-order notifications and the
// read hooks of requests, which run on the reading thread), so responses go out in the order the
// handlers finish. Each written message is one whole line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/acp/line_reader.h"

namespace vusk::acp {

inline constexpr int kErrParse = -32700;
inline constexpr int kErrInvalidRequest = -32600;
inline constexpr int kErrMethodNotFound = -32601;
inline constexpr int kErrInvalidParams = -32602;
inline constexpr int kErrInternal = -32603;

// The largest incoming line, counted in bytes with its line ending.
inline constexpr size_t kMaxMessageBytes = 33554432;

// The JSON-RPC code a handler's error is answered with; found anywhere in the error's chain.
struct RPCError : ErrorDetail {
  RPCError(int code, std::string message) : Code(code), Message(std::move(message)) {}
  int Code;
  std::string Message;
};
// An error whose text is `message` and whose response carries `code`.
Error NewRPCError(int code, std::string message);

// A handler's result is serialised into the response; a null value is sent as null.
using RequestHandler = std::function<Result<json::Value>(const Context& ctx, std::string_view params)>;
using NotificationHandler = std::function<void(const Context& ctx, std::string_view params)>;

// The narrow view of a connection that a session's update sink holds.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Writes a notification; fails with the serialisation or the write error.
  virtual Status Notify(std::string_view method, const json::Value& params) = 0;
  // Sends a request and waits for its reply, the end of `ctx` or the connection's shutdown;
  // returns the raw JSON result (empty when the reply had none).
  virtual Result<std::string> Request(const Context& ctx, std::string_view method,
                                      const json::Value& params) = 0;
};

struct ConnOptions {
  // A write that cannot finish in this time (the editor stopped reading) breaks the connection.
  std::chrono::milliseconds write_timeout{30000};
  // Handler threads running at once; a request beyond this is refused, a notification dropped.
  size_t max_handlers = 1024;
};

class Conn : public Notifier {
 public:
  // Reads `in_fd` and writes `out_fd` (made non-blocking); neither is closed by the connection.
  Conn(int in_fd, int out_fd, ConnOptions options = {});
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Registration happens before Serve; the maps are not locked.
  void Handle(std::string method, RequestHandler handler);
  void HandleNotify(std::string method, NotificationHandler handler);
  // Runs on the reading thread when a request for `method` is read, before its handler's thread
  // starts, so what it notes is in line order with the in-order notifications. Quick work only.
  void OnRequestRead(std::string method, std::function<void(std::string_view params)> hook);
  // A notification handled on the reading thread, in line order with the lines around it (a
  // cancel then meets every request read before it). Quick work only.
  void HandleNotifyInOrder(std::string method, NotificationHandler handler);

  // Reads and dispatches until the input ends (no error), a read fails (that error), a line is
  // too long ("acp: message exceeds size limit"), the output breaks, or `ctx` is cancelled (its
  // error). Then cancels the handlers, waits for them and shuts down: every waiting or later
  // Request fails with "acp: connection closed". Runs once.
  Status Serve(const Context& ctx);

  Status Notify(std::string_view method, const json::Value& params) override;
  Result<std::string> Request(const Context& ctx, std::string_view method,
                              const json::Value& params) override;

 private:
  struct Reply;
  struct Tasks;

  void Dispatch(std::string_view line, const Context& ctx);
  void ServeRequest(const Context& ctx, const std::string& id, const std::string& method,
                    const std::string& params);
  void Resolve(std::string_view id, std::optional<std::string> error_message, std::string result);
  // Writes one message (without its newline) as a whole line.
  Status WriteLine(std::string message);
  std::optional<Error> WriteAllLocked(std::string_view message);
  void WriteError(std::string_view id, int code, std::string_view message);
  Result<size_t> ReadSome(char* buf, size_t n);
  void Shutdown();

  const int in_fd_;
  const int out_fd_;
  const ConnOptions options_;
  int wake_[2] = {-1, -1};  // written on cancellation to wake the reader

  std::mutex wmu_;
  std::optional<Error> broken_;  // under wmu_: the output failed, nothing more is written
  std::atomic<int64_t> next_id_{0};
  std::mutex pmu_;
  std::map<int64_t, std::shared_ptr<Reply>> pending_;
  bool closed_ = false;  // under pmu_
  std::map<std::string, RequestHandler, std::less<>> req_handlers_;
  std::map<std::string, NotificationHandler, std::less<>> notify_handlers_;
  std::map<std::string, NotificationHandler, std::less<>> in_order_handlers_;
  std::map<std::string, std::function<void(std::string_view)>, std::less<>> read_hooks_;
  std::shared_ptr<Tasks> tasks_;
  std::function<void()> cancel_serve_;  // set while Serve runs; cancelling breaks the read loop
  std::mutex serve_mu_;
};

}  // namespace vusk::acp
