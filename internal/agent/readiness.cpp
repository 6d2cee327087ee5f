#include "internal/agent/readiness.h"

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/format.h"

namespace vusk::agent {

std::string EmptyFinalNotice(std::string_view provider_name, const std::optional<provider::Usage>& usage,
                             std::string_view reasoning) {
  std::string finish = usage && !usage->FinishReason.empty() ? usage->FinishReason : "unknown";
  int64_t chars = 0;
  for (size_t pos = 0; pos < reasoning.size(); ++chars) pos += static_cast<size_t>(DecodeRune(reasoning, pos).second);
  return fmt::format("empty final answer blocked: {} returned no visible answer text (finish={}, reasoning={} chars); retrying",
                     provider_name, finish, chars);
}

// Until the evidence rules of final answers are in place every answer is ready: the check does
// not apply and gives no reason.
ReadinessResult Agent::FinalReadinessCheck(const std::string& /*input*/, const std::string& /*answer*/) const {
  return {};
}

// Without the hand-off parser an executor's text answer is accepted as it is.
bool Agent::ExecutorHandoffAllowsTextOnly(const std::string& /*input*/, const std::string& /*answer*/) const {
  return true;
}

}  // namespace vusk::agent
