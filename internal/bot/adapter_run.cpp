/*
 * Bounds times and numbers received from a peer, and runs an adapter's single receiving task.
 * Begin ends and joins the former task before it installs a new queue and cancel function; Launch
 * then starts the thread. Cancel only signals and Join only waits, so ending a run takes both, in
 * that order.
 */
#include "internal/bot/adapter_run.h"

#include <cmath>
#include <limits>
#include <utility>

namespace vusk::bot {

std::chrono::milliseconds SendRetryWait(std::chrono::milliseconds retry_after) {
  if (retry_after <= std::chrono::milliseconds::zero()) return std::chrono::seconds(1);
  return std::min<std::chrono::milliseconds>(retry_after, kMaxSendRetryWait);
}

std::chrono::seconds PlatformTokenLifetime(int64_t seconds) {
  constexpr int64_t kDay = 24 * 60 * 60;
  if (seconds <= 60) return std::chrono::seconds(300);
  // For example 61 gives 1 s, 7200 gives 7140 s and 200000 is cut to a day, giving 86340 s.
  return std::chrono::seconds(std::min(seconds, kDay) - 60);
}

int64_t SaturatingSeconds(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  // 2^63 as a double: the first value past the int64 range.
  constexpr double kEnd = 9223372036854775808.0;
  // Checked before the cast, because converting a double outside the int64 range is undefined.
  if (seconds >= kEnd) return std::numeric_limits<int64_t>::max();
  if (seconds < -kEnd) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(seconds);
}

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
  // Called on a copy and without the lock, so code woken by the cancel can use this object.
  if (cancel) cancel();
}

void AdapterRun::Join() {
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    loop.swap(loop_);
  }
  // Joined without the lock: a task calling Messages needs mu_ to finish, and holding it here
  // would deadlock.
  if (loop.joinable()) loop.join();
}

}  // namespace vusk::bot
