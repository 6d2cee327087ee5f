// The engine's install through a real App as the page calls it, against a release download on
// 127.0.0.1 over HTTPS (a certificate made for the test): published, started, warmed up and
// reached through the relay; unsafe or altered archives install nothing.
#include <httplib.h>

#include <mutex>
#include <thread>

#include "desktop/shell/app_test_support.h"
#include "desktop/speech/speech.h"
#include "desktop/speech/speech_test_support.h"
#include "internal/base/listen_socket.h"
#include "internal/base/sha256.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

using namespace speechtest;
using namespace std::chrono_literals;

class SpeechAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    if (std::system("command -v openssl >/dev/null && command -v curl >/dev/null && command -v python3 >/dev/null") != 0) {
      GTEST_SKIP() << "openssl, curl or python3 missing";
    }
    const std::string d = dir_.path().string();
    ASSERT_EQ(std::system(("cd " + Quote(d) + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 2>/dev/null").c_str()),
              0);
    server_ = std::make_unique<httplib::SSLServer>((dir_.path() / "cert.pem").c_str(), (dir_.path() / "key.pem").c_str());
    // The release address answers with a redirect within its origin, as download hosts do.
    server_->Get("/release/asr-engine.tar.gz", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/files/asr-engine.tar.gz");
    });
    server_->Get("/files/asr-engine.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      std::lock_guard lock(mu_);
      res.set_content(archive_, "application/gzip");
    });
    server_->set_socket_options(ExclusiveListenSocket);
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_->is_running(); }));
    url_env_ = std::make_unique<vusk::testing::EnvOverride>(
        "VUSK_ASR_ENGINE_URL", "https://127.0.0.1:" + std::to_string(port_) + "/release/asr-engine.tar.gz");
    cache_env_ = std::make_unique<vusk::testing::EnvOverride>("MODELSCOPE_CACHE", (dir_.path() / "models").string());
    engine_env_ = std::make_unique<vusk::testing::EnvOverride>("VUSK_ASR_ENGINE", std::nullopt);

    AppOptions options;
    options.speech.caFile = (dir_.path() / "cert.pem").string();
    options.speech.healthAttempts = 600;  // a loaded machine starts Python slowly
    options.speech.warmupHealthAttempts = 600;
    options.speech.healthPause = 50ms;
    StartApp(std::move(options));
    app_->events().Subscribe([this](const std::string& name, const json::Value& payload) {
      if (name != "asr-engine:install" && name != "asr:warmup") return;
      std::lock_guard lock(mu_);
      events_.push_back({{"name", name}, {"payload", payload}});
    });
  }
  void TearDown() override {
    AppFixture::TearDown();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Serves `entries` as the archive with `digest` configured (its own when empty).
  void Serve(const std::vector<json::Value>& entries, std::string digest = "") {
    const fs::path archive = dir_.path() / "served.tar.gz";
    MakeTar(archive, entries);
    std::lock_guard lock(mu_);
    archive_ = vusk::testing::ReadFile(archive);
    digest_env_.reset();  // before the next one, which would restore it when it goes
    digest_env_ = std::make_unique<vusk::testing::EnvOverride>("VUSK_ASR_ENGINE_SHA256",
                                                               digest.empty() ? Sha256Hex(archive_) : digest);
  }
  // The last payload of `name` once it ends (done or error), from event `from` on.
  json::Value WaitEnd(const std::string& name, size_t from) {
    json::Value last;
    EXPECT_TRUE(vusk::testing::WaitUntil([&] {
      std::lock_guard lock(mu_);
      for (size_t i = from; i < events_.size(); ++i) {
        const json::Value& e = events_[i];
        if (e["name"] == name && (e["payload"]["state"] == "done" || e["payload"]["state"] == "error")) {
          last = e["payload"];
          return true;
        }
      }
      return false;
    }, 60s)) << name;
    return last;
  }
  size_t Mark() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  fs::path Root() const { return fs::path(home_->home()) / ".vusk"; }
  std::vector<std::string> InRoot() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Root(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  vusk::testing::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> downloads_{0};
  std::unique_ptr<vusk::testing::EnvOverride> url_env_, digest_env_, cache_env_, engine_env_;
  std::mutex mu_;  // guards archive_ and events_
  std::string archive_;
  std::vector<json::Value> events_;
};

TEST_F(SpeechAppTest, AnInstallPublishesStartsAndWarmsUpTheEngineReachedThroughTheRelay) {
  Serve({Dir("asr-engine/"), Engine(), File("asr-engine/README", "engine")});
  EXPECT_EQ(*AppCall("AsrEngineInstalled"), false);
  // Two requests at once: the second waits for the first, then finds the engine installed.
  ASSERT_TRUE(AppCall("InstallAsrEngine").ok());
  ASSERT_TRUE(AppCall("InstallAsrEngine").ok());
  const json::Value end = WaitEnd("asr-engine:install", 0);
  EXPECT_EQ(end["state"], "done") << end.dump();
  EXPECT_EQ(end["message"], "语音引擎安装完成。");
  EXPECT_EQ(end["percent"], 100);
  std::vector<json::Value> ends;
  ASSERT_TRUE(vusk::testing::WaitUntil([&] {
    std::lock_guard lock(mu_);
    ends.clear();
    for (const json::Value& e : events_) {
      if (e["name"] == "asr-engine:install" && e["payload"]["state"] == "done") ends.push_back(e["payload"]);
    }
    return ends.size() == 2;
  }, 60s));
  EXPECT_EQ(ends[1]["message"], "语音引擎已安装。");
  EXPECT_EQ(downloads_, 1);
  {
    std::lock_guard lock(mu_);
    ASSERT_GE(events_.size(), 3u);
    EXPECT_EQ(events_[0]["payload"]["message"], "正在下载语音引擎（约 500MB，请保持联网）…");
  }
  EXPECT_EQ(*AppCall("AsrEngineInstalled"), true);
  // Published whole, nothing of the install left beside it.
  EXPECT_EQ(InRoot(), std::vector<std::string>{"asr-engine"});
  EXPECT_EQ(vusk::testing::ReadFile(Root() / "asr-engine/README"), "engine");

  // Warmed up: the private instance transcribed the silence and the models arrived.
  const json::Value warm = WaitEnd("asr:warmup", 0);
  EXPECT_EQ(warm["state"], "done") << warm.dump();
  EXPECT_EQ(warm["message"], "语音识别模型已就绪。");
  bool warmup_seen = false;
  for (const json::Value& r : EngineRequests(Root() / "asr-engine")) {
    if (r["path"] == "/v1/audio/transcriptions" && r["bytes"].get<int>() > 6478) warmup_seen = true;
  }
  EXPECT_TRUE(warmup_seen);

  // Started: reached through the relay the tab children are given.
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return !app_->speech().asrEngineEndpoint().empty(); }, 30s));
  const json::Value token = *AppCall("VuskASRRequestToken");
  config::StringMap child = app_->speech().asrChildVariables();
  EXPECT_EQ(child["VUSK_ASR_REQUEST_TOKEN"], token.get<std::string>());
  CurlReply r = Curl("-H " + Quote("X-VUSK-ASR-Token: " + token.get<std::string>()) + " -F file=@" +
                     Quote(kTestData + "/make_tar.py") + " -F model=paraformer-zh " + child["VUSK_ASR_ENDPOINT"] +
                     "/v1/audio/transcriptions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Value::parse(r.body)["text"], "你好，世界");

  // Installed already: nothing is fetched again.
  const size_t again = Mark();
  ASSERT_TRUE(AppCall("InstallAsrEngine").ok());
  EXPECT_EQ(WaitEnd("asr-engine:install", again)["message"], "语音引擎已安装。");
  EXPECT_EQ(downloads_, 1);
}

