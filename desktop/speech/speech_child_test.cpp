// A tab's real `vusk serve` child reaches the engine through the relay: its environment carries
// the relay's address and the token (and no stored key), and its speech routes answer with what
// the fake engine transcribed, none of the child's own credentials reaching the engine.
#include "desktop/serve/tab_serve_test_support.h"
#include "desktop/speech/speech.h"
#include "desktop/speech/speech_test_support.h"
#include "internal/config/credentials.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
namespace st = speechtest;
using namespace std::chrono_literals;

class SpeechChildTest : public servetest::TabServeTest {
 protected:
  void SetUp() override {
    servetest::TabServeTest::SetUp();
    engine_dir_ = dir_.path() / "engine";
    engine_env_ = std::make_unique<vusk::testing::EnvOverride>("VUSK_ASR_ENGINE", st::PlaceEngine(engine_dir_));
  }
  void TearDown() override {
    servetest::TabServeTest::TearDown();
    engine_env_.reset();
  }
  vusk::testing::TempDir dir_;
  fs::path engine_dir_;
  std::unique_ptr<vusk::testing::EnvOverride> engine_env_;
};

std::map<std::string, std::string> EnvironmentOf(pid_t pid) {
  std::map<std::string, std::string> env;
  const std::string raw = servetest::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    const std::string entry = raw.substr(start, end - start);
    if (const size_t eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return env;
}

TEST_F(SpeechChildTest, ATabChildTranscribesThroughTheRelayWithTheTokenItWasGiven) {
  ASSERT_TRUE(config::SetCredential("FIRM_STORED_SECRET", "sk-stored").ok());
  StartApp(AppOptions{.speech = {.healthAttempts = 600, .healthPause = 50ms}});
  // The child's start waits for the engine, then gets the relay's address and the token.
  auto ep = app_->tabServe().ensure(tab_);
  ASSERT_TRUE(ep.ok()) << ep.error().Text();
  const std::map<std::string, std::string> env = EnvironmentOf(Pid(tab_));
  const std::string token = (*AppCall("VuskASRRequestToken")).get<std::string>();
  ASSERT_TRUE(env.contains("VUSK_ASR_ENDPOINT"));
  EXPECT_EQ(env.at("VUSK_ASR_ENDPOINT"), app_->speech().ensureASRRelay());
  EXPECT_NE(env.at("VUSK_ASR_ENDPOINT"), app_->speech().asrEngineEndpoint());
  EXPECT_EQ(env.at("VUSK_ASR_REQUEST_TOKEN"), token);
  EXPECT_FALSE(env.contains("FIRM_STORED_SECRET"));
  fs::remove(engine_dir_ / "requests.jsonl");

  auto health = loopbackRequest({.addr = ep->addr, .token = ep->token, .path = "/asr-health",
                                 .headers = {{"X-VUSK-ASR-Token", token}}});
  ASSERT_TRUE(health.ok()) << health.error().Text();
  EXPECT_EQ(health->status, 200) << health->body;
  auto spoken = loopbackRequest({.addr = ep->addr, .token = ep->token, .method = "POST", .path = "/v1/audio/transcriptions",
                                 .body = "{}", .headers = {{"X-VUSK-ASR-Token", token}}});
  ASSERT_TRUE(spoken.ok()) << spoken.error().Text();
  ASSERT_EQ(spoken->status, 200) << spoken->body;
  EXPECT_EQ(json::Value::parse(spoken->body)["text"], "你好，世界");
  // Without the token the child refuses, as the relay would.
  auto refused = loopbackRequest({.addr = ep->addr, .token = ep->token, .method = "POST", .path = "/asr", .body = "{}"});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);

  std::vector<json::Value> seen = st::EngineRequests(engine_dir_);
  ASSERT_EQ(seen.size(), 2u);
  for (const json::Value& r : seen) {
    EXPECT_FALSE(r["headers"].contains("cookie")) << r.dump();
    EXPECT_FALSE(r["headers"].contains("x-vusk-asr-token")) << r.dump();
  }
}

}  // namespace
}  // namespace vusk::desktop
