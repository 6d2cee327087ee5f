/*
 * Tests the connection over two pipes, with the test itself as the server. Most tests run a server
 * thread that reads requests with Next and answers with Send, while the main thread or several
 * callers block in call(). The server thread is joined before any assertion that could leave the
 * test, because destroying a joinable std::thread ends the program. The fixture also answers
 * server requests and collects notifications through the connection's callbacks.
 */
#include "internal/lsp/conn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vusk::lsp {
namespace {

// A connection whose server end is this test: `peer_in` reads what the connection sent,
// `Send` writes raw bytes back.
class ConnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(to_server_), 0);
    ASSERT_EQ(pipe(to_client_), 0);
    // The connection writes to to_server_[1] and reads from to_client_[0]; the test holds the
    // opposite end of each pipe.
    c_ = newConn(
        std::make_unique<FdWriter>(to_server_[1]), std::make_unique<FdReader>(to_client_[0]),
        [this](const std::string& method, const json::Value& params) {
          // This runs on the connection's read task, while the test body reads notes_ from its own
          // thread.
          std::lock_guard lock(mu_);
          notes_.push_back(method + " " + json::Write(params).value());
        },
        [this](int64_t id, const std::string& method, const json::Value&) {
          (void)c_->reply(id, method == "ping" ? json::Value("pong") : json::Value());
        });
    peer_reader_ = std::make_unique<FdReader>(to_server_[0]);
    peer_ = std::make_unique<BufferedReader>(*peer_reader_);
  }
  void TearDown() override {
    // The connection goes first, which joins its reader, so no thread is still using the
    // descriptors when they are closed.
    c_.reset();
    for (int fd : {to_server_[0], to_server_[1], to_client_[0], to_client_[1]}) {
      // An end is -1 when its pipe was never made or the test has already closed it.
      if (fd >= 0) close(fd);
    }
  }
  // Adds the frame header. SendRaw writes the bytes as they are, so a test can also send a broken
  // header.
  void Send(const std::string& body) { SendRaw(encodeFrame(body)); }
  void SendRaw(const std::string& bytes) {
    ASSERT_EQ(write(to_client_[1], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // Blocks until the connection has sent a whole frame. A read failure is recorded and gives null,
  // so the server thread can go on.
  json::Value Next() {
    auto body = readFrame(*peer_);
    EXPECT_TRUE(body.ok()) << body.error().Text();
    return body.ok() ? *json::Parse(*body) : json::Value();
  }

  int to_server_[2] = {-1, -1};
  int to_client_[2] = {-1, -1};
  std::unique_ptr<conn> c_;
  std::unique_ptr<FdReader> peer_reader_;
  std::unique_ptr<BufferedReader> peer_;
  std::mutex mu_;  // guards notes_
  std::vector<std::string> notes_;
};

TEST_F(ConnFixture, OutgoingFormsAndSkippedFrames) {
  std::thread server([&] {
    // The first identifier is 1, which the answers below rely on, and "<" is expected in its
    // escaped form.
    EXPECT_EQ(json::Write(Next()).value(),
              R"({"jsonrpc":"2.0","id":1,"method":"a/b","params":{"x":"\u003c"}})");
    // Neither this body nor the answer to the unknown id 77 may end the connection or disturb
    // request 1.
    Send("not json at all");
    Send(R"({"jsonrpc":"2.0","id":77,"result":"nobody waits"})");
    Send(R"({"jsonrpc":"2.0","id":1,"result":null})");
    // Without params the member is left out, not written as null.
    EXPECT_EQ(json::Write(Next()).value(), R"({"jsonrpc":"2.0","method":"exit"})");
  });
  auto r = c_->call(Context::Background(), "a/b", json::Value{{"x", "<"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(c_->notify("exit", std::nullopt).ok());
  server.join();
  EXPECT_FALSE(c_->failure().has_value());
}

TEST_F(ConnFixture, ErrorResponsesNotificationsAndServerRequests) {
  std::thread server([&] {
    json::Value req = Next();
    Send("{broken");
    Send(R"({"jsonrpc":"2.0","id":99,"result":1})");
    Send(R"({"jsonrpc":"2.0","method":"note","params":[1]})");
    Send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
    // The read task handles frames in order, so once the reply to "ping" is here, "note" has been
    // recorded.
    json::Value reply = Next();
    EXPECT_EQ(json::Write(reply).value(), R"({"jsonrpc":"2.0","id":5,"result":"pong"})");
    // Answers with the identifier taken from the request, so the error reaches the call that is
    // waiting below.
    Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(req["id"].get<int64_t>()) +
         R"(,"error":{"code":-32601,"message":"method not found"}})");
  });
  auto r = c_->call(Context::Background(), "nope", std::nullopt);
  server.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "lsp error -32601: method not found");
  EXPECT_TRUE(HasRPCCode(r.error(), -32601));
  std::lock_guard lock(mu_);
  EXPECT_EQ(notes_, std::vector<std::string>{"note [1]"});
}

TEST_F(ConnFixture, ParallelCallsAreMatchedByIdentifier) {
  constexpr int kCalls = 8;
  std::thread server([&] {
    std::vector<int64_t> ids;
    // All eight requests are read before the first answer, so all of them are waiting at the same
    // time.
    for (int i = 0; i < kCalls; ++i) ids.push_back(Next()["id"].get<int64_t>());
    // Answer in reverse order with the identifier as the result.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      // The result is ten times the identifier: request 3 gets 30.
      Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(*it) + R"(,"result":)" +
           std::to_string(*it * 10) + "}");
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      auto r = c_->call(Context::Background(), "m", json::Value::object());
      // A caller does not see its own identifier, so it checks for a multiple of ten, and the
      // total shows that each caller got an answer.
      if (r.ok() && r->is_number_integer() && r->get<int64_t>() % 10 == 0) ++good;
    });
  }
  for (auto& t : callers) t.join();
  server.join();
  EXPECT_EQ(good.load(), kCalls);
}

TEST_F(ConnFixture, DeadServerFailsWaitingAndLaterRequests) {
  std::thread server([&] {
    (void)Next();
    (void)Next();
    // Both requests have been read by now, so both are registered when the stream ends and one
    // failure must wake the two of them.
    close(to_client_[1]);  // the server's output ends
    // Keeps TearDown from closing the same number twice.
    to_client_[1] = -1;
  });
  // Each thread writes its own element, so no lock is needed; "unset" would show a call that
  // stored nothing.
  std::vector<Result<json::Value>> results(2, Result<json::Value>(Error::New("unset")));
  std::thread a([&] { results[0] = c_->call(Context::Background(), "a", std::nullopt); });
  std::thread b([&] { results[1] = c_->call(Context::Background(), "b", std::nullopt); });
  a.join();
  b.join();
  server.join();
  for (auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "EOF");
  }
  // Gets the stored error back at once, with the same text as the requests that were waiting.
  auto later = c_->call(Context::Background(), "c", std::nullopt);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Text(), "EOF");
}

