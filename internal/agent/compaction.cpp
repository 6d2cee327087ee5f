// Automatic compaction of the conversation when the context window fills. Until the compaction
// rules are in place nothing is ever compacted.
#include "internal/agent/agent.h"

namespace vusk::agent {

void Agent::MaybeCompact(const tool::CallContext& /*turn*/, const std::optional<provider::Usage>& /*usage*/) {}

}  // namespace vusk::agent
