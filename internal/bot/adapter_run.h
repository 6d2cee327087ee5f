// The running half every platform adapter shares: the bounded queue its inbound messages wait
// in, and the one task that receives them, with its cancel. Thread-safe.
//
//   Context run = run_.Begin(ctx);        // in Start
//   run_.Launch([this, run] { loop(run); });
//   run_.Cancel();                        // in Stop
//   run_.Join();                          // in the destructor, before the adapter's members go
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/bot/message.h"

namespace vusk::bot {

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
