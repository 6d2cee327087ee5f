// A tab's real `vusk serve` child reaches the engine through the relay: its environment carries
// the relay's address and the token (and no stored key), and its speech routes answer with what
// the fake engine transcribed, none of the child's own credentials reaching the engine.
#include "desktop/serve/tab_serve_test_support.h"
#include "desktop/speech/speech.h"
#include "desktop/speech/speech_page.h"
#include "desktop/speech/speech_test_support.h"
#include "internal/config/credentials.h"
#include "internal/store/base64.h"
#include "internal/base/sha256.h"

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

// The composer's recording: the page hands it over with the token it read, the tab's child checks
// the token and the form reaches the engine whole; the page gets the transcript.
TEST_F(SpeechChildTest, AComposerRecordingIsTranscribedThroughTheTabsChildWithThePagesToken) {
  StartApp(AppOptions{.speech = {.healthAttempts = 600, .healthPause = 50ms}});
  const std::string token = (*AppCall("VuskASRRequestToken")).get<std::string>();
  std::string recording = "\x1a\x45\xdf\xa3 webm";
  for (int i = 0; i < 4000; ++i) recording += static_cast<char>(i % 251);
  recording += "\r\n--vusk-0\r\n";  // a part boundary of its own inside the audio changes nothing
  auto call = [&](const std::string& with_token, const std::string& type, const std::string& audio) {
    return AppCall("TranscribeRecordingForTab", json::Value::array({tab_, with_token, type, store::Base64Encode(audio)}));
  };
  auto heard = call(token, "audio/webm;codecs=opus", recording);
  ASSERT_TRUE(heard.ok()) << heard.error().Text();
  EXPECT_EQ((*heard)["text"], "你好，世界");
  std::vector<json::Value> seen = st::EngineRequests(engine_dir_);
  ASSERT_FALSE(seen.empty());
  const json::Value& posted = seen.back();
  EXPECT_EQ(posted["path"], "/v1/audio/transcriptions");
  const json::Value& form = posted["form"];
  ASSERT_TRUE(form.is_object()) << posted.dump();
  EXPECT_EQ(form["file"]["sha256"], Sha256Hex(recording));
  EXPECT_EQ(form["file"]["type"], "audio/webm");
  EXPECT_EQ(form["model"], "paraformer-zh");
  EXPECT_EQ(form["language"], "zh");
  for (const char* own : {"cookie", "x-vusk-asr-token", "authorization"}) EXPECT_FALSE(posted["headers"].contains(own));

  // Refused in the lawyer's words; nothing more reaches the engine.
  const size_t before = st::EngineRequests(engine_dir_).size();
  struct Case {
    std::string token, type, audio, want;
  } cases[] = {
      {"wrong-token", "audio/webm", recording, "语音输入未获授权，请重新打开窗口后再试"},
      {token, "video/webm", recording, "不支持这种录音格式，请更新程序后再试"},
      {token, "audio/webm", "", "没有录到声音，请重新录音"},
      {token, "audio/webm", std::string(kMaxPageRecordingBytes + 1, 'a'), "录音过长，请分段录音"},
  };
  for (const Case& c : cases) {
    auto refused = call(c.token, c.type, c.audio);
    ASSERT_FALSE(refused.ok()) << c.want;
    EXPECT_EQ(refused.error().Text(), c.want);
  }
  auto garbled = AppCall("TranscribeRecordingForTab", json::Value::array({tab_, token, "audio/webm", "not base64!"}));
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.error().Text(), "录音内容无效，请重新录音");
  EXPECT_EQ(st::EngineRequests(engine_dir_).size(), before);
}

}  // namespace
}  // namespace vusk::desktop
