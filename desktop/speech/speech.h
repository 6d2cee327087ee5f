// The desktop's speech add-on: the speech engine (an outside executable installed from a release
// archive), its supervision on a loopback port, the token-checked relay through which the tab
// children reach it, and the one-shot warm-up that makes the engine fetch its models.
//
// Nothing hands the engine's own port out: every request goes through the relay, which admits
// only the per-run token (X-VUSK-ASR-Token), three routes and two request headers. The App owns
// one Speech, calls its start-up and shutdown operations and fills its tab children's
// environment from asrChildVariables().
//
//   Speech speech({.emit = emit, .runGuarded = guard});
//   speech.ensureAsrEngineRunning();              // returns once healthy, failed or timed out
//   config::StringMap env = speech.asrChildVariables();  // VUSK_ASR_ENDPOINT, VUSK_ASR_REQUEST_TOKEN
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/speech/asr_engine_install.h"
#include "desktop/speech/asr_hook.h"
#include "desktop/speech/asr_relay.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/config/config.h"

namespace vusk::desktop {

class BoundMethods;

struct SpeechOptions {
  // Sends a window event to the page ("asr-engine:install", "asr:warmup").
  std::function<void(const std::string& name, const json::Value& payload)> emit;
  // Runs a background task's body under the program's crash guard, tagged with the task's name.
  std::function<void(std::string_view task, const std::function<void()>& body)> runGuarded;
  // PEM file of the authorities to trust for the archive download instead of the system's (tests).
  std::string caFile;
  // The health checks after a start (tests shorten the pause).
  int healthAttempts = kASRHealthAttempts;
  std::chrono::milliseconds healthPause = kASRHealthPause;
  int warmupHealthAttempts = kASRWarmupHealthAttempts;
};

class Speech {
 public:
  explicit Speech(SpeechOptions options);
  // Stops the engine, the relay and every warm-up instance, then waits for its tasks.
  ~Speech();
  Speech(const Speech&) = delete;
  Speech& operator=(const Speech&) = delete;

  // ---- supervision ----
  // Starts one engine unless one runs (or shutdown stopped them); returns when it is healthy,
  // when the start failed or when the health checks ran out.
  void ensureAsrEngineRunning();
  // Final: the running engine is killed and none is started afterwards.
  void stopAsrEngine();
  // The engine's address once it proved healthy, else empty.
  std::string asrEngineEndpoint() const;

  // ---- relay ----
  // The relay's address ("http://127.0.0.1:<port>"), started on first use; empty once stopped
  // or when its listener cannot be opened.
  std::string ensureASRRelay();
  // Final: closes the listener and every open connection.
  void stopASRRelay();
  std::string VuskASRRequestToken() const { return token_; }
  // The speech variables of a tab child: the relay's address (empty once the relay is stopped,
  // which the child reads as no speech) and the request token.
  config::StringMap asrChildVariables();

  // ---- warm-up ----
  void maybeWarmupASRModels();

  // ---- install ----
  bool AsrEngineInstalled() const;
  // Whether this installation names where the engine comes from (VUSK_ASR_ENGINE_URL and
  // _SHA256, or asr-engine.url and .sha256 beside the program): without one an install can only
  // fail, and none is offered.
  bool AsrEngineInstallable() const;
  // Starts the install on a task of its own; results arrive as "asr-engine:install" events.
  void InstallAsrEngine();

  // For tests: waits until no task of this object runs.
  void waitForTasks();

 private:
  // A background task, guarded and remembered so that the destructor can wait for it.
  void startTask(std::string name, std::function<void()> body);
  // The relay's and the install's engine start: at most one such task at a time.
  void requestEngineStart();
  struct InstallOutcome {
    std::string state, message;
    int percent = 0;
    bool warmup = false;  // a new engine: its models are fetched
  };
  void runAsrEngineInstall();
  // The install's steps, on its lock; the event that ends it.
  InstallOutcome installSteps();
  void runASRWarmup(const std::string& executable);
  void emitAsrEngineInstall(const std::string& state, const std::string& message, int percent);
  void emitASRWarmup(const std::string& state, const std::string& message);

  SpeechOptions options_;
  const std::string token_;  // set once, never changed
  Context tasks_ctx_ = Context::Background();  // ends in the destructor
  std::function<void()> cancel_tasks_;

  mutable std::mutex engine_mu_;  // guards the three below (asrEngineMu)
  std::shared_ptr<AsrEngineProc> engine_;
  std::string engine_addr_;
  bool engine_stopped_ = false;

  std::unique_ptr<AsrRelay> relay_;
  std::mutex install_mu_;  // one install at a time; held through a whole install
  std::atomic<bool> ensure_task_running_{false};

  std::mutex warmups_mu_;  // guards warmups_: the private instances of running warm-ups
  std::vector<std::shared_ptr<AsrEngineProc>> warmups_;

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;  // guards tasks_ and tasks_closed_
  std::vector<Task> tasks_;
  bool tasks_closed_ = false;
};

// AsrEngineInstalled, AsrEngineInstallable, InstallAsrEngine and VuskASRRequestToken.
void RegisterSpeechMethods(BoundMethods& methods, Speech& speech);

}  // namespace vusk::desktop
