// The event stream: placeholder until the long connection lands.
#include "internal/base/log.h"
#include "internal/bot/feishu/adapter_impl.h"

namespace vusk::bot::feishu {

void adapter::runStream(const Context& ctx) {
  Result<std::string> secret = appSecret();
  if (!secret.ok()) {
    log::Error(kLog, "feishu websocket config error", {{"platform", "feishu"}, {"err", secret.error().Text()}});
    return;
  }
  RunWithRetry(ctx, kLog, "feishu sdk websocket", {}, [&](const Context& attempt) { return streamAttempt(attempt, *secret); },
               opts_.Retry);
}

Status adapter::streamAttempt(const Context&, const std::string&) { return Error::New("feishu event stream: not built"); }

Json adapter::handleStreamEvent(const std::string&, const std::string&) { return Json(); }

}  // namespace vusk::bot::feishu
