/*
 * Drives a served connection from the far end of two pipes and compares the lines it writes back
 * with the expected text. Peer owns the pipes, runs Serve on a second thread and leaves the test
 * free to send raw bytes and read whole lines. Handlers have to be registered before Start, since
 * the connection does not lock its handler maps. A test then feeds lines in, reads the replies,
 * and makes Serve return by closing the input, cancelling the context or breaking a limit; Wait
 * hands over the final status.
 */
#include "internal/acp/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace vusk::acp {
namespace {

// A connection served on its own thread, with the test on the other end of two pipes.
class Peer {
 public:
  // In both pipes index 0 is the read end and index 1 the write end. The connection gets one end
  // of each and closes neither, so all four descriptors stay Peer's to close.
  explicit Peer(ConnOptions options = {}) {
    EXPECT_EQ(::pipe2(to_server_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_server_, O_CLOEXEC), 0);
    conn_ = std::make_unique<Conn>(to_server_[0], from_server_[1], options);
  }
  // The order matters: closing the input lets Serve reach its end, the wait makes sure no thread
  // still uses the connection, and only then do the connection and its descriptors go. The future
  // is not valid when Start was never called or Wait has already taken the status. The write end
  // to the server is missing from the loop because CloseInput has closed it.
  ~Peer() {
    CloseInput();
    if (serving_.valid()) serving_.wait();
    conn_.reset();
    for (int fd : {to_server_[0], from_server_[0], from_server_[1]}) ::close(fd);
  }
  Conn& conn() { return *conn_; }

  void Start(const Context& ctx = Context::Background()) {
    // The context is captured by value, so the serving thread keeps its own copy after Start
    // returns.
    serving_ = std::async(std::launch::async, [this, ctx] { return conn_->Serve(ctx); });
  }
  // get() empties the future, so this works once per Start; the destructor then finds it invalid
  // and skips its wait.
  Status Wait() { return serving_.get(); }

