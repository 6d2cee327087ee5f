/*
 * Runs a real server on a loopback port and checks what its clients see: the guard chain and the
 * route table, event streams, and the limits on connections, request heads and bodies. Running
 * holds a server around a fake session on a thread of its own and stops it at the end of its
 * scope. Ordinary requests go through httplib, while RawStream and RawConn use plain sockets where
 * a test has to stall, trickle or leave a request unfinished. Reader keeps an event stream open on
 * a thread and gathers its text under a lock. Server threads work beside the test, so outcomes
 * that come in their own time are awaited with WaitUntil.
 */
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "internal/serve/server.h"
#include "internal/serve/testing/fake_session.h"

namespace vusk::serve {
namespace {

using httplib::Headers;
using Clock = std::chrono::steady_clock;

// Running configures the server with this token and the clients send it back, as the vusk_token
// cookie or as a bearer, so both sides have to use the one constant.
constexpr char kToken[] = "test-token-123";

// Waits (bounded) for `cond`; the bound only guards against a hang.
template <typename F>
bool WaitUntil(F cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Polls every 5 ms on the steady clock, so a change of the wall clock neither shortens nor
  // stretches the bound.
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the deadline: a condition that came true during the last sleep still
  // counts.
  return cond();
}

// A server that lives as long as the object. The constructor returns once a port is bound or
// RunGraceful has come back, so tests can read the port at once; routes are added after it, before
// the first request that needs them.
class Running {
 public:
  // The access settings of `options` are overwritten with the test token, so a test sets only the
  // limits and times it is about. Port 0 lets the system pick a free port, which keeps tests from
  // colliding.
  explicit Running(ServerOptions options = {}, std::string cors = {}, std::string addr = "127.0.0.1:0") {
    options.gate.serve.AuthMode = "token";
    options.gate.serve.Token = kToken;
    session = std::make_shared<testing::FakeSession>();
    bc = std::make_shared<Broadcaster>();
    auto made = Server::New(session, bc, std::move(options));
    EXPECT_TRUE(made.ok());
    srv = std::move(*made);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // The thread gets copies of the context, the origin and the address, as these locals end with
    // the constructor while the server runs on.
    thread_ = std::thread([this, ctx = ctx, cors, addr] {
      // A plain field: this thread writes it, and Stop reads it after the join, so it needs no
      // lock. finished_ is atomic because the constructor polls it while the thread runs.
      result_ = srv->RunGraceful(ctx, addr, cors);
      finished_ = true;
    });
    // finished_ ends the wait early when RunGraceful returns without listening; the port then
    // stays 0, and waiting for it alone would take the full 20 s.
    EXPECT_TRUE(WaitUntil([&] { return srv->Port() > 0 || finished_; }));
  }
  ~Running() { (void)Stop(); }
  // Can be called twice: a test calls it for the status, then the destructor calls it again, finds
  // no thread to join and leaves the status as it was. Cancelling must come before the join, or
  // the join would wait for a server that nobody told to end.
  Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // A new client, and so a new connection, for each call. The read timeout turns a reply that
  // never comes into a failed request instead of a hung test.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", srv->Port());
    c.set_read_timeout(20);
    return c;
  }
  // Adds the cookie to the headers a case brings along. With a foreign Host passed in, for
  // example, the credential is good and a refusal must come from the host check.
  Headers Auth(Headers extra = {}) const {
    extra.emplace("Cookie", std::string("vusk_token=") + kToken);
    return extra;
  }
  // Carries the bound port because the host check compares it too: localhost:1 is refused below
  // although localhost is a loopback name.
  std::string Host() const { return "127.0.0.1:" + std::to_string(srv->Port()); }

  std::shared_ptr<testing::FakeSession> session;
  std::shared_ptr<Broadcaster> bc;
  std::unique_ptr<Server> srv;