TEST_F(SpeechAppTest, AnAlteredOrUnsafeArchiveInstallsNothing) {
  struct Case {
    const char* what;
    std::vector<json::Value> entries;
    bool wrong_digest;
    std::string message;
  } cases[] = {
      {"a wrong digest", {Engine()}, true, "语音引擎完整性校验失败，请重试或联系管理员。"},
      {"a ../ entry", {Engine(), File("../escaped", "x")}, false, "语音引擎安装包无效或不完整，请联系管理员。"},
      {"an escaping link", {Engine(), Link("symlink", "asr-engine/lib/a", "../../../escaped")}, false,
       "语音引擎安装包无效或不完整，请联系管理员。"},
      {"a duplicate target", {Engine(), File("asr-engine/asr-engine", "again", 0755)}, false,
       "语音引擎安装包无效或不完整，请联系管理员。"},
      {"no executable", {File("asr-engine/README", "x")}, false, "语音引擎安装包缺少有效可执行文件，请联系管理员。"},
  };
  for (const Case& c : cases) {
    Serve(c.entries, c.wrong_digest ? Sha256Hex("another build") : "");
    const size_t from = Mark();
    ASSERT_TRUE(AppCall("InstallAsrEngine").ok());
    const json::Value end = WaitEnd("asr-engine:install", from);
    EXPECT_EQ(end["state"], "error") << c.what;
    EXPECT_EQ(end["message"], c.message) << c.what;
    EXPECT_TRUE(InRoot().empty()) << c.what << ": " << (InRoot().empty() ? "" : InRoot()[0]);
    EXPECT_FALSE(fs::exists(Root() / "escaped")) << c.what;
    EXPECT_EQ(*AppCall("AsrEngineInstalled"), false) << c.what;
  }
  // A configuration that is not https installs nothing either.
  vusk::testing::EnvOverride plain("VUSK_ASR_ENGINE_URL", "http://127.0.0.1:" + std::to_string(port_) + "/x");
  const size_t from = Mark();
  ASSERT_TRUE(AppCall("InstallAsrEngine").ok());
  EXPECT_EQ(WaitEnd("asr-engine:install", from)["message"], "语音引擎下载配置无效，请联系管理员更新安装包。");
}

TEST_F(SpeechAppTest, AReinstallOverAnInvalidFolderKeepsItAsABackup) {
  fs::create_directories(Root() / "asr-engine");
  std::ofstream(Root() / "asr-engine/asr-engine") << "";  // empty: not an engine
  EXPECT_EQ(*AppCall("AsrEngineInstalled"), false);
  Serve({Engine()});
  ASSERT_TRUE(AppCall("InstallAsrEngine").ok());
  EXPECT_EQ(WaitEnd("asr-engine:install", 0)["state"], "done");
  const std::vector<std::string> names = InRoot();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind(".asr-engine.previous-", 0), 0u) << names[0];
  EXPECT_EQ(names[1], "asr-engine");
  EXPECT_EQ(fs::file_size(Root() / names[0] / "asr-engine"), 0u);
  EXPECT_EQ(*AppCall("AsrEngineInstalled"), true);
}

}  // namespace
}  // namespace vusk::desktop
