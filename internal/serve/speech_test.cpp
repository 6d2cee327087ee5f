// The speech branch against a fake speech relay on 127.0.0.1.
#include <httplib.h>

#include <gtest/gtest.h>

#include "internal/serve/server.h"
#include "internal/serve/speech.h"
#include "internal/serve/testing/fake_session.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::serve {
namespace {

using vusk::testing::EnvOverride;
using vusk::testing::HttpResponse;
using vusk::testing::HttpTestServer;
// The server's options and the cookie that Send adds share this value, so requests get past the
// login and the statuses checked below come from the speech routes.
constexpr char kToken[] = "speech-token";

// Only the error text is compared, not the parsed host and port; an empty `error` means the value
// is accepted.
TEST(Speech, EndpointMustBePlainLoopbackHTTP) {
  struct Case {
    std::string value, error;
  } cases[] = {
      {"http://127.0.0.1:9000/", ""},
      {"  HTTP://localhost:9000 ", ""},
      {"http://[::1]:9000", ""},
      {"http://127.8.9.10:9000", ""},
      {"http://127.0.0.1:9000/v1", "ASR endpoint is unavailable"},
      {"http://127.0.0.1:9000?x=1", "ASR endpoint is unavailable"},
      {"https://127.0.0.1:9000", "ASR endpoint is unavailable"},
      {"http://user@127.0.0.1:9000", "ASR endpoint is unavailable"},
      {"http://127.0.0.1", "ASR endpoint is unavailable"},
      {"", "ASR endpoint is unavailable"},
      {"http://127.0.0.1:8765", "legacy fixed ASR endpoint is denied"},
      {"http://localhost:8787", "legacy fixed ASR endpoint is denied"},
      {"http://192.168.1.5:9000", "ASR endpoint is not loopback"},
      {"http://engine.example:9000", "ASR endpoint is not loopback"},
      {"http://[::2]:9000", "ASR endpoint is not loopback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Set anew on each turn of the loop and before the call, because the endpoint is taken from
    // the environment.
    EnvOverride env("VUSK_ASR_ENDPOINT", c.value);
    auto got = ConfiguredSpeechEndpoint();
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.error);
  }
}

// Runs a real Server on its own thread for as long as the object lives, with the endpoint variable
// set for the same span.
class SpeechServer {
 public:
  // `env_` is set in the initializer list, so the variable is in place before the body makes the
  // server.
  explicit SpeechServer(const std::string& endpoint) : env_("VUSK_ASR_ENDPOINT", endpoint) {
    ServerOptions options;
    options.gate.serve.AuthMode = "token";
    options.gate.serve.Token = kToken;
    auto made = Server::New(std::make_shared<testing::FakeSession>(), std::make_shared<Broadcaster>(), options);
    srv = std::move(made.value());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // Port 0 lets the system pick a free port; Port() stays 0 until that is known, so the
    // constructor waits for it before a test can send. The lambda holds its own copy of the
    // context, as the local one ends with the constructor.
    thread_ = std::thread([this, ctx = ctx] { (void)srv->RunGraceful(ctx, "127.0.0.1:0"); });
    (void)::vusk::testing::WaitUntil([&] { return !(srv->Port() == 0); });
  }
  ~SpeechServer() {
    // Cancelling has to come before the join: RunGraceful runs until its context ends, and join
    // would wait for it forever.
    cancel_();
    thread_.join();
  }
  // Every method other than GET is sent as a POST. `headers` is taken by value, so adding the
  // cookie leaves the caller's set unchanged for the next request.
  httplib::Result Send(const std::string& method, const std::string& path, httplib::Headers headers,
                       const std::string& body = "", const std::string& type = "audio/wav") {
    httplib::Client c("127.0.0.1", srv->Port());
    c.set_read_timeout(30);
    headers.emplace("Cookie", std::string("vusk_token=") + kToken);
    if (method == "GET") return c.Get(path, headers);
    return c.Post(path, headers, body, type);
  }
  std::unique_ptr<Server> srv;

