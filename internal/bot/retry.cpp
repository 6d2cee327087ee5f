/*
 * Repeats a connection attempt until its context is done, and waits between attempts for a time
 * that doubles up to a ceiling. The wait goes through hooks.sleep, and a false from it ends the
 * loop too.
 */
#include "internal/base/log.h"
#include "internal/bot/message.h"

namespace vusk::bot {

bool SleepCtx(const Context& ctx, std::chrono::milliseconds d) {
  // Checked before the zero-wait case, so a done context gives false even when there is nothing to
  // wait for.
  if (ctx.Done()) return false;
  if (d <= std::chrono::milliseconds::zero()) return true;
  return !ctx.WaitFor(d);
}

void RunWithRetry(const Context& ctx, std::string_view component, std::string_view name,
                  RetryConfig retry, const std::function<Status(const Context&)>& attempt,
                  const RetryHooks& hooks) {
  using std::chrono::milliseconds;
  if (retry.InitialDelay <= milliseconds::zero()) retry.InitialDelay = std::chrono::seconds(1);
  if (retry.MaxDelay <= milliseconds::zero()) retry.MaxDelay = std::chrono::seconds(30);
  if (retry.MaxDelay < retry.InitialDelay) retry.MaxDelay = retry.InitialDelay;
  if (retry.ResetAfter <= milliseconds::zero()) retry.ResetAfter = std::chrono::seconds(60);
  const NowFunc now = hooks.now ? hooks.now : NowFunc(Clock::now);
  milliseconds delay = retry.InitialDelay;
  while (!ctx.Done()) {
    const Clock::time_point started = now();
    Status done = attempt(ctx);
    if (ctx.Done()) return;
    if (!done.ok()) {
      log::Error(component, std::string(name) + " connection failed", {{"err", done.error().Text()}});
    } else {
      log::Warn(component, std::string(name) + " connection closed");
    }
    // An attempt that lasted ResetAfter or longer starts the waits afresh.
    if (now() - started >= retry.ResetAfter) delay = retry.InitialDelay;
    if (!hooks.sleep(ctx, delay)) return;
    const milliseconds doubled = delay * 2;
    // With the default settings and short attempts the waits are 1, 2, 4, 8, 16, then 30 s each
    // time.
    delay = (doubled <= milliseconds::zero() || doubled > retry.MaxDelay) ? retry.MaxDelay : doubled;
  }
}

}  // namespace vusk::bot
