// One JSON-RPC 2.0 connection to a language server: framed writes under one lock, a read task
// that hands responses to their waiting requests and passes notifications and server requests
// to callbacks, and one failure that wakes every waiter.
//
// Invariant: the connection fails once; its error is stored before waiters are woken, and every
// later request returns that error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/lsp/framing.h"

namespace vusk::lsp {

// The protocol's ContentModified, which servers also answer while they index.
inline constexpr int64_t kContentModified = -32801;

// An error response of the server; its text is "lsp error <code>: <message>".
struct rpcError : ErrorDetail {
  int64_t Code = 0;
  std::string Message;
};
Error RPCError(int64_t code, std::string message);
// True when `err` is an error response with `code`.
bool HasRPCCode(const Error& err, int64_t code);

// An incoming message; a field the server left out stays empty.
struct inMsg {
  std::optional<int64_t> ID;
  std::string Method;
  json::Value Result;  // null when absent
  std::optional<rpcError> Err;
  json::Value Params;  // null when absent
};
// Decodes a message body; nullopt when it is not JSON of that shape.
std::optional<inMsg> decodeInMsg(std::string_view body);

class conn {
 public:
  using NotifyFunc = std::function<void(const std::string& method, const json::Value& params)>;
  using RequestFunc =
      std::function<void(int64_t id, const std::string& method, const json::Value& params)>;

  // The callbacks run on the read task, so they must not wait for responses. The read task
  // starts with Start(), once whoever the callbacks reach can take messages.
  conn(std::unique_ptr<ByteWriter> w, std::unique_ptr<ByteReader> r, NotifyFunc on_notify,
       RequestFunc on_request);
  // Close()s.
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Starts the read task (once).
  void Start();
  // Sends a request and waits for its response, the connection's failure or the end of `ctx`.
  Result<json::Value> call(const Context& ctx, std::string_view method,
                           std::optional<json::Value> params);
  Status notify(std::string_view method, std::optional<json::Value> params);
  Status reply(int64_t id, json::Value result);
  Status writeMsg(const json::Value& msg);
  // Marks the connection failed with `err` (the first call only).
  void fail(Error err);
  // The stored failure, if the connection has failed.
  std::optional<Error> failure() const;
  // Stops the read task and releases blocked writers; the connection is failed afterwards.
  void Close();

 private:
  void readLoop();
  void dispatch(inMsg msg);

  std::unique_ptr<ByteWriter> w_;
  std::unique_ptr<ByteReader> r_;
  NotifyFunc on_notify_;
  RequestFunc on_request_;

  std::mutex write_mu_;  // serialises whole frames on w_

  mutable std::mutex mu_;  // guards next_id_, pending_, err_
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<Channel<inMsg>>> pending_;
  std::optional<Error> err_;

  std::once_flag close_once_;
  std::jthread reader_;
};

// A started connection.
std::unique_ptr<conn> newConn(std::unique_ptr<ByteWriter> w, std::unique_ptr<ByteReader> r,
                              conn::NotifyFunc on_notify, conn::RequestFunc on_request);

}  // namespace vusk::lsp