 private:
  std::function<void()> cancel_;
  std::thread thread_;
  Status result_;
  std::atomic<bool> finished_{false};
};

// The prefix proves that the route's handler ran, and what follows it shows the body that reached
// the handler: a posted {} comes back as "echo {}".
void Echo(const httplib::Request& req, httplib::Response& res) { res.set_content("echo " + req.body, "text/plain"); }

TEST(Server, GuardChainAndRouteTable) {
  Running run;
  run.srv->Handle("POST", "/submit", Echo);
  run.srv->Handle("POST", "/reload-config/commit", Echo);
  run.srv->Handle("GET", "/status", Echo);
  auto cli = run.Client();
  const std::string own = "http://" + run.Host();

  // Status and body text together tell which layer answered: 401 is the access gate, 403 the host
  // or origin check, 415 the content type check, and "echo" the handler itself.
  struct Case {
    std::string name, method, path;
    Headers headers;
    std::string body, type;
    int status;
    std::string body_has;
  } cases[] = {
      {"no cookie", "GET", "/status", {}, "", "", 401, "Unauthorized\n"},
      {"events need it too", "GET", "/events", {}, "", "", 401, "Unauthorized\n"},
      {"foreign host", "GET", "/status", run.Auth({{"Host", "evil.example"}}), "", "", 403, "host not allowed\n"},
      {"loopback host, other port", "GET", "/status", run.Auth({{"Host", "localhost:1"}}), "", "", 403,
       "host not allowed"},
      {"localhost with the port", "GET", "/status",
       run.Auth({{"Host", "localhost:" + std::to_string(run.srv->Port())}}), "", "", 200, "echo"},
      {"foreign origin", "POST", "/submit", run.Auth({{"Origin", "http://evil.example"}}), "{}",
       "application/json", 403, "origin not allowed\n"},
      {"own origin", "POST", "/submit", run.Auth({{"Origin", own}}), "{}", "application/json", 200, "echo {}"},
      {"json with charset", "POST", "/submit", run.Auth(), "{}", "application/json; charset=utf-8", 200, "echo"},
      {"json in capitals", "POST", "/submit", run.Auth(), "{}", "APPLICATION/JSON", 200, "echo"},
      {"plain text", "POST", "/submit", run.Auth(), "{}", "text/plain", 415,
       "Content-Type must be application/json\n"},
      {"unknown GET is the page", "GET", "/does-not-exist", run.Auth(), "", "", 200, "const LANG = \"auto\""},
      {"unknown POST", "POST", "/does-not-exist", run.Auth(), "{}", "application/json", 405, "Method Not Allowed"},
      {"long path", "GET", "/" + std::string(8000, 'a'), run.Auth(), "", "", 200, "<title>VUSK</title>"},
      {"OPTIONS without an origin option", "OPTIONS", "/submit", run.Auth(), "", "", 405, ""},
  };
  for (const auto& c : cases) {
    // Built by hand so that one loop can send any method, OPTIONS included, with exactly the
    // headers of the case.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    req.body = c.body;
    if (!c.type.empty()) req.set_header("Content-Type", c.type);
    auto r = cli.send(req);
    // Without a reply there is nothing to look into, so the test stops here and names the case; a
    // wrong status below lets the remaining cases run.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_NE(r->body.find(c.body_has), std::string::npos) << c.name << ": " << r->body.substr(0, 200);
    if (c.status == 403 || c.status == 415) {
      EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    // Unknown paths are answered with the page on GET, so the 405 for a POST to such a path has to
    // list GET and HEAD as what is allowed there.
    if (c.name == "unknown POST") {
      EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD");
    }
  }

  // No content type at all.
  httplib::Request bare;
  bare.method = "POST";
  bare.path = "/submit";
  bare.headers = run.Auth();
  bare.body = "{}";
  auto r = cli.send(bare);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);

  // While a reload waits for commit, commands are refused; reading and the reload route are not.
  run.srv->SetReloadState({.preparing_id = "r1"});
  // A preparing_id with no pending controller is enough to close the commands: the same post that
  // got 200 in the table now gets 409.
  auto refused = cli.Post("/submit", run.Auth(), "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, "configuration reload pending\n");
  EXPECT_EQ(cli.Get("/status", run.Auth())->status, 200);
  EXPECT_EQ(cli.Post("/reload-config/commit", run.Auth(), "{}", "application/json")->status, 200);
  // An empty state opens the commands again, and the next post shows that the refusal left nothing
  // behind.
  run.srv->SetReloadState({});
  EXPECT_EQ(cli.Post("/submit", run.Auth(), "{}", "application/json")->status, 200);

  // Still 1 after all the requests above, so the session is switched over once for the server and
  // not again for each request.
  EXPECT_EQ(run.session->interactive_approval.load(), 1);
  // A server ended through its context reports success: cancelling is the normal way out, not an
  // error.
  EXPECT_TRUE(run.Stop().ok());
}

TEST(Server, AdmittedOriginAnswersPreflights) {
  Running run({}, "http://app.local");
  run.srv->Handle("POST", "/submit", Echo);
  auto cli = run.Client();
  // Browsers send a preflight without cookies, so it must be answered ahead of the access gate. A
  // 401 here would keep a page of the admitted origin from ever sending its real request.
  httplib::Request pre;
  pre.method = "OPTIONS";
  pre.path = "/submit";
  pre.set_header("Origin", "http://app.local");
  auto r = cli.send(pre);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << "without a credential";
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://app.local");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  // Here the real request passes with the cookie. The next one differs in the origin alone and
  // gets 403, so the option admits one origin and does not switch the check off.
  auto admitted = cli.Post("/submit", run.Auth({{"Origin", "http://app.local"}}), "{}", "application/json");
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 200);
  auto other = cli.Post("/submit", run.Auth({{"Origin", "http://other.local"}}), "{}", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);

  // A web view of the admitted origin cannot send our cookie: it sends the token as a bearer.
  const std::string bearer = std::string("Bearer ") + kToken;
  // The bearer counts only beside the admitted origin. Without an Origin header the request
  // reaches the gate and gets 401; with another origin the check before the gate refuses it with
  // 403, however good the token is.
  struct Case {
    std::string name;
    Headers headers;
    int status;
  } cases[] = {
      {"bearer from the admitted origin", {{"Origin", "http://app.local"}, {"Authorization", bearer}}, 200},
      {"scheme in other letters", {{"Origin", "http://app.local"}, {"Authorization", std::string("bearer ") + kToken}}, 200},
      {"wrong token", {{"Origin", "http://app.local"}, {"Authorization", bearer + "x"}}, 401},
      {"bearer without an origin", {{"Authorization", bearer}}, 401},
      {"bearer from another origin", {{"Origin", "http://other.local"}, {"Authorization", bearer}}, 403},
  };
  for (const Case& c : cases) {
    auto r = cli.Post("/submit", c.headers, "{}", "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // Without this header a browser keeps replies to cross-origin requests made with cookies away
    // from the page. The bearer travels in a header the page sets itself and does not need it.
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Credentials")) << c.name;
  }
}

TEST(Server, ABearerIsNoCredentialWithoutAnAdmittedOrigin) {
  Running run;
  run.srv->Handle("GET", "/status", Echo);
  // The token is the right one for this server, and still 401: with no admitted origin configured
  // the bearer is not looked at as a credential.
  auto r = run.Client().Get("/status", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST(Server, TakenAddressFailsAtOnce) {
  Running first;
  ServerOptions opts;
  opts.gate.serve.AuthMode = "token";
  auto bc = std::make_shared<Broadcaster>();
  auto srv = Server::New(std::make_shared<testing::FakeSession>(), bc, opts);
  ASSERT_TRUE(srv.ok());
  // The deadline is the way out should the second server manage to listen after all: RunGraceful
  // would then end with the context instead of blocking the test for ever.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  // The address is certainly taken, since `first` has been listening since its constructor
  // returned.
  auto st = (*srv)->RunGraceful(ctx, first.Host());
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("listen tcp"), std::string::npos);
}

// A raw connection to /events that reads only when told to.
class RawStream {
 public:
  RawStream(int port, const std::string& cookie) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer makes the server's writes block after little data. It is set before
    // connect, because the TCP window is negotiated from it during the handshake.
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // recv gives up after 20 s, so ReadUntil returns false on a silent server instead of hanging.
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nCookie: " + cookie + "\r\n\r\n";
    EXPECT_EQ(send(fd_, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  }
  ~RawStream() { close(fd_); }
  // Reads until `needle` shows up or the stream ends.
  bool ReadUntil(const std::string& needle) {
    char buf[65536];
    // Searches all text gathered so far, not just the latest read. A needle split over two reads
    // is found, and one that came in earlier returns at once without reading.
    while (got_.find(needle) == std::string::npos) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // 0 is the end of the stream, a negative value an error or the 20 s timeout; the needle can
      // no longer be expected in any of these cases.
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& Got() const { return got_; }

 private:
  int fd_ = -1;
  std::string got_;
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Collects the data lines of one stream on its own thread.
class Reader {
 public:
  Reader(const Running& run) : cli_(run.Client()) {
    // The headers are copied into the thread, and the client was copied from `run` before it
    // starts, so the thread does not touch `run` itself.
    thread_ = std::thread([this, headers = run.Auth()] {
      cli_.Get("/events", headers, [this](const char* data, size_t len) {
        std::lock_guard lock(mu_);
        size_t from = text_.size() < 6 ? 0 : text_.size() - 6;
        text_.append(data, len);
        frames_ += Count(text_.substr(from), "data: ");
        // Returning false makes httplib give up the request. That happens only when data comes in,
        // so a quiet stream needs the stop call of the destructor as well.
        return !stop_;
      });
      std::lock_guard lock(mu_);
      ended_ = true;
    });
  }
  ~Reader() {
    {
      // The lock is released before the join: the receiving callback takes the same mutex, and
      // joining while holding it would deadlock.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    // Breaks a read that is blocked on a quiet stream; the join below would otherwise wait for the
    // next event or ping.
    cli_.stop();
    thread_.join();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  size_t Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  size_t Bytes() {
    std::lock_guard lock(mu_);
    return text_.size();
  }

 private:
  httplib::Client cli_;
  std::mutex mu_;
  std::string text_;
  size_t frames_ = 0;
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;
};

event::Event Ev(event::Kind kind, std::string text = {}) {
  event::Event ev;
  ev.Kind = kind;
  ev.Text = std::move(text);
  return ev;
}

TEST(EventStream, FramesCarryTheSessionAndPings) {
  ServerOptions opts;
  // The default of 15 s would make the wait for a ping long; at 50 ms it comes almost at once.
  opts.ping_every = std::chrono::milliseconds(50);
  Running run(opts);
  run.session->SetPath("/s/case.jsonl");
  Reader reader(run);
  ASSERT_TRUE(WaitUntil([&] { return reader.Text().find(": connected\n\n") != std::string::npos; }));
  EXPECT_EQ(reader.Text().find(": connected\n\n"), 0u) << "first, before any event";
  // The text holds a line break on purpose. JSON escapes it, so the event stays on one data line;
  // a raw break would split the frame for an event-stream client.
  run.bc->Emit(Ev(event::Kind::Text, "第一行\n第二行"));
  run.bc->Emit(Ev(event::Kind::TurnDone));
  // Waits for the later event: events arrive in order, so once turn_done is there the text frame
  // before it is complete.
  ASSERT_TRUE(WaitUntil([&] { return reader.Text().find("turn_done") != std::string::npos; }));
  std::string text = reader.Text();
  EXPECT_NE(text.find("data: {\"kind\":\"text\",\"text\":\"第一行\\n第二行\",\"session\":\"/s/case.jsonl\"}\n\n"),
            std::string::npos) << text;
  ASSERT_TRUE(WaitUntil([&] { return reader.Text().find(": ping\n\n") != std::string::npos; }));
}

TEST(EventStream, StalledReaderIsCutOffWhileAnotherGetsEverything) {
  Running run;
  run.srv->Handle("GET", "/status", Echo);
  Reader good(run);
  RawStream stalled(run.srv->Port(), std::string("vusk_token=") + kToken);
  ASSERT_TRUE(stalled.ReadUntil(": connected"));
  // Both must be subscribed before the loop starts, as it runs only while the count is 2 and would
  // otherwise emit nothing.
  ASSERT_TRUE(WaitUntil([&] { return run.bc->Subscribers() == 2; }));

  // Large results (they never join) fill the stalled socket's buffers, then its queue.
  const std::string big(64 << 10, 'x');
  int emitted = 0;
  // Ends as soon as the broadcaster drops the stalled reader. The bound of 2000 results of 64 KiB,
  // 125 MiB in all, keeps a server that never drops it from looping on.
  for (; emitted < 2000 && run.bc->Subscribers() == 2; ++emitted) {
    event::Event result = Ev(event::Kind::ToolResult);
    result.Tool.Output = big;
    run.bc->Emit(result);
    // The good reader stays far inside the bound; what it reads is not paced to the event.
    WaitUntil([&] { return good.Bytes() + (Broadcaster::kQueueBytes / 2) >= (emitted + 1) * big.size(); });
  }
  ASSERT_EQ(run.bc->Subscribers(), 1u) << "the stalled reader is dropped";
  event::Event approval = Ev(event::Kind::ApprovalRequest);
  approval.Approval.ID = "ap-1";
  run.bc->Emit(approval);
  run.bc->Emit(Ev(event::Kind::TurnDone));
  ASSERT_TRUE(WaitUntil([&] { return good.Frames() == static_cast<size_t>(emitted + 2); }));
  std::string all = good.Text();
  EXPECT_NE(all.find("turn_done"), std::string::npos);
  EXPECT_NE(all.find("approval_request"), std::string::npos);

  // The stalled one, reading again, finds the notice as its last frame and the end.
  ASSERT_TRUE(stalled.ReadUntil(std::string(kFellBehindNotice)));
  // The zero-length chunk is how HTTP marks the end of a chunked body, so the stream was finished
  // in order and not just torn down.
  ASSERT_TRUE(stalled.ReadUntil("\r\n0\r\n\r\n")) << "the chunked stream ends";
  // turn_done was emitted after the stalled reader had been dropped, so it must not show up in
  // what that reader receives late.
  EXPECT_EQ(stalled.Got().find("turn_done"), std::string::npos);

  // The server is still there for others.
  EXPECT_EQ(run.Client().Get("/status", run.Auth())->status, 200);
}

TEST(EventStream, ReaderThatTakesNothingIsCutOffAfterTheWriteTimeout) {
  ServerOptions opts;
  // The wait at the end gives up after 20 s, so the default write timeout of 30 s would be too
  // long to be seen there.
  opts.write_timeout = std::chrono::seconds(1);
  Running run(opts);
  RawStream stalled(run.srv->Port(), std::string("vusk_token=") + kToken);
  ASSERT_TRUE(stalled.ReadUntil(": connected"));
  ASSERT_TRUE(WaitUntil([&] { return run.bc->Subscribers() == 1; }));
  // One frame far larger than the socket buffers, and nothing after it to fill the queue.
  run.bc->Emit(Ev(event::Kind::Text, std::string(16 << 20, 'x')));
  EXPECT_TRUE(WaitUntil([&] { return run.bc->Subscribers() == 0; })) << "the stream ends with its write";
}

TEST(EventStream, ShutdownEndsOpenStreams) {
  Running run;
  Reader reader(run);
  ASSERT_TRUE(WaitUntil([&] { return reader.Text().find(": connected") != std::string::npos; }));
  auto start = Clock::now();
  EXPECT_TRUE(run.Stop().ok());
  // Shorter than the 15 s between pings, so the open stream must learn of the stop itself and
  // cannot be waiting for its next ping to notice.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(WaitUntil([&] { return reader.Ended(); }));
}

}  // namespace
}  // namespace vusk::serve

namespace vusk::serve {
namespace {

TEST(EventStream, StreamsBeyondTheLimitAreRefusedSoThePoolStaysFree) {
  ServerOptions opts;
  opts.max_streams = 1;
  Running run(opts);
  run.srv->Handle("GET", "/status", Echo);
  Reader first(run);
  // Once connected, the first reader holds the one slot there is; asking earlier could let the
  // second request win it.
  ASSERT_TRUE(WaitUntil([&] { return first.Text().find(": connected") != std::string::npos; }));
  auto second = run.Client().Get("/events", run.Auth());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 503);
  EXPECT_EQ(second->body, "too many event streams\n");
  EXPECT_EQ(run.Client().Get("/status", run.Auth())->status, 200);
}

// Readers that hung up give their slots to the next readers at once, not at their streams'
// next liveness check; readers still there keep theirs.
TEST(EventStream, ClosedReadersFreeTheirSlotsForTheNextOnes) {
  ServerOptions opts;
  opts.max_streams = 3;
  // With a ping an hour away, no periodic write can discover the closed readers within the test,
  // so their slots have to be freed by the arrival of new ones.
  opts.ping_every = std::chrono::hours(1);
  Running run(opts);
  const std::string cookie = std::string("vusk_token=") + kToken;
  RawStream kept(run.srv->Port(), cookie);
  ASSERT_TRUE(kept.ReadUntil(": connected"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Closed at the end of the round, just before the next round opens two new readers. Together
    // with `kept` these fill the 3 slots, so the next round succeeds only if both are free again
    // at once.
    std::vector<std::unique_ptr<RawStream>> readers;
    for (int i = 0; i < 2; ++i) {
      readers.push_back(std::make_unique<RawStream>(run.srv->Port(), cookie));
      ASSERT_TRUE(readers.back()->ReadUntil(": connected")) << readers.back()->Got();
    }
    RawStream refused(run.srv->Port(), cookie);
    // The fourth reader is refused, which shows that the slots are really full and that the limit
    // still holds after others were freed.
    EXPECT_TRUE(refused.ReadUntil("too many event streams")) << refused.Got();
    EXPECT_EQ(refused.Got().rfind("HTTP/1.1 503", 0), 0u) << refused.Got();
  }
  // The reader that stayed must not have lost its slot to a newcomer in any of the rounds.
  run.bc->Emit(Ev(event::Kind::Text, "still here"));
  EXPECT_TRUE(kept.ReadUntil("still here"));
}

}  // namespace
}  // namespace vusk::serve

namespace vusk::serve {
namespace {

using std::chrono::milliseconds;

// A raw client connection that writes what a test gives it and notices when the server ends it.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { close(fd_); }
  bool Connected() const { return connected_; }
  // True once the server closed or reset the connection (after whatever reply it sent).
  bool Ended() {
    char buf[65536];
    // Empties the socket before it judges: the end of a connection is seen only after the bytes
    // sent ahead of it were read. EAGAIN means nothing is waiting and the connection is still
    // open. Tests also call this just to pull a reply into Got.
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got_.append(buf, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  // False when the server no longer takes bytes (closed or reset); a full buffer waits.
  bool Send(const std::string& bytes) {
    // An empty string returns true without asking the socket, so a caller that sends nothing has
    // to use Ended to notice a close.
    for (size_t off = 0; off < bytes.size();) {
      // Without MSG_NOSIGNAL, writing to a connection the server closed would raise SIGPIPE and
      // end the whole test program instead of returning an error.
      ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // The buffer is full. Reading here collects a reply sent in the meantime and notices a
      // close; otherwise the server may still take more, and the send is tried again after a short
      // sleep.
      if (Ended()) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
  const std::string& Got() const { return got_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

TEST(Connections, HostileRequestHeadsAreCutOff) {
  ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(1);
  Running run(opts);
  run.srv->Handle("GET", "/status", Echo);
  // Has neither the cookie nor the blank line that ends a head, so what a case adds to it stays an
  // unfinished request.
  const std::string head = "GET /status HTTP/1.1\r\nHost: " + run.Host() + "\r\n";
  const std::string block(64 << 10, 'a');
  std::string lines;
  while (lines.size() < block.size()) lines += "X-A: b\r\n";

  // The flooding cases send up to 256 pieces of about 64 KiB, 16 MiB in all, and must be stopped
  // by size or time. The trickling ones send for up to 200 times 100 ms, 20 s, against a header
  // timeout of 1 s: a single byte now and then must not renew the time allowed for the whole head.
  struct Case {
    std::string name;
    std::string first;
    std::string each;  // sent again and again after `first`
    milliseconds pace;
    int pieces;  // the server must end the connection before all are sent
  } cases[] = {
      {"request line without an end", "GET /", block, milliseconds(0), 256},
      {"header line without an end", head + "X-Long: ", block, milliseconds(0), 256},
      {"headers without an end", head, lines, milliseconds(0), 256},
      {"headers trickled a line at a time", head, "X-Slow: 1\r\n", milliseconds(100), 200},
      {"request line trickled", "G", "E", milliseconds(100), 200},
      {"connection that says nothing", "", "", milliseconds(100), 200},
  };
  for (const auto& c : cases) {
    RawConn conn(run.srv->Port());
    ASSERT_TRUE(conn.Connected()) << c.name;
    bool ended = !conn.Send(c.first);
    for (int i = 0; i < c.pieces && !ended; ++i) {
      // The silent case sends empty pieces, for which Send reports success, so its end is noticed
      // by Ended alone.
      ended = !conn.Send(c.each) || conn.Ended();
      if (c.pace.count() > 0) std::this_thread::sleep_for(c.pace);
    }
    EXPECT_TRUE(ended || conn.Ended()) << c.name;
    EXPECT_EQ(conn.Got().find("200 OK"), std::string::npos) << c.name;
    // The server is still there for others.
    auto ok = run.Client().Get("/status", run.Auth());
    ASSERT_TRUE(ok) << c.name;
    EXPECT_EQ(ok->status, 200) << c.name;
  }
}

TEST(Connections, IdleClientsNeitherStarveOthersNorHoldTheShutdown) {
  ServerOptions opts;
  // Far above the 20 s allowed below, so a stop that merely waited for the limit to run out would
  // fail the test.
  opts.shutdown_limit = std::chrono::seconds(60);
  Running run(opts);
  run.srv->Handle("GET", "/status", Echo);
  // More silent connections than a fixed pool would have threads, and one idle after a request.
  std::vector<std::unique_ptr<RawConn>> idle;
  // Together with the two clients below this stays under the default of 256 connections, so none
  // of them is refused for that limit.
  for (int i = 0; i < 120; ++i) idle.push_back(std::make_unique<RawConn>(run.srv->Port()));
  RawConn kept(run.srv->Port());
  ASSERT_TRUE(kept.Send("GET /status HTTP/1.1\r\nHost: " + run.Host() + "\r\nCookie: vusk_token=" + kToken +
                        "\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] {
    // Called for its side effect of reading the reply into Got; whether the connection ended does
    // not matter yet.
    kept.Ended();
    return kept.Got().find("echo") != std::string::npos;
  }));
  auto cli = run.Client();
  // Short, so a request that has to wait behind the silent connections fails instead of being
  // answered late.
  cli.set_read_timeout(5);
  auto ok = cli.Get("/status", run.Auth());
  ASSERT_TRUE(ok) << "answered beside the idle connections";
  EXPECT_EQ(ok->status, 200);

  auto start = Clock::now();
  EXPECT_TRUE(run.Stop().ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << "idle connections end with the server";
  EXPECT_TRUE(kept.Ended());
}

TEST(Connections, ConnectionsBeyondTheLimitAreRefused) {
  ServerOptions opts;
  opts.max_connections = 4;
  Running run(opts);
  run.srv->Handle("GET", "/status", Echo);
  const std::string request =
      "GET /status HTTP/1.1\r\nHost: " + run.Host() + "\r\nCookie: vusk_token=" + kToken + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> conns;
  // HTTP/1.1 keeps a connection open after its reply, so four answered clients go on holding the
  // four places and the fifth finds none.
  for (int i = 0; i < 5; ++i) {
    conns.push_back(std::make_unique<RawConn>(run.srv->Port()));
    ASSERT_TRUE(conns.back()->Send(request));
  }
  auto answered = [&](const RawConn& c) {
    return c.Got().find("echo") != std::string::npos || c.Got().find(" 503 ") != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] {
    bool all = true;
    for (auto& c : conns) {
      c->Ended();
      all = all && answered(*c);
    }
    return all;
  }));
  int refused = 0;
  // The 503 has to stand at the very start of what was received, as a complete reply; with five
  // connections and a limit of four, one client gets it.
  for (auto& c : conns) refused += c->Got().find("HTTP/1.1 503 Service Unavailable") == 0 ? 1 : 0;
  EXPECT_EQ(refused, 1);
  conns.clear();
  // The server notices the closed connections in its own time, so the first tries may still be
  // refused or get no reply at all.
  ASSERT_TRUE(WaitUntil([&] {
    auto r = run.Client().Get("/status", run.Auth());
    return r && r->status == 200;
  }));
}

TEST(Connections, BodiesOfUnknownClientsAreRefusedUnread) {
  Running run;
  run.srv->Handle("POST", "/submit", Echo);
  const std::string host = "Host: " + run.Host() + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string name, head;
    std::string status;
  } cases[] = {
      {"no credential, a large body declared", "POST /submit HTTP/1.1\r\n" + host + json + "Content-Length: 1048576\r\n\r\n",
       "HTTP/1.1 401"},
      {"no credential, the large body sent at once (the reply must survive the unread rest)",
       "POST /submit HTTP/1.1\r\n" + host + json + "Content-Length: 1048576\r\n\r\n" + std::string(1 << 20, '{'),
       "HTTP/1.1 401"},
      {"no credential, a chunked body", "POST /submit HTTP/1.1\r\n" + host + json + "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 401"},
      {"foreign host", "POST /submit HTTP/1.1\r\nHost: evil.example\r\nCookie: vusk_token=" + std::string(kToken) +
                           "\r\n" + json + "Content-Length: 1048576\r\n\r\n",
       "HTTP/1.1 403"},
  };
  // Where only the head is sent, a reply proves that the decision was made from the headers: a
  // server that read the body first would be waiting for 1048576 bytes that never come.
  for (const auto& c : cases) {
    RawConn conn(run.srv->Port());
    // The full megabyte has to go out as well. Closing a socket with unread input makes TCP send a
    // reset, which can throw away the reply before the client reads it.
    ASSERT_TRUE(conn.Send(c.head)) << c.name;
    EXPECT_TRUE(WaitUntil([&] {
      conn.Ended();
      return conn.Got().rfind(c.status, 0) == 0;
    })) << c.name << ": " << conn.Got();
  }
}

// A refused client that never stops sending gets its reply and is let go within the server's
// short drain; the server neither reads it for ever nor waits on it.
TEST(Connections, ARefusedClientThatKeepsSendingIsLetGo) {
  Running run;
  run.srv->Handle("POST", "/submit", Echo);
  RawConn conn(run.srv->Port());
  // Declares 100 GB without a cookie, so the reply is a 401 and the body could never be read to
  // its end.
  ASSERT_TRUE(conn.Send("POST /submit HTTP/1.1\r\nHost: " + run.Host() +
                        "\r\nContent-Type: application/json\r\nContent-Length: 100000000000\r\n\r\n"));
  const std::string chunk(64 << 10, '{');
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  // The client goes on sending after its refusal; the loop ends when the server lets go, and the
  // 10 s only bound a server that does not.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    if (!conn.Send(chunk) || conn.Ended()) {
      ended = true;
      break;
    }
  }
  EXPECT_TRUE(ended) << "still connected after 10 s";
  EXPECT_EQ(conn.Got().rfind("HTTP/1.1 401", 0), 0u) << conn.Got();
  // No /status route is added in this test. The page answers unknown GET paths with 200, which is
  // enough to show that the server still serves.
  EXPECT_TRUE(WaitUntil([&] {
    auto r = run.Client().Get("/status", run.Auth());
    return r && r->status == 200;
  }));
}

// A body is refused at its route's limit, never read whole first: a declared length at once, a
// chunked body where it passes the limit.
TEST(Connections, BodiesOverTheRouteLimitAreRefused) {
  Running run;
  run.srv->Handle("POST", "/submit", Echo);
  const std::string head = "POST /submit HTTP/1.1\r\nHost: " + run.Host() + "\r\nCookie: vusk_token=" + kToken +
                           "\r\nContent-Type: application/json\r\n";
  std::string chunk(1 << 20, 'x');
  // Frames the data as one HTTP chunk: the size line is hexadecimal, and 100000 there is 1048576,
  // the 1 MiB that follows.
  chunk = "100000\r\n" + chunk + "\r\n";
  struct Case {
    std::string name, first, each;
    std::string status;
  } cases[] = {
      {"200 MB declared", head + "Content-Length: 200000000\r\n\r\n", "", "HTTP/1.1 400"},
      {"chunked past the limit", head + "Transfer-Encoding: chunked\r\n\r\n", chunk, "HTTP/1.1 400"},
      {"1 MiB fits", head + "Content-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'y'), "", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    RawConn conn(run.srv->Port());
    ASSERT_TRUE(conn.Send(c.first)) << c.name;
    // Sends up to 40 chunks, 40 MiB or five times kMaxBodyBytes. A failing Send is the expected
    // way out, as the server stops taking bytes once the limit is passed, so it is not checked
    // here.
    for (int i = 0; i < 40 && !c.each.empty() && conn.Send(c.each); ++i) {
    }
    EXPECT_TRUE(WaitUntil([&] {
      conn.Ended();
      return conn.Got().rfind(c.status, 0) == 0;
    })) << c.name << ": " << conn.Got().substr(0, 200);
    if (c.status != "HTTP/1.1 200") {
      EXPECT_NE(conn.Got().find("request body too large\n"), std::string::npos) << c.name;
      // The connection cannot carry another request: the rest of the refused body stands where the
      // next request line would have to begin.
      EXPECT_TRUE(WaitUntil([&] { return conn.Ended(); })) << c.name << ": the unread rest ends the connection";
    }
  }
}

// Clients that trickle their request heads share a small budget: the oldest of them makes room,
// so a whole request always finds a slot.
TEST(Connections, SlowHeadsLeaveRoomForWholeRequests) {
  ServerOptions opts;
  opts.max_connections = 24;
  opts.max_heads = 8;
  Running run(opts);
  run.srv->Handle("GET", "/status", Echo);
  std::vector<std::unique_ptr<RawConn>> slow;
  // 60 slow clients compete for 8 places among the heads and 24 connections in all, so most are
  // cut off early. Their Send results are ignored for that reason.
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<RawConn>(run.srv->Port()));
    slow.back()->Send("GET / HTTP/1.1\r\n");
  }
  for (int i = 0; i < 20; ++i) {
    // Keep the slow ones coming, as an attacker reconnecting would.
    for (auto& s : slow) {
      if (s->Ended()) {
        s = std::make_unique<RawConn>(run.srv->Port());
        s->Send("GET / HTTP/1.1\r\n");
      } else {
        // One more byte of a header line that never ends: the connection stays active without its
        // head ever being complete.
        s->Send("X");
      }
    }
    // Opens a new connection in each round, so a whole request has to find a place anew while the
    // slow ones hold or retake theirs.
    auto r = run.Client().Get("/status", run.Auth());
    ASSERT_TRUE(r) << "round " << i;
    EXPECT_EQ(r->status, 200) << "round " << i;
  }
}

TEST(Connections, BacklogTakesABurst) {
  Running run;
  std::string cmd = "ss -Hltn 'sport = :" + std::to_string(run.srv->Port()) + "' 2>/dev/null";
  // popen starts a shell and gives a stream even when the ss tool is missing; the output is then
  // empty and the test is skipped instead of failed.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  std::string out = fgets(line, sizeof line, p) ? line : "";
  pclose(p);
  if (out.empty()) GTEST_SKIP() << "ss shows no sockets here";
  // LISTEN <queued> <backlog> <address>
  std::istringstream fields(out);
  std::string state, queued;
  int backlog = 0;
  fields >> state >> queued >> backlog;
  // For a listening socket, ss shows the accept backlog in its third column. The kernel caps the
  // value asked for at its own maximum, so this checks what is in force, not what was requested.
  EXPECT_GE(backlog, 128) << out;
}

}  // namespace
}  // namespace vusk::serve
