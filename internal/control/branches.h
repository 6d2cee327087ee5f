// The argument parsers of "/branch" and "/rewind" and the text of the branch tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/branch_meta.h"
#include "internal/base/error.h"
#include "internal/checkpoint/checkpoint.h"

namespace vusk::control {

enum class RewindScope : int { Code = 0, Conversation = 1, Both = 2 };

inline constexpr std::string_view kRewindUsage = "usage: /rewind [turn] [code|conversation|both]";
inline constexpr std::string_view kBranchUsage = "usage: /branch [turn] [name]";

struct BranchTarget {
  int64_t turn = 0;  // counted from 1
  std::string name;
  bool from_turn = false;
};
// "" → whole conversation; "my idea" → named branch; "3 alt" → fork at turn 3 named alt.
Result<BranchTarget> ParseBranchTarget(std::string_view args);

struct RewindTarget {
  int64_t turn = 0;
  RewindScope scope = RewindScope::Both;
};
// "" → the last checkpoint, both; "2 code" → turn 2, files only.
Result<RewindTarget> ParseRewind(std::string_view args, const std::vector<checkpoint::Meta>& checkpoints);

// "0314-153045.123" for "20250314-153045.123456789-model"; other ids shortened to 18 characters.
std::string ShortBranchID(std::string_view id);
// White space collapsed, cut to `max` characters with "..." when longer.
std::string OneLineBranch(std::string_view text, int max);
// The tree of branches by parent, one line per branch, the current one marked.
std::string FormatBranchTree(const std::vector<agent::BranchInfo>& branches, const std::string& current_id);

}  // namespace vusk::control
