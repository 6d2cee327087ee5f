#include "internal/bot/adapter_run.h"

#include <utility>

namespace vusk::bot {

AdapterRun::~AdapterRun() {
  Cancel();
  Join();
}

Context AdapterRun::Begin(const Context& ctx) {
  Cancel();
  Join();
  auto [run, cancel] = Context::WithCancel(ctx);
  std::lock_guard lock(mu_);
  msgCh_ = std::make_shared<Channel<InboundMessage>>(kInboundQueueSize);
  cancel_ = std::move(cancel);
  return run;
}

void AdapterRun::Launch(std::function<void()> task) {
  Join();
  std::lock_guard lock(mu_);
  loop_ = std::thread(std::move(task));
}

std::shared_ptr<Channel<InboundMessage>> AdapterRun::Messages() {
  std::lock_guard lock(mu_);
  return msgCh_;
}

void AdapterRun::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void AdapterRun::Join() {
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    loop.swap(loop_);
  }
  if (loop.joinable()) loop.join();
}

}  // namespace vusk::bot
