// The argument parsers of "/branch" and "/rewind", the text of the branch tree, and the steps
// that copy a conversation into a new branch (its target checks, spill copies and clean-up).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/checkpoint/checkpoint.h"
#include "internal/provider/message.h"
#include "internal/sessionfile/branch_meta.h"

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
std::string FormatBranchTree(const std::vector<sessionfile::BranchInfo>& branches, const std::string& current_id);

// The entry a "/switch" reference names: an id (any case) at once; else the only entry whose
// name, id prefix or short id prefix matches; else an entry with exactly that path.
Result<sessionfile::BranchInfo> ResolveBranch(const std::vector<sessionfile::BranchInfo>& branches, std::string_view reference);
// "name (id)", or the id when the branch has no name.
std::string BranchDisplayName(const sessionfile::BranchInfo& branch);

inline constexpr size_t kMaxBranchNameChars = 200;
// A branch name goes into the sidecar and the tree: valid UTF-8, no control characters, bounded.
Status CheckBranchName(std::string_view name);

// Fails when a file of the new branch (session file, sidecar, audit log, spill, checkpoint folder
// or clean-up marker) already exists, links included.
Status EnsureBranchTargetsUnused(const std::string& path);
// Removes whatever a failed copy left of the branch at `path`; errors are ignored.
void CleanupBranchArtifacts(const std::string& path);
// Copies into the child's spill folder the parent's spill files that the tool messages of
// `messages` name, and rewrites those names to the copies. Only `messages` changes.
Status CloneSessionSpillReferences(std::vector<provider::Message>& messages, const std::string& parent_path,
                                   const std::string& child_path);

// Called between the steps of a branch copy with the step's name ("marked", "spill", "saved",
// "meta", "audit"); tests use it to stop a copy half-way. Returns the previous hook.
using BranchCopyHook = std::function<void(std::string_view step)>;
BranchCopyHook SetBranchCopyHook(BranchCopyHook hook);

}  // namespace vusk::control
