// `vusk serve` under what real clients bring: bursts of events to readers that read and to one
// that never does, a reader that reconnects while an approval waits, a reverse proxy in front,
// a cross-origin web view with a bearer token, a crowd of slow connections, and a huge body.
#include "internal/cli/serve_program_fixture.h"
#include "tests/support/wait.h"
#include "internal/base/listen_socket.h"
#include "internal/serve/rate_limit.h"

#include <atomic>

namespace {

// The same fixture under a suite of its own (gtest keys suites by name across files).
class ServeUnderLoad : public ServeProgram {};

// A model reply streamed as `n` content deltas of `chunk` each, all at once.
vusk::testing::Reply ManyChunks(size_t n, const std::string& chunk) {
  std::vector<std::string> events;
  for (size_t i = 0; i < n; ++i) events.push_back(fake::ChatContent(chunk));
  events.push_back(fake::ChatDelta("{}", "stop"));
  return Round(std::move(events));
}

// Reads what `fd` has until `needle` shows up or the connection ends.
std::string ReadUntil(int fd, const std::string& needle, std::string got = {}) {
  char buf[65536];
  while (got.find(needle) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(ServeUnderLoad, BurstsReachEveryReaderThatReads) {
  Start();
  ASSERT_EQ(Post("/tool-approval-mode", R"({"mode":"auto"})")->status, 204);
  std::vector<std::unique_ptr<EventReader>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<EventReader>(port_, Cookie()));
    ASSERT_TRUE(readers.back()->WaitFor(": connected\n\n"));
  }
  const std::string print = R"({"command":"for i in $(seq 1 3000); do echo line $i; done"})";
  for (size_t run = 1; run <= 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Script({ToolCall("bash", print), ManyChunks(2000, "词 ")});
    ASSERT_EQ(Post("/submit", R"({"input":"print the lines, then talk"})")->status, 202);
    for (auto& r : readers) {
      ASSERT_TRUE(r->WaitCount("\"kind\":\"turn_done\"", run)) << r->Got().substr(0, 2000);
      EXPECT_EQ(r->Count("\"kind\":\"tool_result\""), run);
      EXPECT_EQ(r->Count("fell behind"), 0u);
    }
    ASSERT_TRUE(WaitIdle());
  }
  // Every line of the last run, and every chunk, in order for each reader.
  for (auto& r : readers) {
    std::string progress, text;
    auto events = r->Events();
    for (size_t i = events.size(); i-- > 0;) {
      if (events[i]["kind"] == "turn_started") {
        for (size_t j = i; j < events.size(); ++j) {
          if (events[j]["kind"] == "tool_progress") progress += events[j]["tool"]["output"].get<std::string>();
          if (events[j]["kind"] == "text") text += events[j]["text"].get<std::string>();
        }
        break;
      }
    }
    EXPECT_NE(progress.find("line 1\nline 2\n"), std::string::npos);
    EXPECT_NE(progress.find("line 2999\nline 3000\n"), std::string::npos);
    std::string want;
    for (int i = 0; i < 2000; ++i) want += "词 ";
    EXPECT_EQ(text, want);
  }

  // A reader that never reads past ": connected", while a reply far larger than its bound streams.
  int stalled = Connect(port_, 4096);
  ASSERT_GE(stalled, 0);
  std::string req = "GET /events HTTP/1.1\r\nHost: " + Addr() + "\r\nCookie: " + Cookie() + "\r\n\r\n";
  ASSERT_EQ(send(stalled, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string seen = ReadUntil(stalled, ": connected\n\n");
  ASSERT_NE(seen.find(": connected"), std::string::npos);
  ResetPeak();
  const long before = PeakKiB();
  Script({ManyChunks(400, std::string(24 << 10, 'x'))});
  ASSERT_EQ(Post("/submit", R"({"input":"write at length"})")->status, 202);
  for (auto& r : readers) ASSERT_TRUE(r->WaitCount("\"kind\":\"turn_done\"", 21));
  ASSERT_TRUE(WaitIdle());
  // Its socket has taken nothing for longer than the stall limit when the next events come.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Script({Answer("Short again.")});
  ASSERT_EQ(Post("/submit", R"({"input":"and briefly?"})")->status, 202);
  for (auto& r : readers) {
    ASSERT_TRUE(r->WaitCount("\"kind\":\"turn_done\"", 22));
    EXPECT_EQ(r->Count("fell behind"), 0u);
  }
  ASSERT_TRUE(WaitIdle());
  const long grown = PeakKiB() - before;
  // The stalled reader's share is its bound; the rest is the reply itself, held a few times over.
  // A sanitised build keeps freed memory in quarantine, so only the release build is measured.
  if (!kSanitized) EXPECT_LT(grown, 200 * 1024) << "KiB";
  seen = ReadUntil(stalled, "\r\n0\r\n\r\n", seen);
  close(stalled);
  EXPECT_NE(seen.find("event stream fell behind and was closed; reload to resync"), std::string::npos)
      << seen.substr(0, 300);
  EXPECT_EQ(seen.find("\"kind\":\"turn_done\""), std::string::npos);
  EXPECT_NE(seen.rfind("\r\n0\r\n\r\n"), std::string::npos) << "the stream ended";
  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
}

TEST_F(ServeUnderLoad, AReaderThatReconnectsFindsTheWaitingApproval) {
  Start();
  Script({ToolCall("bash", R"({"command":"touch approved.txt"})"), Answer("Touched.")});
  ASSERT_EQ(Post("/submit", R"({"input":"touch the file"})")->status, 202);
  // Nobody was listening when the request went out: /status names it.
  vusk::json::Value waiting;
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    auto st = GetJSON("/status");
    if (st.is_object() && !st["pendingApprovals"].empty()) {
      waiting = st;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting.is_object()) << "no approval named";
  EXPECT_EQ(waiting["pendingPrompt"], true);
  EXPECT_TRUE(waiting["pendingQuestions"].empty());
  const auto& approval = waiting["pendingApprovals"][0];
  EXPECT_EQ(approval["tool"], "bash");
  EXPECT_NE(approval["subject"].get<std::string>().find("touch approved.txt"), std::string::npos) << approval.dump();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  EXPECT_EQ(Post("/approve", vusk::json::Value{{"id", approval["id"]}, {"allow", true}}.dump())->status, 204);
  ASSERT_TRUE(stream.WaitFor("\"turn_done\"")) << stream.Got();
  EXPECT_TRUE(fs::exists(dir_ / "work/approved.txt"));
  auto after = GetJSON("/status");
  EXPECT_TRUE(after["pendingApprovals"].empty()) << after.dump();
  EXPECT_EQ(Stop(), 0);
}

// A small reverse proxy on 127.0.0.1, as nginx is set up in front of the server: it sets Host and
// X-Forwarded-Proto and appends the peer it saw to X-Forwarded-For.
class Proxy {
 public:
  explicit Proxy(int upstream) : upstream_(upstream) {
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      httplib::Client up("127.0.0.1", upstream_);
      httplib::Request out;
      out.method = req.method;
      out.path = req.target;
      for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "host" || lower == "x-forwarded-for" || lower == "content-length" || lower.rfind("remote_", 0) == 0 ||
            lower.rfind("local_", 0) == 0) {
          continue;
        }
        out.headers.emplace(name, value);
      }
      std::string forwarded = req.get_header_value("X-Forwarded-For");
      out.headers.emplace("Host", "vusk.example.com");
      out.headers.emplace("X-Forwarded-Proto", "https");
      out.headers.emplace("X-Forwarded-For", (forwarded.empty() ? "" : forwarded + ", ") + req.remote_addr);
      out.body = req.body;
      auto got = up.send(out);
      if (!got) {
        res.status = 502;
        return;
      }
      res.status = got->status;
      for (const auto& [name, value] : got->headers) {
        if (name != "Content-Length" && name != "Transfer-Encoding" && name != "Connection") res.headers.emplace(name, value);
      }
      res.body = got->body;
    };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    server_.set_socket_options(vusk::ExclusiveListenSocket);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Proxy() {
    server_.stop();
    thread_.join();
  }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30);
    return c;
  }

 private:
  int upstream_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ServeUnderLoad, BehindAReverseProxy) {
  Start({"--behind-proxy", "--auth", "password"}, {"VUSK_SERVE_PASSWORD=open sesame"});
  Proxy proxy(port_);
  auto cli = proxy.Client();
  auto login = [&](const std::string& password, const std::string& client_ip) {
    httplib::Headers h;
    if (!client_ip.empty()) h.emplace("X-Forwarded-For", client_ip);
    return cli.Post("/login", h, "password=" + password, "application/x-www-form-urlencoded");
  };
  auto in = login("open%20sesame", "");
  ASSERT_TRUE(in);
  ASSERT_EQ(in->status, 302) << in->body;
  std::string cookie = in->get_header_value("Set-Cookie", 1);
  if (cookie.find("vusk_session=") == std::string::npos) cookie = in->get_header_value("Set-Cookie", 0);
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << "https at the proxy: " << cookie;
  std::string session = cookie.substr(0, cookie.find(';'));
  auto status = cli.Get("/status", {{"Cookie", session}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << "the forwarded host passes: " << status->body;

  // Each attempt claims another client address; the key is the proxy's own entry all the same.
  for (int i = 0; i < 4; ++i) {
    auto wrong = login("nope", "1.2.3." + std::to_string(i));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401) << i;
  }
  auto limited = login("open%20sesame", "1.2.3.4");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429) << "a written X-Forwarded-For is no new key";
  EXPECT_EQ(Stop(), 0);
}

