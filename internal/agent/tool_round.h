// Batching of the tool calls of one response (see tool_round.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/provider/message.h"
#include "internal/tool/registry.h"

namespace vusk::agent {

inline constexpr std::ptrdiff_t kMaxParallelToolCalls = 8;

struct ToolCallBatch {
  size_t start = 0;
  size_t end = 0;  // one past the last call
  bool parallel = false;
};

// Registered, read-only, and neither complete_step nor todo_write.
bool Parallelisable(const tool::Registry& registry, std::string_view name);
std::vector<ToolCallBatch> PartitionToolCalls(const tool::Registry& registry,
                                              const std::vector<provider::ToolCall>& calls);
// Runs calls start..end-1, at most 8 at once, each `run(i)` on a thread of its own; starts no
// call after `ctx` ended and waits for the started ones. Returns the first index not started.
size_t RunParallel(const Context& ctx, size_t start, size_t end, const std::function<void(size_t)>& run);

}  // namespace vusk::agent