 private:
  // Destroyed after the destructor's body has joined the thread, so the old value comes back only
  // once the server has stopped.
  EnvOverride env_;
  std::function<void()> cancel_;
  std::thread thread_;
};

// The steps build on each other: the model name changes between requests, and the engine is
// stopped for the last checks.
TEST(Speech, GuardHealthAndForwarding) {
  HttpTestServer engine;
  // The handler captures this by reference and builds its reply per request, so assigning a new
  // name changes what the next health check sees.
  std::string model = "sensevoice";
  engine.On("GET", "/health", [&](const vusk::testing::CapturedRequest&) {
    return vusk::testing::Reply(HttpResponse::Json("{\"status\":\"ok\",\"model\":\"" + model + "\"}"));
  });
  // 201 rather than the usual 200, so a relay that made up its own status would be noticed.
  engine.On("POST", "/asr", HttpResponse::Json("{\"text\":\"你好\"}", 201));
  // A reply past the relay's cap is not held whole.
  engine.On("POST", "/v1/audio/transcriptions", HttpResponse::Json(std::string(17 << 20, ' '), 200));
  SpeechServer run("http://127.0.0.1:" + std::to_string(engine.Port()) + "/");
  const httplib::Headers right = {{"X-VUSK-ASR-Token", "abc"}};

  {
    // Unset for this block only, while the server is already running: even the right header gets
    // 503 when there is no token to compare it with.
    EnvOverride none("VUSK_ASR_REQUEST_TOKEN", std::nullopt);
    auto r = run.Send("GET", "/asr-health", right);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "{\"status\":\"error\",\"error\":\"ASR unavailable\"}\n");
  }
  // The blanks show the trimming: "  abc " must match the header "abc", while the inner blank of
  // "a bc" below still makes it wrong.
  EnvOverride token("VUSK_ASR_REQUEST_TOKEN", "  abc ");
  struct Case {
    httplib::Headers headers;
    int status;
    std::string body;
  } guard[] = {
      {{}, 401, "{\"status\":\"error\",\"error\":\"ASR request denied\"}\n"},
      {{{"X-VUSK-ASR-Token", "a bc"}}, 401, "{\"status\":\"error\",\"error\":\"ASR request denied\"}\n"},
      {right, 200, "{\"models_loaded\":[\"sensevoice\"],\"status\":\"ok\"}\n"},
  };
  for (const Case& c : guard) {
    auto r = run.Send("GET", "/asr-health", c.headers);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // The last request the engine saw is the accepted health check, and it carried the token along.
  EXPECT_EQ(engine.Requests().back().Header("X-VUSK-ASR-Token"), "abc");
  // The limit on a model name from both sides: 128 bytes pass, 129 turn the engine's 200 into a
  // 503.
  model = std::string(128, 'm');
  EXPECT_EQ(run.Send("GET", "/asr-health", right)->status, 200);
  model = std::string(129, 'm');
  auto invalid = run.Send("GET", "/asr-health", right);
  EXPECT_EQ(invalid->status, 503);
  EXPECT_EQ(invalid->body, "{\"status\":\"error\",\"error\":\"invalid response\"}\n");

  // Audio goes through without the JSON guard, also while a reload waits; the engine's own
  // status and body come back; this server's cookie stays here.
  run.srv->SetReloadState({.preparing_id = "r"});
  // The length is given because the data holds a zero byte; without it the string would end after
  // "RIFF", 4 bytes instead of 9.
  auto fwd = run.Send("POST", "/asr?lang=zh", right, std::string("RIFF\0\1wav", 9));
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->status, 201);
  EXPECT_EQ(fwd->body, "{\"text\":\"你好\"}");
  auto seen = engine.Requests().back();
  EXPECT_EQ(seen.body, std::string("RIFF\0\1wav", 9));
  EXPECT_EQ(seen.query, "lang=zh");
  EXPECT_EQ(seen.Header("Content-Type"), "audio/wav");
  EXPECT_EQ(seen.Header("X-VUSK-ASR-Token"), "abc");
  EXPECT_FALSE(seen.HasHeader("Cookie"));
  // A multipart form (what transcription clients send) reaches the engine with every part whole,
  // under a boundary that matches its body.
  const std::string audio("\x1a\x45\xdf\xa3\0\r\n--A\r\nwebm", 15);
  // The form's boundary is B while the audio contains a line "--A", so the part stays whole only
  // if it is split at the announced boundary and not at anything that resembles one.
  const std::string form = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.webm\"\r\n"
                           "Content-Type: audio/webm\r\n\r\n" + audio + "\r\n--B\r\n"
                           "Content-Disposition: form-data; name=\"language\"\r\n\r\nzh\r\n--B--\r\n";
  auto posted = run.Send("POST", "/asr", right, form, "multipart/form-data; boundary=B");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 201);
  seen = engine.Requests().back();
  // Only the prefix is fixed, since the boundary sent to the engine need not be the client's B.
  EXPECT_TRUE(seen.Header("Content-Type").starts_with("multipart/form-data; boundary=")) << seen.Header("Content-Type");
  // An assertion, because the lines below index both parts. They may arrive in either order and
  // are told apart by name.
  ASSERT_EQ(seen.form.size(), 2u);
  const vusk::testing::FormPart& file = seen.form[0].name == "file" ? seen.form[0] : seen.form[1];
  const vusk::testing::FormPart& language = seen.form[0].name == "file" ? seen.form[1] : seen.form[0];
  EXPECT_EQ(file.name, "file");
  EXPECT_EQ(file.filename, "recording.webm");
  EXPECT_EQ(file.content_type, "audio/webm");
  EXPECT_EQ(file.content, audio);
  EXPECT_EQ(language.name, "language");
  EXPECT_EQ(language.content, "zh");
  EXPECT_EQ(seen.Header("X-VUSK-ASR-Token"), "abc");
  run.srv->SetReloadState({});
  // The engine answers 200 with 17 MiB of blanks, yet the client gets 502 and none of that body.
  auto huge = run.Send("POST", "/v1/audio/transcriptions", right, "x");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 502);
  EXPECT_EQ(huge->body, "{\"status\":\"error\",\"error\":\"ASR unavailable\"}\n");

  // From here on nothing listens at the endpoint: forwarding gives 502, the health check 503.
  engine.Stop();
  auto down = run.Send("POST", "/v1/audio/transcriptions", right, "x");
  EXPECT_EQ(down->status, 502);
  EXPECT_EQ(down->body, "{\"status\":\"error\",\"error\":\"ASR unavailable\"}\n");
  EXPECT_EQ(run.Send("GET", "/asr-health", right)->status, 503);
}

