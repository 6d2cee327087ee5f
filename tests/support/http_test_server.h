// A scripted HTTP/1.1 server on the loopback interface for tests of network clients.
//
// It listens on 127.0.0.1 only, on a port the kernel picks, so tests can run in parallel. Tests
// register replies per method and path; every request is recorded (before its reply starts) and
// can be read back or waited for. Streamed replies play a script of chunks with delays and can
// misbehave on purpose: drop the connection with a TCP reset before the first byte or after a
// given chunk, or stall without sending anything. Bodies are never compressed. Stop() and the destructor end promptly even
// while streams are still playing; every wait inside a script is cut short by Stop().
//
//   vusk::testing::HttpTestServer server;
//   server.On("POST", "/v1/chat", vusk::testing::StreamedResponse::Sse({"data: a\n\n"}));
//   ... point the client at server.Url() + "/v1/chat" ...
//   ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(5)));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vusk::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
// One part of a multipart form as the server parsed it.
struct FormPart {
  std::string name, filename, content_type, content;
};

struct CapturedRequest {
  std::string method;
  std::string path;   // without the query string
  std::string query;  // raw text after '?', empty when there was none
  HeaderList headers;  // sorted by name without regard to case, names as sent
  std::string body;   // empty for a multipart form, which arrives as `form`
  std::vector<FormPart> form;

  // First value of a header, compared without regard to letter case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A complete reply sent at once with a Content-Length.
struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  HeaderList headers;

  static HttpResponse Json(std::string body, int status = 200);
  static HttpResponse Text(std::string body, int status = 200);
};

struct StreamChunk {
  std::chrono::milliseconds delay{0};  // waited before this chunk is sent
  std::string data;
};

// How a scripted drop ends the connection.
enum class DropKind {
  kReset,  // RST: the client sees "connection reset"
  kClose,  // FIN in the middle of the body: the client sees an incomplete transfer
};

// A reply sent piece by piece. With `chunked` (the default) the body uses chunked transfer
// encoding; otherwise a Content-Length of the whole script is announced up front.
struct StreamedResponse {
  int status = 200;
  std::string content_type = "text/event-stream";
  HeaderList headers;
  std::vector<StreamChunk> chunks;
  bool chunked = true;

  // Wait this long before sending anything (status line included).
  std::chrono::milliseconds stall_before{0};
  // Drop the connection before the status line is sent.
  bool drop_before_first_byte = false;
  // Drop the connection after this many chunks were sent (0 = right after the headers).
  std::optional<size_t> drop_after_chunks;
  DropKind drop_kind = DropKind::kReset;
  // After the last chunk, keep the connection open this long before ending the body.
  std::chrono::milliseconds stall_after{0};

  // Server-sent events: each entry is one chunk, sent with `delay` before it.
  static StreamedResponse Sse(std::vector<std::string> events,
                              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
};

using Reply = std::variant<HttpResponse, StreamedResponse>;
using Handler = std::function<Reply(const CapturedRequest&)>;

class HttpTestServer {
 public:
  struct Options {
    // Each open connection holds one worker thread, also while a stream stalls.
    size_t threads = 64;
    // The address to listen on; a sandboxed command with a network of its own reaches this
    // computer only on an address that is not a loopback one (see OutsideAddress).
    std::string host = "127.0.0.1";
  };

  HttpTestServer();
  explicit HttpTestServer(Options options);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // "http://<host>:<port>", without a trailing slash.
  std::string Url() const;
  int Port() const { return port_; }

  // Replies for requests whose path equals `path`. `method` "*" matches every method. A later
  // registration for the same method and path replaces the earlier one.
  void On(std::string method, std::string path, Reply reply);
  void On(std::string method, std::string path, Handler handler);
  // Replies for requests whose path starts with `prefix` ("/" catches everything). An exact
  // match wins over a prefix; among prefixes the longest wins.
  void OnPrefix(std::string method, std::string prefix, Reply reply);
  void OnPrefix(std::string method, std::string prefix, Handler handler);
  // Replies in turn for successive requests; the last reply repeats once the list is used up.
  void OnSequence(std::string method, std::string path, std::vector<Reply> replies);

  // Requests without a handler get this reply (default: 404 with a short text).
  void SetFallback(Handler handler);

  std::vector<CapturedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `n` requests arrived; false on time-out or when the server stopped.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // Ends every stream and stall in progress and stops listening. Idempotent.
  void Stop();

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
  };

  void Serve(const httplib::Request& req, httplib::Response& res);
  Handler FindHandler(const std::string& method, const std::string& path) const;
  void AddRoute(Route route);
  void SendStream(const httplib::Request& req, httplib::Response& res, StreamedResponse stream);
  // Waits for `d` or until Stop(); returns false when the server is stopping.
  bool Sleep(std::chrono::milliseconds d) const;

  std::unique_ptr<httplib::Server> server_;
  std::string host_;
  int port_ = 0;
  std::jthread listener_;  // runs the accept loop; joined by Stop()

  mutable std::mutex mu_;  // guards routes_, fallback_, requests_, stopping_
  mutable std::condition_variable cv_;  // signalled on a new request and on Stop()
  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<CapturedRequest> requests_;
  bool stopping_ = false;

  std::mutex stop_mu_;  // serialises Stop()
};

// The first IPv4 address of this computer that is not a loopback one; "" when it has none.
std::string OutsideAddress();

// A TCP port on 127.0.0.1 that was free a moment ago and that no port-0 bind or outgoing connection
// will take meanwhile (for a child that must bind it itself).
int FreePort();

// Whether a second socket asking to share the port (SO_REUSEPORT) can bind 127.0.0.1:`port`: a
// server listening there alone answers false.
bool ListenPortShareable(int port);

}  // namespace vusk::testing
