/*
 * Carries a shared memory queue in a tool call's context; a null queue leaves one already set.
 */
#include "internal/memory/queue.h"

namespace vusk::memory {

tool::CallContext WithQueue(tool::CallContext ctx, std::shared_ptr<Queue> queue) {
  if (queue) ctx.memory_queue = std::move(queue);
  return ctx;
}

std::shared_ptr<Queue> QueueFromContext(const tool::CallContext& ctx) { return ctx.memory_queue; }

}  // namespace vusk::memory