// A refused endpoint does not keep the server from starting; the speech routes answer with errors
// instead.
TEST(Speech, UnusableEndpointAtStart) {
  EnvOverride token("VUSK_ASR_REQUEST_TOKEN", "abc");
  SpeechServer run("http://127.0.0.1:8787");
  auto r = run.Send("POST", "/asr", {{"X-VUSK-ASR-Token", "abc"}}, "x");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"status\":\"error\",\"error\":\"ASR unavailable\"}\n");
  auto h = run.Send("GET", "/asr-health", {{"X-VUSK-ASR-Token", "abc"}});
  EXPECT_EQ(h->body, "{\"status\":\"error\",\"error\":\"ASR engine unavailable\"}\n");
  // An upload over the cap is refused before its body is read.
  httplib::Client c("127.0.0.1", run.srv->Port());
  // Built by hand so that the stated Content-Length, one byte over the cap, can differ from the
  // five bytes really sent.
  httplib::Request big;
  big.method = "POST";
  big.path = "/asr";
  big.headers = {{"Cookie", std::string("vusk_token=") + kToken}, {"X-VUSK-ASR-Token", "abc"},
                 {"Content-Length", std::to_string(kSpeechBodyBytes + 1)}, {"Content-Type", "audio/wav"}};
  big.body = "short";
  // Waiting for the announced body would stall here. The 413 also shows that size is judged before
  // the unusable endpoint, which gave 503 above.
  auto refused = c.send(big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "{\"status\":\"error\",\"error\":\"request body too large\"}\n");
}

}  // namespace
}  // namespace vusk::serve
