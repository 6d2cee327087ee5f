// Bounds on tool output that enters the conversation: at most 32768 bytes, the head and tail kept
// around a marker, the full text saved to the session's spill folder when it has one. Cuts never
// split a UTF-8 character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tool/tool.h"

namespace vusk::agent {

inline constexpr size_t kMaxToolOutputBytes = 32768;
inline constexpr size_t kToolOutputKeepBytes = 16384;

struct TruncatedOutput {
  std::string body;
  std::string notice;    // empty: not shortened
  std::string spillErr;  // why the full text could not be saved
};

// Head and tail of `text` around "…[truncated …]…" naming `hint`.
TruncatedOutput TruncateToolOutputWithRecovery(std::string_view text, std::string_view hint);
// Where the tool itself already kept its output (tool::CallResult::OutputFile).
struct KeptOutput {
  std::string path;                // "": the tool kept none
  uint64_t kept_each_end = 0;      // 0: the file is the whole output
};
// The bound for one call's output, spilling the full text first (or pointing at `kept`, which
// holds more than `output` when the tool had cut it already).
TruncatedOutput TruncateToolOutputForCall(const tool::CallContext& ctx, std::string_view tool_name,
                                          std::string_view call_id, std::string_view output,
                                          const KeptOutput& kept = {});
// Both lists trimmed, empties and repeats dropped, first occurrence kept in place.
std::vector<std::string> MergeArtifactPaths(const std::vector<std::string>& existing,
                                            const std::vector<std::string>& added);
// The text up to its first line feed.
std::string_view FirstLine(std::string_view text);

}  // namespace vusk::agent