  // A pipe may accept only part of the bytes, hence the loop. It blocks while the pipe is full, so
  // a message larger than the pipe needs a thread of its own. Peer keeps the read end open until
  // it is destroyed, so sending after Serve has returned still finds a reader's descriptor.
  void Send(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(to_server_[1], bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    if (to_server_[1] >= 0) ::close(to_server_[1]);
    // The -1 makes a second call do nothing; the destructor calls this again after tests that
    // closed the input themselves, and the number may by then belong to another file.
    to_server_[1] = -1;
  }
  // The next line the server wrote, without its newline; "" when none comes in `wait_ms`.
  std::string ReadLine(int wait_ms = 10000) {
    // One read can bring several lines or only part of one. Buffered lines are handed out before
    // the pipe is touched, and a partial line stays in got_ until its newline arrives. The wait
    // starts anew for each poll, so it limits the silence between reads and not the whole call.
    for (;;) {
      if (auto nl = got_.find('\n'); nl != std::string::npos) {
        std::string line = got_.substr(0, nl);
        got_.erase(0, nl + 1);
        return line;
      }
      pollfd fd{from_server_[0], POLLIN, 0};
      if (::poll(&fd, 1, wait_ms) <= 0) return "";
      char buf[65536];
      ssize_t n = ::read(from_server_[0], buf, sizeof buf);
      if (n <= 0) return "";
      got_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int to_server_[2] = {-1, -1};
  int from_server_[2] = {-1, -1};
  std::unique_ptr<Conn> conn_;
  std::future<Status> serving_;
  // Bytes read from the server but not yet returned as a line.
  std::string got_;
};

void AddHandlers(Conn& conn) {
  conn.Handle("ping", [](const Context&, std::string_view) -> Result<json::Value> { return "pong"; });
  conn.Handle("echo", [](const Context&, std::string_view params) -> Result<json::Value> {
    return json::Raw(params);
  });
  conn.Handle("fail", [](const Context&, std::string_view) -> Result<json::Value> {
    // The coded error sits below a wrapping one, so the reply shows that the code is looked up
    // through the chain while the message is the text of the whole chain.
    return Error::Wrap("session/new", NewRPCError(kErrInvalidParams, "bad <cwd>"));
  });
  conn.Handle("plain_fail", [](const Context&, std::string_view) -> Result<json::Value> {
    return Error::New("disk full");
  });
  // NaN has no JSON form, so this handler succeeds and the failure comes later, when its result is
  // serialised.
  conn.Handle("nan", [](const Context&, std::string_view) -> Result<json::Value> { return NAN; });
  conn.Handle("html", [](const Context&, std::string_view) -> Result<json::Value> { return "<a&b>"; });
  // With {"cwd":5} the get throws. The exception has to become an error reply, because one that
  // escapes a thread's function ends the whole process.
  conn.Handle("throws", [](const Context&, std::string_view params) -> Result<json::Value> {
    return json::Value::parse(params)["cwd"].get<std::string>();
  });
  conn.Handle("nothing", [](const Context&, std::string_view) -> Result<json::Value> { return nullptr; });
}

// No case in the table uses id 999, so this reply cannot be mistaken for the answer to a case.
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":999,"method":"ping"})";
constexpr std::string_view kPong = R"({"jsonrpc":"2.0","id":999,"result":"pong"})";

// One connection serves the whole table in turn, so each bad line must also leave it able to
// handle the next one.
TEST(Conn, AnswersEachKindOfLine) {
  struct Case {
    const char* name;
    std::string line;
    std::string reply;  // empty: no reply at all
  };
  const Case cases[] = {
      {"batch", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"not an object", R"("ping")", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"not json", "{id:1", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"method of the wrong type", R"({"id":1,"method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"error of the wrong type", R"({"id":1,"error":"x"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"neither method nor id", R"({"jsonrpc":"2.0","params":{}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {"null id is a request", R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":"pong"})"},
      {"string id kept as sent", R"({"id":"a\u0062", "method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a\u0062","result":"pong"})"},
      {"crlf line", "{\"id\":2,\"method\":\"ping\"}\r", R"({"jsonrpc":"2.0","id":2,"result":"pong"})"},
      {"unknown method", R"({"id":3,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: nope"}})"},
      {"unknown notification", R"({"method":"nope"})", ""},
      {"reply with a string id", R"({"id":"7","result":{}})", ""},
      {"reply nobody waits for", R"({"id":12345,"result":{}})", ""},
      {"white space only", " \t ", ""},
      {"invalid utf-8 in the method", "{\"id\":4,\"method\":\"p\xffng\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32601,\"message\":\"method not found: p\xEF\xBF\xBDng\"}}"},
      {"invalid utf-8 in the id", "{\"id\":\"\xC3\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"\xEF\xBF\xBD\",\"result\":\"pong\"}"},
      {"params echoed compact", R"({"id":5,"method":"echo","params":{ "a" : [1, 2] }})",
       R"({"jsonrpc":"2.0","id":5,"result":{"a":[1,2]}})"},
      {"rpc code from the chain", R"({"id":6,"method":"fail"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"session/new: bad <cwd>"}})"},
      {"other errors are internal", R"({"id":7,"method":"plain_fail"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"disk full"}})"},
      {"payload keeps html escapes", R"({"id":8,"method":"html"})",
       R"({"jsonrpc":"2.0","id":8,"result":"\u003ca\u0026b\u003e"})"},
      {"throwing handler answers", R"({"id":12,"method":"throws","params":{"cwd":5}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32603,"message":"throws: [json.exception.type_error.302] type must be string, but is number"}})"},
      {"nothing becomes null", R"({"id":9,"method":"nothing"})", R"({"jsonrpc":"2.0","id":9,"result":null})"},
  };
  Peer peer;
  AddHandlers(peer.conn());
  peer.Start();
  for (const Case& c : cases) {
    // The ping behind each line shows that nothing else was answered; handlers run on threads
    // of their own, so the two replies may come in either order.
    peer.Send(c.line + "\n" + std::string(kPing) + "\n");
    // A multiset ignores the order but still counts duplicates. A case without a reply reads one
    // line, others two; an unwanted extra line either takes the place of an expected one here or
    // is left over and upsets the next case.
    std::multiset<std::string> want = {std::string(kPong)};
    if (!c.reply.empty()) want.insert(c.reply);
    std::multiset<std::string> got;
    for (size_t i = 0; i < want.size(); ++i) got.insert(peer.ReadLine());
    EXPECT_EQ(got, want) << c.name;
  }
  peer.Send(R"({"id":10,"method":"nan"})" "\n");
  // Only the start of the message is compared, since the rest is the serialiser's own text.
  EXPECT_NE(peer.ReadLine().find(R"("code":-32603,"message":"marshal result: )"), std::string::npos);
  // A last line without a newline is still served; the end of input is a clean end.
  peer.Send(R"({"id":11,"method":"ping"})");
  peer.CloseInput();
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":11,"result":"pong"})");
  EXPECT_TRUE(peer.Wait().ok());
}

TEST(Conn, RepliesMeetTheirRequests) {
  Peer peer;
  peer.Start();
  auto first = std::async(std::launch::async, [&] {
    return peer.conn().Request(Context::Background(), "session/request_permission", json::Value{{"n", 1}});
  });
  // Reading this line before the second request starts fixes the numbering: the first caller holds
  // id 1 and the second id 2.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{"n":1}})");
  auto second = std::async(std::launch::async, [&] {
    return peer.conn().Request(Context::Background(), "ask", json::Value::object());
  });
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":2,"method":"ask","params":{}})");
  // A string id does not match request 1; the second gets an error, the first its result.
  peer.Send(R"({"jsonrpc":"2.0","id":"1","result":{"wrong":true}})" "\n");
  // Request 2 is answered before request 1, so a match by order of arrival would give both callers
  // the wrong outcome.
  peer.Send(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"user went away"}})" "\n");
  peer.Send(R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"selected"}}})" "\n");
  auto got = first.get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, R"({"outcome":{"outcome":"selected"}})");
  auto failed = second.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "user went away");
  // A request whose caller gives up fails with its context's error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto given_up = std::async(std::launch::async, [&, c = ctx] { return peer.conn().Request(c, "slow", nullptr); });
  // The request has been written once this line arrives, so the cancel below meets a call already
  // under way and not one that never started.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":3,"method":"slow","params":null})");
  cancel();
  auto up = given_up.get();
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(up.error().Has(kCanceledCode)) << up.error().Text();
  // Shutdown releases a waiting request and refuses new ones.
  auto waiting = std::async(std::launch::async, [&] { return peer.conn().Request(Context::Background(), "w", 1); });
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":4,"method":"w","params":1})");
  // The end of input makes Serve return while request 4 is still unanswered.
  peer.CloseInput();
  EXPECT_TRUE(peer.Wait().ok());
  auto released = waiting.get();
  ASSERT_FALSE(released.ok());
  EXPECT_EQ(released.error().Text(), "acp: connection closed");
  auto late = peer.conn().Request(Context::Background(), "late", 1);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "acp: connection closed");
  EXPECT_TRUE(peer.conn().Notify("session/update", json::Value{{"x", "<"}}).ok());
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","method":"session/update","params":{"x":"\u003c"}})");
}

