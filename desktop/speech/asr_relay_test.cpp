// The supervised engine and the relay, with the fake engine started as the real one would be
// (VUSK_ASR_ENGINE) and curl as the relay's client.
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <thread>

#include "desktop/speech/speech.h"
#include "desktop/speech/speech_test_support.h"
#include "internal/base/sha256.h"
#include "tests/support/child_job.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

using namespace speechtest;
using namespace std::chrono_literals;

class AsrRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v curl >/dev/null && command -v python3 >/dev/null") != 0) GTEST_SKIP() << "curl or python3 missing";
    home_env_ = std::make_unique<vusk::testing::EnvOverride>("HOME", (dir_.path() / "home").string());
    engine_dir_ = dir_.path() / "engine";
    engine_env_ = std::make_unique<vusk::testing::EnvOverride>("VUSK_ASR_ENGINE", PlaceEngine(engine_dir_));
    key_env_ = std::make_unique<vusk::testing::EnvOverride>("DEEPSEEK_API_KEY", "sk-stored-key");
  }
  void Start() {
    speech_ = std::make_unique<Speech>(SpeechOptions{.healthAttempts = 600, .healthPause = 50ms});
    relay_ = speech_->ensureASRRelay();
    ASSERT_FALSE(relay_.empty());
    token_ = speech_->VuskASRRequestToken();
  }
  void StartEngine() {
    speech_->ensureAsrEngineRunning();
    ASSERT_FALSE(speech_->asrEngineEndpoint().empty());
    // The supervisor's own health checks are not the relay's.
    fs::remove(engine_dir_ / "requests.jsonl");
  }
  std::string WithToken() const { return "-H " + Quote(std::string(kASRTokenHeader) + ": " + token_) + " "; }
  std::vector<json::Value> Requests() const { return EngineRequests(engine_dir_); }

  vusk::testing::TempDir dir_;
  fs::path engine_dir_;
  std::unique_ptr<vusk::testing::EnvOverride> home_env_, engine_env_, key_env_;
  std::unique_ptr<Speech> speech_;
  std::string relay_, token_;
};

