// The engine archive's bounded download against a release host on 127.0.0.1 over HTTPS (a
// certificate made for the test): redirects only within the origin and four at most, status 200
// only, the byte limit on what is announced and on what arrives, progress below 100.
#include <httplib.h>

#include "desktop/speech/asr_engine_install.h"
#include "desktop/speech/speech_test_support.h"
#include "internal/base/listen_socket.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

using namespace speechtest;
using namespace std::chrono_literals;

// Runs a local HTTPS server on its own thread and gives the tests a client that accepts its
// certificate. SetUp goes in a fixed order: certificate, routes, port, thread, client. GoogleTest
// calls TearDown even after SetUp has skipped or failed, so any of these may be absent by then.
class AsrDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl missing";
    const std::string d = dir_.path().string();
    ASSERT_EQ(std::system(("cd " + Quote(d) + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null").c_str()),
              0);
    server_ = std::make_unique<httplib::SSLServer>((dir_.path() / "cert.pem").c_str(), (dir_.path() / "key.pem").c_str());
    // /hop/N redirects N more times, then to /file.
    server_->Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // /hop/4 leads to 3, 2, 1 and /file, which is four redirects and five requests. The Location
      // has no host, so the client side must resolve it against the current address.
      const int left = std::stoi(req.matches[1]);
      res.status = 302;
      res.set_header("Location", left > 1 ? "/hop/" + std::to_string(left - 1) : "/file");
    });
    // set_content announces the length, which is what the limit check before the download and the
    // progress need.
    server_->Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(1000, 'z'), "application/gzip"); });
    server_->Get("/unsized", [](const httplib::Request&, httplib::Response& res) {
      // A chunked answer has no Content-Length. The provider is called with offsets 0, 100 and so
      // on to 900, and at 1000 it ends the body, so 1000 bytes arrive without notice.
      res.set_chunked_content_provider("application/gzip", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 1000) {
          sink.done();
          return true;
        }
        return sink.write(std::string(100, 'z').data(), 100);
      });
    });
    server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_->Get("/to-other-port", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // Nothing has to listen on this port, since the redirect is refused before it is requested.
      res.set_header("Location", "https://127.0.0.1:1/file");
    });
    // The handler captures this and reads port_ when a request comes in, because the port is not
    // known until the bind below.
    server_->Get("/to-plain", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://127.0.0.1:" + std::to_string(port_) + "/file");
    });
    server_->Get("/to-other-host", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "https://localhost:" + std::to_string(port_) + "/file");
    });
    server_->set_socket_options(ExclusiveListenSocket);
    // Binding apart from listening makes the port known here, before the thread starts.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_->is_running(); }));
    // The self-signed certificate serves as its own authority for this client.
    auto client = netclient::NewHTTPClient({}, {.Timeout = 30s, .CAFile = (dir_.path() / "cert.pem").string()});
    ASSERT_TRUE(client.ok());
    client_ = *client;
  }
  void TearDown() override {
    // The server must stop first, because the join waits for its listen call to return. Destroying
    // a thread that is still joinable would end the process.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  vusk::testing::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::shared_ptr<netclient::HttpClient> client_;
};

// The archive is exactly 1000 bytes, so limits of 1000 and 999 test both sides of the boundary.
TEST_F(AsrDownloadTest, OnlyTheConfiguredOriginsArchiveWithinTheLimitIsWritten) {
  struct Case {
    const char* what;
    std::string path;
    int64_t limit;
    std::string error;
  } cases[] = {
      {"four redirects within the origin", "/hop/4", 1000, ""},
      {"a fifth redirect", "/hop/5", 1000, "too many ASR engine redirects"},
      {"another port", "/to-other-port", 1000, "ASR engine redirect changed origin"},
      {"another host", "/to-other-host", 1000, "ASR engine redirect changed origin"},
      {"down to http", "/to-plain", 1000, "ASR engine redirect changed origin"},
      {"not found", "/missing", 1000, "unexpected ASR engine HTTP status"},
      {"announced over the limit", "/file", 999, "ASR engine archive exceeds the download limit"},
      {"unannounced, over the limit as it arrives", "/unsized", 999, "ASR engine archive exceeds the download limit"},
      {"unannounced, within the limit", "/unsized", 1000, ""},
  };
  for (const Case& c : cases) {
    // The row's index makes the destination unique, as the download refuses a path that already
    // exists.
    const std::string dest = (dir_.path() / (std::string("a") + std::to_string(&c - cases))).string();
    std::vector<int> progress;
    Status st = downloadASREngineArchiveWithLimit(Context::Background(), client_, Url(c.path), dest, c.limit,
                                                  [&](int p) { progress.push_back(p); });
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().Text(), c.error) << c.what;
      // These refusals come before the file is created. The unsized one comes while the body is
      // being written, so a partial file may remain and is not checked.
      if (c.path != "/unsized") EXPECT_FALSE(fs::exists(dest)) << c.what;
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().Text();
    EXPECT_EQ(vusk::testing::ReadFile(dest), std::string(1000, 'z')) << c.what;
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << c.what;
    if (c.path == "/unsized") {
      // Without an announced length there is nothing to take a percentage of, so the callback must
      // stay silent.
      EXPECT_TRUE(progress.empty()) << c.what;
    } else {
      ASSERT_FALSE(progress.empty()) << c.what;
      EXPECT_EQ(progress.back(), 99) << c.what;
    }
  }
  // An existing file is never written over; a plain address is never asked.
  const std::string taken = (dir_.path() / "taken").string();
  std::ofstream(taken) << "mine";
  // The text of this error depends on the system, so only the failure is checked. The empty
  // callback shows that progress is optional.
  EXPECT_FALSE(downloadASREngineArchiveWithLimit(Context::Background(), client_, Url("/file"), taken, 1000, {}).ok());
  EXPECT_EQ(vusk::testing::ReadFile(taken), "mine");
  Status plain = downloadASREngineArchiveWithLimit(Context::Background(), client_, "http://127.0.0.1:1/file",
                                                   (dir_.path() / "plain").string(), 1000, {});
  ASSERT_FALSE(plain.ok());
  // The exact text shows that the address was refused by the check on entry and not by a failed
  // connection.
  EXPECT_EQ(plain.error().Text(), "invalid ASR engine download request");
}

}  // namespace
}  // namespace vusk::desktop
