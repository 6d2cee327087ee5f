// Final-answer readiness: whether the turn's evidence backs a final answer, and the notice of an
// empty one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/provider/message.h"

namespace vusk::agent {

// "empty final answer blocked: <provider> returned no visible answer text (finish=<reason>,
// reasoning=<n> chars); retrying", the reasoning counted in characters.
std::string EmptyFinalNotice(std::string_view provider_name, const std::optional<provider::Usage>& usage,
                             std::string_view reasoning);

}  // namespace vusk::agent