TEST_F(AsrRelayTest, OnlyTheTokenOpensTheRelayAndOnlyTwoHeadersReachTheEngine) {
  Start();
  StartEngine();
  const std::string engine = speech_->asrEngineEndpoint();
  const int port = std::atoi(engine.substr(engine.rfind(':') + 1).c_str());
  for (int legacy : kLegacyASRPorts) EXPECT_NE(port, legacy);
  EXPECT_NE(relay_, engine);
  // The token is URL-safe base64 of 32 bytes.
  EXPECT_EQ(token_.size(), 43u);
  EXPECT_EQ(token_.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

  struct Case {
    const char* what;
    std::string args;
    int status;
    std::string body;
  } refusals[] = {
      {"no token", relay_ + "/health", 401, "ASR request denied"},
      {"a wrong token on an unknown path", "-H 'X-VUSK-ASR-Token: nope' " + relay_ + "/nowhere", 401, "ASR request denied"},
      {"the token one character short", "-H " + Quote("X-VUSK-ASR-Token: " + token_.substr(1)) + " " + relay_ + "/health", 401,
       "ASR request denied"},
      {"health with a final slash", WithToken() + relay_ + "/health/", 404, "ASR route unavailable"},
      {"POST on health", WithToken() + "-X POST -d x " + relay_ + "/health", 404, "ASR route unavailable"},
      {"GET on asr", WithToken() + relay_ + "/asr", 404, "ASR route unavailable"},
  };
  for (const Case& c : refusals) {
    CurlReply r = Curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  EXPECT_TRUE(Requests().empty());

  // A transcription: the multipart body reaches the engine byte for byte, its caller's
  // credentials do not.
  const fs::path form = dir_.path() / "form";
  const std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\nRIFF....WAVE\r\n--b0undary\r\nContent-Disposition: form-data; "
                           "name=\"model\"\r\n\r\nparaformer-zh\r\n--b0undary--\r\n";
  std::ofstream(form, std::ios::binary) << body;
  CurlReply r = Curl(WithToken() + "-H 'Authorization: Bearer sk-secret' -H 'Cookie: vusk_token=t' -H 'X-Other: 1' " +
                     "-H 'Accept: application/json' -H 'Content-Type: multipart/form-data; boundary=b0undary' " +
                     "--data-binary @" + Quote(form.string()) + " " + relay_ + "/v1/audio/transcriptions?lang=zh");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value answer = json::Value::parse(r.body);
  EXPECT_EQ(answer["text"], "你好，世界");
  EXPECT_EQ(answer["sha256"], Sha256Hex(body));
  // Without Content-Type and Accept the engine gets both, empty.
  ASSERT_EQ(Curl(WithToken() + "-H 'Accept:' " + relay_ + "/health").status, 200);

  std::vector<json::Value> seen = Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/v1/audio/transcriptions?lang=zh");
  const json::Value& h = seen[0]["headers"];
  EXPECT_EQ(h["content-type"], "multipart/form-data; boundary=b0undary");
  EXPECT_EQ(h["accept"], "application/json");
  for (const char* hidden : {"authorization", "cookie", "x-vusk-asr-token", "x-other"}) {
    EXPECT_FALSE(h.contains(hidden)) << hidden << " reached the engine: " << h.dump();
  }
  EXPECT_EQ(seen[1]["headers"].value("content-type", "<none>"), "");
  EXPECT_EQ(seen[1]["headers"].value("accept", "<none>"), "");

  // The engine's own environment holds only what it needs: no stored key, no token.
  const json::Value env = json::Value::parse(vusk::testing::ReadFile(engine_dir_ / "env.json"));
  EXPECT_FALSE(env.contains("DEEPSEEK_API_KEY"));
  EXPECT_FALSE(env.contains("VUSK_ASR_ENGINE"));
  EXPECT_TRUE(env.contains("HOME"));
}

TEST_F(AsrRelayTest, ABodyPastTheCapFailsWith502AndOneAtTheCapPasses) {
  Start();
  StartEngine();
  const uintmax_t cap = uintmax_t{201} << 20;
  const std::string at_cap = SparseFile(dir_.path() / "at-cap", cap);
  const std::string over = SparseFile(dir_.path() / "over", cap + (uintmax_t{1} << 20));
  const std::string post = "-X POST -H 'Content-Type: application/octet-stream' ";

  CurlReply passed = Curl(WithToken() + post + "-T " + Quote(at_cap) + " " + relay_ + "/asr");
  ASSERT_EQ(passed.status, 200) << passed.body;
  EXPECT_EQ(json::Value::parse(passed.body)["bytes"], cap);

  CurlReply refused = Curl(WithToken() + post + "-T " + Quote(over) + " " + relay_ + "/asr");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "ASR engine unavailable");
  // Chunked, its length unknown beforehand: counted as it passes.
  CurlReply streamed = Curl(WithToken() + post + "-H 'Transfer-Encoding: chunked' -T - " + relay_ + "/asr < " + Quote(over));
  EXPECT_EQ(streamed.status, 502);
  // A small chunked body goes through whole.
  CurlReply small = Curl(WithToken() + post + "-H 'Transfer-Encoding: chunked' -T - " + relay_ + "/asr < " +
                         Quote(kTestData + "/make_tar.py"));
  ASSERT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(json::Value::parse(small.body)["sha256"], Sha256Hex(vusk::testing::ReadFile(kTestData + "/make_tar.py")));
  // The engine never saw more than the cap.
  for (const json::Value& seen : Requests()) EXPECT_LE(seen["bytes"].get<uintmax_t>(), cap);
}

TEST_F(AsrRelayTest, RequestsGet503UntilTheEngineIsHealthyAndARedirectIsRefused) {
  Start();
  // No engine yet: refused, and a start is asked for in the background.
  CurlReply early = Curl(WithToken() + relay_ + "/health");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, "ASR engine unavailable");
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return !speech_->asrEngineEndpoint().empty(); }, 30s));
  CurlReply later = Curl(WithToken() + relay_ + "/health");
  ASSERT_EQ(later.status, 200);
  EXPECT_EQ(json::Value::parse(later.body)["status"], "ok");

  CurlReply redirected = Curl(WithToken() + "-H 'Accept: redirect/please' -d x " + relay_ + "/asr");
  EXPECT_EQ(redirected.status, 502);
  EXPECT_EQ(redirected.body, "ASR engine unavailable");

  // Shutdown's order: the engine, then the relay; children started afterwards get no endpoint.
  speech_->stopAsrEngine();
  speech_->ensureAsrEngineRunning();
  EXPECT_EQ(speech_->asrEngineEndpoint(), "");
  speech_->stopASRRelay();
  EXPECT_EQ(Curl(WithToken() + relay_ + "/health").status, 0);
  config::StringMap child = speech_->asrChildVariables();
  EXPECT_EQ(child["VUSK_ASR_ENDPOINT"], "");
  EXPECT_EQ(child["VUSK_ASR_REQUEST_TOKEN"], token_);
}

