// The memory queue: where the remember and forget tools hand a one-line note for the project's
// memory. The session controller implements it, reloads its memory set and shows the pending
// notes at the start of the next user message; a tool call finds the queue in its call context.
//
//   call = memory::WithQueue(call, controller_queue);
//   if (auto q = memory::QueueFromContext(call)) q->QueueMemory("use 中文 in briefs");
#pragma once

#include <memory>
#include <string>

#include "internal/tool/tool.h"

namespace vusk::memory {

class Queue {
 public:
  virtual ~Queue() = default;
  // Never fails; may be called from several tool calls at once.
  virtual void QueueMemory(const std::string& note) = 0;
};

// A copy of `ctx` that carries `queue` (no queue: unchanged).
tool::CallContext WithQueue(tool::CallContext ctx, std::shared_ptr<Queue> queue);
// The queue of the call, or null.
std::shared_ptr<Queue> QueueFromContext(const tool::CallContext& ctx);

}  // namespace vusk::memory