TEST(Conn, SlowRequestsAnswerInTheOrderTheyFinish) {
  Peer peer;
  std::promise<void> release;
  // std::function needs a callable that can be copied; a shared_future can be copied into the
  // handler, a plain future cannot.
  auto released = release.get_future().share();
  peer.conn().Handle("slow", [released](const Context&, std::string_view) -> Result<json::Value> {
    released.wait();
    return "slow";
  });
  AddHandlers(peer.conn());
  peer.Start();
  // Request 1 is read first but stays blocked until the reply to request 2 has been seen, so the
  // order of the replies does not depend on timing.
  peer.Send(R"({"id":1,"method":"slow"})" "\n" R"({"id":2,"method":"ping"})" "\n");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":"pong"})");
  release.set_value();
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":"slow"})");
}

// The input's end and a cancelled parent both end the handler's context, and in both cases its
// answer must still be written. They differ in what Serve returns: success for the first, the
// cancellation error for the second.
TEST(Conn, EndOfInputCancelsRunningHandlersWhichStillAnswer) {
  for (bool cancel_parent : {false, true}) {
    Peer peer;
    std::promise<void> entered;
    peer.conn().Handle("prompt", [&](const Context& ctx, std::string_view) -> Result<json::Value> {
      entered.set_value();
      ctx.Wait();
      return json::Value{{"stopReason", "cancelled"}};
    });
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    peer.Start(ctx);
    peer.Send(R"({"id":1,"method":"prompt"})" "\n");
    // Without this wait the cancel could come before the request is read, and the handler would
    // never run.
    entered.get_future().wait();
    if (cancel_parent) {
      cancel();
    } else {
      peer.CloseInput();
    }
    EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"cancelled"}})");
    Status end = peer.Wait();
    if (cancel_parent) {
      ASSERT_FALSE(end.ok());
      EXPECT_TRUE(end.error().Has(kCanceledCode)) << end.error().Text();
    } else {
      EXPECT_TRUE(end.ok()) << end.error().Text();
    }
  }
}

