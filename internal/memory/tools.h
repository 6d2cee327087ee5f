// The model-callable memory tools over one store: `memory` searches (BM25), lists and reads saved
// memories, `remember` saves or updates one, `forget` archives one. The memory block of a running
// conversation does not change, so `remember` and `forget` also hand a one-line note to the memory
// queue of the call context (queue.h), which the controller shows with the next user message.
//
//   registry.Add(memory::NewRecallTool(set->Store));
//   registry.Add(memory::NewRememberTool(set->Store));
//   registry.Add(memory::NewForgetTool(set->Store));
#pragma once

#include "internal/memory/store.h"
#include "internal/tool/tool.h"

namespace vusk::memory {

inline constexpr int64_t kDefaultRecallLimit = 8;
inline constexpr int64_t kMaxRecallLimit = 20;
inline constexpr int64_t kMaxRecallSnippet = 260;

tool::ToolPtr NewRecallTool(Store store);
tool::ToolPtr NewRememberTool(Store store);
tool::ToolPtr NewForgetTool(Store store);

}  // namespace vusk::memory