TEST_F(ConnFixture, EndedContextStopsTheWaitAndTheLateResponseIsDropped) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> abandoned;
  std::thread server([&, cancel = cancel] {
    json::Value req = Next();
    // The request has been written and read by now, so what the cancel ends is the wait for an
    // answer.
    cancel();
    // A late answer to the abandoned request (only once the caller has given up on it, so a
    // slow caller cannot take it as its answer), then an answer to the next one.
    abandoned.get_future().wait();
    Send(R"({"jsonrpc":"2.0","id":1,"result":"late"})");
    json::Value next = Next();
    Send(R"({"jsonrpc":"2.0","id":2,"result":"fresh"})");
  });
  auto r = c_->call(ctx, "slow", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "context canceled");
  // call() has returned and its entry is erased, so the late answer with id 1 finds no one. The
  // next request gets id 2.
  abandoned.set_value();
  auto again = c_->call(Context::Background(), "next", std::nullopt);
  server.join();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(*again, "fresh");
}

// Answers the strict reader refuses are still matched to their request: it gets the answer
// (broken UTF-8 and lone surrogates read as U+FFFD) or fails at once, and never waits for its time-out.
TEST_F(ConnFixture, AnswersTheStrictReaderRefusesReachTheirRequest) {
  struct Case {
    std::string result;  // the JSON of the answer's result member
    std::string want;    // the result as we read it, or the error text's start
    bool ok;
  } cases[] = {
      {"{\"contents\":\"caf\xE9 \xFF\xFE ok\"}", R"({"contents":"caf\uFFFD \uFFFD\uFFFD ok"})",
       true},
      {R"("\ud800")", R"("\uFFFD")", true},  // a lone surrogate, as the server's own decoder reads it
      {"1e400", "lsp error -32700: undecodable response: ", false},
      {R"({"deep":[1,{"n":-1e999}]})", "lsp error -32700: undecodable response: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    std::thread server([&] {
      const json::Value req = Next();
      // The id comes after the result, so finding it means scanning past the value the strict
      // reader refused.
      Send(R"({"jsonrpc":"2.0","result":)" + c.result + R"(,"id":)" +
           json::Write(req["id"]).value() + "}");
    });
    // If an answer were lost, the call would end with a context error after 30 seconds and not
    // hang the test.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto r = c_->call(ctx, "textDocument/hover", std::nullopt);
    cancel();
    server.join();
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      // Both sides go through the same writer, so differences in escaping do not count.
      EXPECT_EQ(json::Write(*r).value(), json::Write(json::Value::parse(c.want)).value());
    } else {
      ASSERT_FALSE(r.ok());
      // Checks the start of the text alone, because the rest is the JSON reader's own wording.
      EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
    }
    // An unreadable answer costs one request and not the connection, which the next case goes on
    // using.
    EXPECT_FALSE(c_->failure().has_value());
  }
  // A server request the strict reader refuses is not taken for an answer.
  std::thread server([&] {
    const json::Value req = Next();
    // Carries the id of the call that is waiting. Were it taken for an answer, the call would fail
    // and not return "real".
    Send(R"({"jsonrpc":"2.0","method":"x","params":1e400,"id":)" + json::Write(req["id"]).value() +
         "}");
    Send(R"({"jsonrpc":"2.0","result":"real","id":)" + json::Write(req["id"]).value() + "}");
  });
  auto r = c_->call(Context::Background(), "textDocument/hover", std::nullopt);
  server.join();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "real");
}

TEST_F(ConnFixture, FramingErrorFailsTheConnection) {
  std::thread server([&] {
    (void)Next();
    // The length is over the limit of 64 MiB. Unlike a bad body, a refused header leaves no known
    // start for the next frame, so the whole connection has to fail.
    SendRaw("Content-Length: 99999999999\r\n\r\n");
  });
  auto r = c_->call(Context::Background(), "a", std::nullopt);
  server.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Content-Length 99999999999 exceeds the 67108864-byte frame cap");
  ASSERT_TRUE(c_->failure().has_value());
}

}  // namespace
}  // namespace vusk::lsp