// A request padded to `total` bytes with its newline.
std::string PaddedRequest(size_t total) {
  // The fixed parts take 34 and 3 bytes, so `total` must be at least 37 or the unsigned
  // subtraction wraps. At the cap of 33554432 the filler is 33554395 bytes.
  const std::string head = R"({"id":1,"method":"ping","params":")";
  const std::string tail = "\"}\n";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(Conn, LineAtTheCapIsServedOneByteMoreEndsTheConnection) {
  {
    Peer peer;
    AddHandlers(peer.conn());
    peer.Start();
    // The line is far larger than a pipe holds, so Send blocks until the server drains it; on the
    // test's own thread a stalled send would keep it from ever reading the reply.
    std::thread writer([&] { peer.Send(PaddedRequest(kMaxMessageBytes)); });
    EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":"pong"})");
    writer.join();
  }
  Peer peer;
  AddHandlers(peer.conn());
  peer.Start();
  std::thread writer([&] {
    peer.Send(PaddedRequest(kMaxMessageBytes + 1));
    // This ping follows the line that is too long and must never be answered.
    peer.Send(std::string(kPing) + "\n");
  });
  Status end = peer.Wait();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Text(), "acp: message exceeds size limit");
  writer.join();  // what the server left unread fits in the pipe
  // Handlers have all finished when Serve returns, so a reply would already be there.
  EXPECT_EQ(peer.ReadLine(0), "");
}

TEST(Conn, PeerThatStopsReadingBreaksTheConnection) {
  // The short timeout replaces the default of 30 seconds, which the test would otherwise sit
  // through.
  Peer peer({.write_timeout = std::chrono::milliseconds(200)});
  peer.conn().Handle("big", [](const Context&, std::string_view) -> Result<json::Value> {
    // One MiB is more than the pipe buffers by default, and the test reads nothing, so the write
    // stalls partway. Serve must then end although the input is still open.
    return std::string(1 << 20, 'b');
  });
  peer.Start();
  peer.Send(R"({"id":1,"method":"big"})" "\n");
  Status end = peer.Wait();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Text(), "acp: output stalled: the client stopped reading");
  // Nothing more is written into the torn stream.
  EXPECT_FALSE(peer.conn().Notify("session/update", 1).ok());
}

}  // namespace
}  // namespace vusk::acp

namespace vusk::acp {
namespace {

TEST(Conn, RequestsBeyondTheHandlerLimitAreRefused) {
  // With one slot, the first "hold" fills the connection until it is released.
  Peer peer({.max_handlers = 1});
  std::promise<void> release;
  auto released = release.get_future().share();
  peer.conn().Handle("hold", [released](const Context&, std::string_view) -> Result<json::Value> {
    released.wait();
    return "held";
  });
  // Atomic because a handled notification would run on a thread other than the test's.
  std::atomic<int> notified{0};
  peer.conn().HandleNotify("note", [&](const Context&, std::string_view) { ++notified; });
  peer.Start();
  // Lines are dispatched in order, so the refusal of request 2 shows the notification before it
  // met the taken slot too.
  peer.Send(R"({"id":1,"method":"hold"})" "\n" R"({"method":"note"})" "\n" R"({"id":2,"method":"hold"})" "\n");
  EXPECT_EQ(peer.ReadLine(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"hold: too many requests in progress"}})");
  release.set_value();
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":"held"})");
  peer.CloseInput();
  // Serve waits for its handler threads, so the counter below can no longer change.
  EXPECT_TRUE(peer.Wait().ok());
  EXPECT_EQ(notified.load(), 0);  // dropped while the one slot was taken
}

}  // namespace
}  // namespace vusk::acp
