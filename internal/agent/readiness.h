// Final-answer readiness: whether the turn's evidence backs a final answer (the latest todo list
// is complete, every project check ran after the latest write), and the notice of an empty one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/evidence/ledger.h"
#include "internal/provider/message.h"

namespace vusk::agent {

// "latest successful todo_write still has incomplete items: <label>: <status>, ..."; a blank
// content is labelled "todo <n>".
std::string FinalReadinessIncompleteTodos(const std::vector<evidence::TodoStepMatch>& items);
// Where a check comes from: "<path>:<line>", the path alone without a line, "project memory"
// without a path.
std::string FinalReadinessCheckSource(const evidence::VerifyCheck& check);

// "empty final answer blocked: <provider> returned no visible answer text (finish=<reason>,
// reasoning=<n> chars); retrying", the reasoning counted in characters.
std::string EmptyFinalNotice(std::string_view provider_name, const std::optional<provider::Usage>& usage,
                             std::string_view reasoning);

}  // namespace vusk::agent
