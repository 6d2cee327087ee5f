// The running half every platform adapter shares: the bounded queue its inbound messages wait
// in, and the one task that receives them, with its cancel. Thread-safe.
//
//   Context run = run_.Begin(ctx);        // in Start
//   run_.Launch([this, run] { loop(run); });
//   run_.Cancel();                        // in Stop
//   run_.Join();                          // in the destructor, before the adapter's members go
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/bot/message.h"

namespace vusk::bot {

// A send the platform refuses for now (429, 5xx) is tried this often in all, each after its
// Retry-After (at most kMaxSendRetryWait; 1 s when it names none).
inline constexpr int kSendAttempts = 4;
inline constexpr std::chrono::seconds kMaxSendRetryWait{10};
// The wait before such a retry for the Retry-After the platform named (0: none).
std::chrono::milliseconds SendRetryWait(std::chrono::milliseconds retry_after);

// A token lifetime the platform names, in seconds, made safe for clock arithmetic: a minute
// early, at most one day, and 5 minutes when it names a minute or less.
std::chrono::seconds PlatformTokenLifetime(int64_t seconds);
// A peer's number of seconds as an integer: truncated, saturated at the int64 ends, 0 when not
// finite.
int64_t SaturatingSeconds(double seconds);

class AdapterRun {
 public:
  AdapterRun() = default;
  AdapterRun(const AdapterRun&) = delete;
  AdapterRun& operator=(const AdapterRun&) = delete;
  ~AdapterRun();

  // A fresh inbound queue and a context under `ctx` that Cancel ends. A task still running from
  // an earlier start is cancelled and waited for first: one receiving task at a time.
  Context Begin(const Context& ctx);
  // Runs `task` on the receiving thread (once after each Begin).
  void Launch(std::function<void()> task);
  std::shared_ptr<Channel<InboundMessage>> Messages();
  void Cancel();
  void Join();

 private:
  std::mutex mu_;  // guards msgCh_, cancel_, loop_
  std::shared_ptr<Channel<InboundMessage>> msgCh_;
  std::function<void()> cancel_;
  std::thread loop_;
};

}  // namespace vusk::bot
