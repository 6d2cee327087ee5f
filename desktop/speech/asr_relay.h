// The speech relay: a loopback HTTP server on a port the system chooses, the only way anything
// but the desktop itself reaches the speech engine. It admits a request only with the per-run
// token in X-VUSK-ASR-Token (compared in constant time) and only on GET /health, POST /asr and
// POST /v1/audio/transcriptions; of the caller's headers only Content-Type and Accept reach the
// engine (never Authorization, Cookie or the token); bodies are streamed both ways, never held
// whole, and a request body past 201 MiB fails the forward; a redirect from the engine is refused.
//
//   AsrRelay relay({.token = [&] { return token; }, .engineEndpoint = ..., .requestEngineStart = ...});
//   std::string addr = relay.ensure();  // "http://127.0.0.1:<port>", or empty
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/error.h"

namespace vusk::limitedhttp {
class LimitedHttpServer;
}  // namespace vusk::limitedhttp

namespace vusk::desktop {

inline constexpr size_t kASRRelayMaxBody = size_t{201} << 20;
inline constexpr std::string_view kASRTokenHeader = "X-VUSK-ASR-Token";

// 32 random bytes in URL-safe base64 without padding (43 characters).
Result<std::string> newASRRequestToken();

struct AsrRelayOptions {
  // The stored token; an empty one admits nobody.
  std::function<std::string()> token;
  // The engine's address once healthy, else empty.
  std::function<std::string()> engineEndpoint;
  // Asked when a request finds no healthy engine; returns at once.
  std::function<void()> requestEngineStart;
  size_t maxBody = kASRRelayMaxBody;
};

class AsrRelay {
 public:
  explicit AsrRelay(AsrRelayOptions options);
  ~AsrRelay();  // stop()
  AsrRelay(const AsrRelay&) = delete;
  AsrRelay& operator=(const AsrRelay&) = delete;

  // Starts the relay on first use; its address, or empty once stopped or when the listener
  // cannot be opened (the next call tries again).
  std::string ensure();
  // For good: the listener and every open connection are closed, forwards in flight end.
  void stop();

  struct Flights;  // the forwards in flight (asr_relay.cpp)

 private:
  AsrRelayOptions options_;
  std::shared_ptr<Flights> flights_;
  std::mutex mu_;  // guards the five below (asrRelayMu)
  std::unique_ptr<limitedhttp::LimitedHttpServer> server_;
  std::thread serving_;
  std::shared_ptr<std::atomic<bool>> listenEnded_;  // set as the serving thread's accept loop returns
  std::string addr_;
  bool closed_ = false;
};

}  // namespace vusk::desktop
