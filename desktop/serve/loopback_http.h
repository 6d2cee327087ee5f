// Plain HTTP between the desktop program and the `vusk serve` children of its tabs, on
// 127.0.0.1 only: requests that carry a child's token cookie, ignore every proxy setting, follow
// no redirect, cap what they read and end by a time-out; the event stream reader; and the one
// loopback reverse proxy through which the page reaches the child of the tab it shows.
//
//   auto reply = VUSK_TRY(loopbackRequest({.addr = "127.0.0.1:4711", .token = t, .method = "GET", .path = "/status"}));
//   if (reply.status != 200) ...
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace httplib {
class Client;
class Server;
}  // namespace httplib

namespace vusk::desktop {

inline constexpr std::chrono::milliseconds kLoopbackDialTimeout{1500};
inline constexpr std::chrono::seconds kTabServeRequestTimeout{15};
inline constexpr std::chrono::milliseconds kTabServeStatusTimeout{1500};
inline constexpr std::chrono::seconds kTabServeReloadTimeout{45};
inline constexpr size_t kLoopbackReplyCap = 64 * 1024;

struct LoopbackRequest {
  std::string addr;   // "127.0.0.1:<port>"
  std::string token;  // sent as the cookie vusk_token; empty: no cookie
  std::string method = "GET";
  std::string path;
  std::string body;  // sent with Content-Type application/json on a POST
  std::chrono::milliseconds timeout = kTabServeRequestTimeout;  // the whole request
  size_t cap = kLoopbackReplyCap;  // the rest of a longer reply is dropped
  std::vector<std::pair<std::string, std::string>> headers;  // more headers (the proxy's tests)
};

struct LoopbackReply {
  int status = 0;
  std::string body;
};

// Compact JSON for a child; bytes that are not UTF-8 (a folder name, say) become U+FFFD instead
// of failing the encoding.
std::string wireJSON(const json::Value& value);

// A transport failure or time-out is an error; any status is a reply.
Result<LoopbackReply> loopbackRequest(const LoopbackRequest& request);

// "127.0.0.1:<port>" split; fails on anything else.
Result<std::pair<std::string, int>> splitLoopbackAddr(const std::string& addr);

// Reads GET /events line by line until the stream ends or `stop` is called from another
// thread. Lines longer than `max_line` end the stream. A silent stream ends after `idle`.
class LoopbackLineStream {
 public:
  LoopbackLineStream(std::string addr, std::string token);
  ~LoopbackLineStream();
  // Blocks; `on_line` gets each line without its line end.
  Status run(const std::string& path, const std::function<void(const std::string&)>& on_line,
             size_t max_line, std::chrono::seconds idle);
  void stop();

 private:
  std::string addr_, token_;
  std::mutex mu_;  // guards client_ and stopped_
  httplib::Client* client_ = nullptr;
  bool stopped_ = false;
};

// The reverse proxy of the page: every request goes to the child `target()` names, with the Host
// header that child accepts. An Origin header passes only when it is the page's own or the
// proxy's own (rewritten to the child's); any other is refused here with 403, so the child's own
// origin check is never bypassed. No credentials are added. No target or an unreachable one: 503.
class ServeProxy {
 public:
  using Target = std::function<std::string()>;
  ServeProxy(Target target, std::string page_origin);
  ~ServeProxy();
  // Listens on 127.0.0.1:0 and serves on a task of its own.
  Status start();
  void stop();
  // "127.0.0.1:<port>" while serving, else empty.
  std::string addr() const;
  bool running() const { return running_.load(); }

 private:
  Target target_;
  std::string page_origin_;
  std::unique_ptr<httplib::Server> server_;
  std::thread serving_;
  std::atomic<bool> running_{false};
  mutable std::mutex mu_;  // guards addr_
  std::string addr_;
};

}  // namespace vusk::desktop