// A web page whose name was rebound to the loopback address reaches the server past the proxy,
// under its own Host and Origin, and writes a new X-Forwarded-For for every guess: the guesses
// are paced all the same.
TEST_F(ServeUnderLoad, APageRebindingItsNameCannotGuessThePasswordUnpaced) {
  Start({"--behind-proxy", "--auth", "password"}, {"VUSK_SERVE_PASSWORD=open sesame"});
  const std::string page = "evil.example:" + std::to_string(port_);
  auto guess = [&](const std::string& password, int n) {
    return Client().Post("/login",
                         {{"Host", page}, {"Origin", "http://" + page}, {"X-Forwarded-For", "10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250)}},
                         "password=" + password, "application/x-www-form-urlencoded");
  };
  int refused = 0;
  for (int i = 0; i < vusk::serve::RateLimit::kMaxAll; ++i) {
    auto r = guess("", i);
    ASSERT_TRUE(r) << i;
    if (r->status == 429) ++refused;
  }
  EXPECT_EQ(refused, 0) << "within the bound every address is heard";
  auto right = guess("open%20sesame", 1000);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 429) << "one more guess within the minute, from yet another address";
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ServeUnderLoad, TheAdmittedWebViewSendsTheTokenAsABearer) {
  Start({"--cors"});
  const std::string bearer = std::string("Bearer ") + kSecret;
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"admitted origin", {{"Origin", "http://vusk.localhost"}, {"Authorization", bearer}}, 200},
      {"another origin", {{"Origin", "http://evil.example"}, {"Authorization", bearer}}, 403},
      {"no origin", {{"Authorization", bearer}}, 401},
  };
  for (const Case& c : cases) {
    auto r = Get("/status", false, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Credentials")) << c.name;
  }
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ServeUnderLoad, SlowConnectionsLeaveRoomForTheUser) {
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  // 300 connections that trickle a request head, a byte at a time, reconnecting when cut.
  std::thread crowd([&] {
    std::vector<int> fds(300, -1);
    while (!stop) {
      for (int& fd : fds) {
        if (fd < 0) {
          fd = Connect(port_);
          if (fd >= 0 && send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL) == 16) ++opened;
          continue;
        }
        if (send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
          close(fd);
          fd = -1;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  });
  // The user asks only once the whole crowd is in: every socket has begun its head.
  const bool crowd_in = vusk::testing::WaitUntil([&] { return opened.load() >= 300; });
  int answered = 0;
  for (int i = 0; i < 15; ++i) {
    auto r = Get("/status");
    answered += r && r->status == 200 ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  stop = true;
  crowd.join();
  EXPECT_TRUE(crowd_in) << opened.load();
  EXPECT_EQ(answered, 15);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ServeUnderLoad, AHugeDeclaredBodyIsRefusedUnread) {
  Start();
  ResetPeak();
  const long before = PeakKiB();
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  std::string head = "POST /submit HTTP/1.1\r\nHost: " + Addr() + "\r\nCookie: " + Cookie() +
                     "\r\nContent-Type: application/json\r\nContent-Length: 200000000\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // As much of the body as the socket takes at once; the answer must not wait for the rest.
  const std::string block(1 << 20, '{');
  for (int i = 0; i < 200 && send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0; ++i) {
  }
  std::string reply = ReadUntil(fd, "request body too large\n");
  close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply.substr(0, 200);
  EXPECT_NE(reply.find("request body too large\n"), std::string::npos);
  EXPECT_LT(PeakKiB() - before, 8 * 1024) << "KiB";
  EXPECT_EQ(Get("/status")->status, 200);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