TEST_F(AsrRelayTest, AnEngineThatNeverTurnsHealthyOrExitsEarlyIsNotRecorded) {
  std::ofstream(engine_dir_ / "never-healthy").close();
  speech_ = std::make_unique<Speech>(SpeechOptions{.healthAttempts = 6, .healthPause = 50ms});
  speech_->ensureAsrEngineRunning();
  EXPECT_EQ(speech_->asrEngineEndpoint(), "");
  fs::remove(engine_dir_ / "never-healthy");

  // An engine that ends during its start is noticed then, long before the checks run out.
  std::ofstream(engine_dir_ / "exit-now").close();
  speech_ = std::make_unique<Speech>(SpeechOptions{.healthAttempts = 400, .healthPause = 50ms});
  const auto started = std::chrono::steady_clock::now();
  speech_->ensureAsrEngineRunning();
  EXPECT_EQ(speech_->asrEngineEndpoint(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  fs::remove(engine_dir_ / "exit-now");

  // A link is not an engine, also when configured: the search goes on and finds none here.
  const fs::path link = dir_.path() / "link";
  fs::create_symlink(engine_dir_ / "asr-engine", link);
  vusk::testing::EnvOverride configured("VUSK_ASR_ENGINE", link.string());
  EXPECT_FALSE(validateResolvedASREngineBinary(link.string()).ok());
  EXPECT_FALSE(speech_->AsrEngineInstalled());
}

bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  return vusk::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == std::string::npos;
}

TEST_F(AsrRelayTest, AStoppedRelayEndsItsForwardsInFlightAndTheEngineDiesWithItsCall) {
  Start();
  StartEngine();
  const pid_t engine = std::atoi(vusk::testing::ReadFile(engine_dir_ / "pid").c_str());
  ASSERT_GT(engine, 0);
  // A transcription the engine takes a minute for: the relay's stop does not wait for it.
  auto slow = std::async(std::launch::async, [&] { return Curl(WithToken() + "-H 'Accept: slow/please' -d x " + relay_ + "/asr"); });
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return !Requests().empty(); }, 30s));
  auto stopped = std::async(std::launch::async, [&] { speech_->stopASRRelay(); });
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(slow.wait_for(20s), std::future_status::ready);
  EXPECT_NE(slow.get().status, 200);
  speech_->stopAsrEngine();
  EXPECT_TRUE(vusk::testing::WaitUntil([&] { return !Alive(engine); }, 30s));
}

// In a fresh process: a Speech that starts its engine, then waits to be killed.
// A quit just after the relay started (SIGTERM half a second after the program's start) ends it:
// a stop that comes before its accept loop has begun still closes it, and nothing waits for ever.
TEST_F(AsrRelayTest, AStopRightAfterTheStartEndsTheRelay) {
  for (int i = 0; i < 200; ++i) {
    AsrRelay relay(AsrRelayOptions{});
    ASSERT_FALSE(relay.ensure().empty());
    relay.stop();
    EXPECT_TRUE(relay.ensure().empty());
  }
}

TEST(AsrEngineOwner, ChildJobStartEngine) {
  auto args = vusk::testing::ChildJobArgs("start-engine");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  Speech speech(SpeechOptions{.healthAttempts = 600, .healthPause = 50ms});
  speech.ensureAsrEngineRunning();
  if (speech.asrEngineEndpoint().empty()) ::_exit(2);
  std::ofstream((*args)[0]) << "ready";
  for (;;) ::pause();
}

TEST_F(AsrRelayTest, TheEngineDiesWithTheDesktopKilledHard) {
  const fs::path ready = dir_.path() / "ready";
  const pid_t owner = vusk::testing::StartChildJob({"AsrEngineOwner.ChildJobStartEngine", "start-engine", {ready.string()}});
  ASSERT_GT(owner, 0);
  const bool started = vusk::testing::WaitUntil([&] { return fs::exists(ready); }, 60s);
  const pid_t engine = std::atoi(vusk::testing::ReadFile(engine_dir_ / "pid").c_str());
  ::kill(owner, SIGKILL);
  int status = 0;
  ASSERT_TRUE(vusk::testing::WaitChild(owner, &status));
  ASSERT_TRUE(started);
  ASSERT_GT(engine, 0);
  EXPECT_TRUE(vusk::testing::WaitUntil([&] { return !Alive(engine); }, 30s));
}

}  // namespace
}  // namespace vusk::desktop
