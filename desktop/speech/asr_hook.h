// Finding and running the speech engine: where its executable is looked for, what makes one
// valid, the engine's environment (a short list of the desktop's variables, never a stored key),
// a free loopback port that is never one of the old fixed speech ports, and the health check.
//
// What the system relies on of the engine: it runs with one argument, a TCP port, serves HTTP on
// 127.0.0.1 there, answers GET /health with 200 once it can serve, takes a multipart form on
// POST /v1/audio/transcriptions, and may be killed at any moment.
//
//   auto exe = VUSK_TRY(resolveASREnginePath());
//   auto proc = VUSK_TRY(startASREngine(exe, VUSK_TRY(freeASRPort())));
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/proc/command.h"

namespace vusk::desktop {

inline constexpr int kASRHealthAttempts = 60;
inline constexpr std::chrono::milliseconds kASRHealthPause{500};
inline constexpr std::chrono::milliseconds kASRHealthConfirm{100};
inline constexpr std::chrono::milliseconds kASRHealthTimeout{1500};
inline constexpr int kASRWarmupHealthAttempts = 120;

// The ports of the old fixed engine: never given to an engine, refused by the tab children.
inline constexpr int kLegacyASRPorts[] = {8765, 8766, 8787};

// The first valid executable of: VUSK_ASR_ENGINE; ~/.vusk/asr-engine/asr-engine;
// asr-engine/asr-engine beside the running program and in its ancestors (10 folders at most);
// asr-engine/asr-engine in the working folder, then in its parent.
Result<std::string> resolveASREnginePath();
// A regular, non-empty file (links are not followed) with an execute bit.
Status validateResolvedASREngineBinary(const std::string& path);
// Only the variables the engine needs of `environment` ("NAME=value" entries, order kept).
std::vector<std::string> asrEngineEnvironment(const std::vector<std::string>& environment);
// A free loopback port the system chose, never a legacy speech port.
Result<int> freeASRPort();
// GET <address>/health answers 200 within the health time-out; redirects are not followed.
bool asrEngineHealthyAt(const std::string& address);

// A started engine: killed (with everything it started) when the owner says so, when this object
// goes, or when the desktop itself dies (the process keeper ends it then).
class AsrEngineProc {
 public:
  ~AsrEngineProc();
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // True once the process has ended, waiting at most `wait`.
  bool waitExited(std::chrono::milliseconds wait);
  void waitExited();
  void kill();

 private:
  friend Result<std::shared_ptr<AsrEngineProc>> startASREngine(const std::string& executable, int port);
  AsrEngineProc() = default;

  std::unique_ptr<proc::Command> cmd_;
  std::string address_;
  int port_ = 0;
  std::mutex mu_;  // guards exited_
  std::condition_variable cv_;
  bool exited_ = false;
  std::thread waiter_;
};

// Runs the executable with the port as its one argument, the engine's environment, the
// executable's folder as working folder and its output discarded.
Result<std::shared_ptr<AsrEngineProc>> startASREngine(const std::string& executable, int port);

}  // namespace vusk::desktop
