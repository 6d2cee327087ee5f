// The hooks as the agent's turn loop sees them: the points of a turn where user-defined
// commands may look at, block or rewrite what happens. The hook runner (runner.h) implements
// it; the agent holds one through its options and calls it from the turn's own thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"

namespace vusk::hook {

class ToolHooks {
 public:
  virtual ~ToolHooks() = default;
  // Some hook runs before or after a tool call (and may act outside the process). Unknown
  // hooks are taken to.
  virtual bool RunsAroundToolCalls() const { return true; }
  // A reasoning-transform hook is configured.
  virtual bool HasPostLLMCall() const = 0;
  // The reasoning text to display for `step`.
  virtual std::string PostLLMCall(const Context& ctx, const std::string& reasoning, int64_t step) = 0;
  virtual void PostToolUse(const Context& ctx, std::string_view tool, std::string_view args,
                           std::string_view result) = 0;
  // Extra instructions for a compaction.
  virtual std::string PreCompact(const Context& ctx, std::string_view trigger) = 0;
  // (block, reason) before a call runs.
  virtual std::pair<bool, std::string> PreToolUse(const Context& ctx, std::string_view tool,
                                                  std::string_view args) = 0;
  // After a foreground `task` call.
  virtual void SubagentStop(const Context& ctx, std::string_view result) = 0;
};

}  // namespace vusk::hook
