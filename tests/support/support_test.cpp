/*
 * Exercises the HTTP test server with real libcurl transfers, then the temporary directory and
 * environment helpers. A typical HTTP test scripts routes on its own server, sends requests
 * through Fetch and checks the result the client got, sometimes with the requests the server
 * recorded. OnData stamps each piece of body on arrival, so a test can check when data came as
 * well as what came. libcurl's global setup has to run before the first Fetch, because some tests
 * call Fetch from many threads at once.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One delivery from libcurl, which need not match one chunk sent by the server: chunks may arrive
// joined or split.
struct Piece {
  Clock::time_point at;
  std::string data;
};

struct Fetched {
  CURLcode code = CURLE_OK;
  // Stays 0 when the connection ends before a status line arrives.
  long status = 0;
  std::string body;
  std::string content_type;
  std::vector<Piece> pieces;
  bool hang_up_after_first_piece = false;
};

// The data is not null-terminated, so its length is size * n. The piece is stored before the
// return value is chosen; returning 0 for a non-empty piece makes libcurl abort the transfer with
// CURLE_WRITE_ERROR, yet that first piece remains in the result.
size_t OnData(char* ptr, size_t size, size_t n, void* user) {
  auto* f = static_cast<Fetched*>(user);
  f->pieces.push_back(Piece{Clock::now(), std::string(ptr, size * n)});
  f->body.append(ptr, size * n);
  return f->hang_up_after_first_piece ? 0 : size * n;
}

// Blocks until the transfer ends. Each call has its own handle and result, so threads may call it
// concurrently. Transfer failures are reported in `code`, with whatever body arrived before them.
Fetched Fetch(const std::string& url, const std::string& method = "GET",
              const std::string& body = "", const std::vector<std::string>& headers = {},
              bool hang_up_after_first_piece = false) {
  Fetched f;
  f.hang_up_after_first_piece = hang_up_after_first_piece;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Ignores proxies set in the environment, which would otherwise come between the client and the
  // test server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  // Keeps libcurl from using signals for timeouts, which is not safe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f);
  // Replaces just the method word in the request; whether a body is sent depends on POSTFIELDS
  // below.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    // libcurl keeps this pointer without copying, so `body` must live until the transfer is done.
    // The explicit size saves it from measuring the string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  // Append returns the head of the list, which stays null when there are no headers.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  f.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  // The string belongs to the handle, so it is copied before the cleanup below.
  char* ct = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) {
    f.content_type = ct;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return f;
}

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
// Registered before main, so SetUp runs ahead of the first test. googletest takes ownership of the
// object, hence no delete.
const auto* const kCurlEnv = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// With the library's backlog of 5 the clients past it waited for a SYN retransmit: a whole
// second at least, which is what the bound below tells apart.
TEST(HttpTestServerTest, SixtyFourClientsAtOnceAreAnsweredWithoutStall) {
  HttpTestServer server;
  server.On("GET", "/ping", HttpResponse::Text("pong"));
  constexpr int kClients = 64;
  std::latch start(kClients);
  std::vector<std::future<std::pair<Fetched, Clock::duration>>> results;
  for (int i = 0; i < kClients; ++i) {
    // The async policy is required: a deferred task would not start until get(), and the first one
    // would then wait on the latch for the other 63.
    results.push_back(std::async(std::launch::async, [&] {
      // Holds every thread until all 64 exist, so they connect together. The clock starts
      // afterwards and leaves out the time spent creating threads.
      start.arrive_and_wait();
      const auto begin = Clock::now();
      Fetched f = Fetch(server.Url() + "/ping");
      return std::make_pair(std::move(f), Clock::now() - begin);
    }));
  }
  for (auto& r : results) {
    auto [f, took] = r.get();
    EXPECT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.body, "pong");
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST(HttpTestServerTest, ScriptedReplyAndCapture) {
  HttpTestServer server;
  HttpResponse reply = HttpResponse::Json(R"({"ok":true})", 201);
  reply.headers.emplace_back("X-Reply", "yes");
  server.On("POST", "/v1/items", reply);

  Fetched f = Fetch(server.Url() + "/v1/items?a=1&b=%E4%B8%AD", "POST", "正文 body",
                    {"X-Test: 甲", "Content-Type: text/plain", "Accept-Encoding: gzip"});
  ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.status, 201);
  EXPECT_EQ(f.body, R"({"ok":true})");
  EXPECT_EQ(f.content_type, "application/json");

  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/items");
  // The query is kept as sent, with its percent escapes undecoded.
  EXPECT_EQ(reqs[0].query, "a=1&b=%E4%B8%AD");
  // Sent as X-Test, looked up in lower case: header names match regardless of case.
  EXPECT_EQ(reqs[0].Header("x-test"), "甲");
  EXPECT_TRUE(reqs[0].HasHeader("Content-Type"));
  EXPECT_FALSE(reqs[0].HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].body, "正文 body");
}

// The shorter prefixes are registered first, so picking by registration order would fail.
// /api/v2/other fits "/", "/api/" and "/api/v2/" and gets the longest; POST /api/v1 fits only "/",
// because the "/api/" route is for GET. A named method beats "*" on the same path, and registering
// a route again replaces it.
TEST(HttpTestServerTest, RoutesPickExactThenLongestPrefix) {
  HttpTestServer server;
  server.OnPrefix("*", "/", HttpResponse::Text("root"));
  server.OnPrefix("GET", "/api/", HttpResponse::Text("api"));
  server.OnPrefix("GET", "/api/v2/", HttpResponse::Text("v2"));
  server.On("GET", "/api/v2/exact", HttpResponse::Text("exact"));
  server.On("*", "/any", HttpResponse::Text("any"));
  server.On("DELETE", "/any", HttpResponse::Text("delete"));
  server.On("GET", "/replaced", HttpResponse::Text("old"));
  server.On("GET", "/replaced", HttpResponse::Text("new"));
  server.On("GET", "/echo", [](const CapturedRequest& r) {
    return Reply(HttpResponse::Text(r.query));
  });

  struct Case {
    std::string method, path, want;
  };
  const Case cases[] = {
      {"GET", "/api/v2/exact", "exact"}, {"GET", "/api/v2/other", "v2"},
      {"GET", "/api/v1", "api"},         {"POST", "/api/v1", "root"},
      {"PUT", "/any", "any"},            {"DELETE", "/any", "delete"},
      {"GET", "/replaced", "new"},       {"GET", "/echo?x=1", "x=1"},
  };
  for (const auto& c : cases) {
    // A request that may carry a body gets one, so that it has a Content-Length.
    Fetched f = Fetch(server.Url() + c.path, c.method, c.method == "GET" ? "" : "x");
    ASSERT_EQ(f.code, CURLE_OK) << c.method << " " << c.path;
    EXPECT_EQ(f.body, c.want) << c.method << " " << c.path;
  }
}

TEST(HttpTestServerTest, FallbackAndSequence) {
  HttpTestServer server;
  Fetched missing = Fetch(server.Url() + "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no handler for GET /nothing");

  server.OnSequence("POST", "/retry",
                    {HttpResponse::Text("busy", 503), HttpResponse::Text("busy", 429),
                     HttpResponse::Text("done")});
  std::vector<long> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(Fetch(server.Url() + "/retry", "POST", "x").status);
  // The three scripted replies are used in order, and the last one repeats for the fourth request.
  EXPECT_EQ(statuses, (std::vector<long>{503, 429, 200, 200}));
  // The unmatched GET is recorded too: 1 + 4 = 5.
  EXPECT_EQ(server.RequestCount(), 5u);
  server.ClearRequests();
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpTestServerTest, SseChunksArriveInOrderAfterTheirDelays) {
  HttpTestServer server;
  const std::vector<std::string> events = {"data: {\"n\":1}\n\n", "data: 第二\n\n",
                                           "event: done\ndata: [DONE]\n\n"};
  server.On("GET", "/stream", StreamedResponse::Sse(events, 80ms));

  // Taken before connecting, so connection time can only lengthen the measured delays and never
  // break the lower bounds.
  const auto start = Clock::now();
  Fetched f = Fetch(server.Url() + "/stream");
  ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.content_type, "text/event-stream");
  EXPECT_EQ(f.body, events[0] + events[1] + events[2]);
  // Every chunk waits for its delay before it goes out, so the end of event i cannot arrive
  // sooner than (i + 1) delays after the request started.
  size_t received = 0, want = 0;
  size_t piece = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    want += events[i].size();
    while (piece < f.pieces.size() && received < want) received += f.pieces[piece++].data.size();
    // Also guarantees that at least one piece was consumed, so piece - 1 below is a valid index.
    ASSERT_GE(received, want);
    // The last consumed piece holds the end of event i. The bounds are 78, 158 and 238 ms, with 2
    // ms of slack for timing. If one piece covers two events, its arrival is checked against both
    // bounds.
    EXPECT_GE(f.pieces[piece - 1].at - start, (i + 1) * 80ms - 2ms) << "event " << i;
  }
}

TEST(HttpTestServerTest, StreamWithContentLength) {
  HttpTestServer server;
  StreamedResponse s;
  // The body is sent with a length instead of chunk framing, and the 30 ms pause inside it must
  // not end the transfer early.
  s.chunked = false;
  s.content_type = "application/octet-stream";
  s.chunks = {{0ms, "abc"}, {30ms, "def"}};
  server.On("GET", "/download", s);
  Fetched f = Fetch(server.Url() + "/download");
  ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.body, "abcdef");
}

TEST(HttpTestServerTest, ScriptedDropsAreErrorsForTheClient) {
  struct Case {
    std::string name;
    bool before_first_byte;
    // How many chunks go out before the drop: 0 means headers but no body, nullopt means no drop
    // at this stage.
    std::optional<size_t> after_chunks;
    DropKind kind;
    bool chunked;
    std::string want_body;
  };
  const Case cases[] = {
      {"reset before first byte", true, std::nullopt, DropKind::kReset, true, ""},
      {"close before first byte", true, std::nullopt, DropKind::kClose, true, ""},
      {"reset after two chunks", false, 2, DropKind::kReset, true, "data: 1\n\ndata: 2\n\n"},
      {"close after two chunks", false, 2, DropKind::kClose, true, "data: 1\n\ndata: 2\n\n"},
      {"reset after headers", false, 0, DropKind::kReset, true, ""},
      {"close inside a sized body", false, 1, DropKind::kClose, false, "data: 1\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    auto s = StreamedResponse::Sse({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 10ms);
    s.drop_before_first_byte = c.before_first_byte;
    s.drop_after_chunks = c.after_chunks;
    s.drop_kind = c.kind;
    s.chunked = c.chunked;
    server.On("GET", "/s", s);
    Fetched f = Fetch(server.Url() + "/s");
    // Resets and closes can surface as different curl errors, so any failure is accepted. In the
    // sized case the client has 9 of 27 bytes when the connection closes.
    EXPECT_NE(f.code, CURLE_OK);
    EXPECT_EQ(f.body, c.want_body);
    if (c.before_first_byte) {
      EXPECT_EQ(f.status, 0);
    }
    EXPECT_EQ(server.RequestCount(), 1u);
  }
}

TEST(HttpTestServerTest, ClientHangingUpMidStreamLeavesTheServerServing) {
  HttpTestServer server;
  server.On("GET", "/s", StreamedResponse::Sse({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 20ms));
  Fetched gone = Fetch(server.Url() + "/s", "GET", "", {}, true);
  EXPECT_EQ(gone.code, CURLE_WRITE_ERROR);
  // Longer than the 60 ms that three delays of 20 ms take.
  std::this_thread::sleep_for(100ms);  // the server writes the rest into a closed socket
  Fetched next = Fetch(server.Url() + "/s");
  EXPECT_EQ(next.code, CURLE_OK);
  EXPECT_EQ(next.body, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
}

TEST(HttpTestServerTest, StallEndsWhenTheServerStops) {
  HttpTestServer server;
  StreamedResponse s = StreamedResponse::Sse({"data: never\n\n"});
  s.stall_before = 60s;
  server.On("GET", "/hang", s);

  auto client = std::async(std::launch::async, [&] { return Fetch(server.Url() + "/hang"); });
  // Makes sure the request has reached the server, so that Stop meets a stall already begun.
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  EXPECT_EQ(client.wait_for(200ms), std::future_status::timeout) << "the stall sent a reply";
  auto start = Clock::now();
  server.Stop();
  // Far below the 60 s stall, so passing means Stop cut it short.
  EXPECT_LT(Clock::now() - start, 10s);
  Fetched f = client.get();
  EXPECT_NE(f.code, CURLE_OK);
  EXPECT_EQ(f.body, "");
  server.Stop();  // a second Stop is harmless
  EXPECT_FALSE(server.WaitForRequests(2, 10ms));
}

TEST(HttpTestServerTest, DestructorEndsStreamsInProgress) {
  constexpr int kStreams = 8;
  // Declared outside the block so that the futures outlive the server; their results are read
  // after its destructor has run.
  std::vector<std::future<Fetched>> clients;
  auto start = Clock::now();
  {
    HttpTestServer server;
    StreamedResponse s = StreamedResponse::Sse({"data: first\n\n", "data: late\n\n"});
    s.chunks[1].delay = 60s;
    server.On("GET", "/slow", s);
    StreamedResponse idle = StreamedResponse::Sse({"data: only\n\n"});
    idle.stall_after = 60s;
    server.On("GET", "/idle", idle);
    for (int i = 0; i < kStreams; ++i) {
      // Odd clients wait for a late second chunk, even ones sit in the stall after their only
      // chunk: four of each.
      std::string url = server.Url() + (i % 2 ? "/slow" : "/idle");
      clients.push_back(std::async(std::launch::async, [url] { return Fetch(url); }));
    }
    ASSERT_TRUE(server.WaitForRequests(kStreams, 5s));
    std::this_thread::sleep_for(100ms);  // let the first chunks go out
  }
  EXPECT_LT(Clock::now() - start, 20s);
  for (auto& c : clients) {
    Fetched f = c.get();
    // Idle clients fail as well: they may have their one event, but the response never reached its
    // end.
    EXPECT_NE(f.code, CURLE_OK);
    EXPECT_EQ(f.body.find("data: late"), std::string::npos);
  }
}

TEST(TempDirTest, WritesReadsAndCleansUp) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    auto p = dir.Write("a/b/案卷.txt", "内容");
    EXPECT_EQ(p, dir / "a/b/案卷.txt");
    EXPECT_EQ(dir.Read("a/b/案卷.txt"), "内容");
    // Without the execute bit the folder cannot be entered by an ordinary user, so the destructor
    // has to restore permissions before it can delete the contents.
    std::filesystem::permissions(dir / "a", std::filesystem::perms::owner_read);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(EnvOverrideTest, SetsAndRestores) {
  setenv("VUSK_SUPPORT_TEST_VAR", "old", 1);
  {
    EnvOverride set("VUSK_SUPPORT_TEST_VAR", "new");
    EXPECT_STREQ(std::getenv("VUSK_SUPPORT_TEST_VAR"), "new");
    {
      EnvOverride unset("VUSK_SUPPORT_TEST_VAR", std::nullopt);
      EXPECT_EQ(std::getenv("VUSK_SUPPORT_TEST_VAR"), nullptr);
    }
    // The inner override puts back the value it found, "new", and not the original "old".
    EXPECT_STREQ(std::getenv("VUSK_SUPPORT_TEST_VAR"), "new");
  }
  EXPECT_STREQ(std::getenv("VUSK_SUPPORT_TEST_VAR"), "old");
  unsetenv("VUSK_SUPPORT_TEST_VAR");
}

}  // namespace
}  // namespace vusk::testing
