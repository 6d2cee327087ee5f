// Context compaction: when the conversation nears the model's context window, a middle stretch
// of messages is folded into one summary message written by the model (or a mechanical note when
// the model cannot), the folded messages are copied into an archive file, and large stale tool
// results are replaced by a placeholder first (pruning). The system message, a small first user
// turn, earlier summaries, protected messages and the recent tail stay verbatim.
//
// The pieces below are the size measures, the keep rules and the texts the agent's compaction
// (compaction.cpp, pruning.cpp) is made of. No tokenizer runs: sizes are estimated from
// characters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/provider/message.h"

namespace vusk::agent {

using KeepPolicy = int;
inline constexpr KeepPolicy kKeepErrors = 1;
inline constexpr KeepPolicy kKeepUserMarked = 2;

inline constexpr std::string_view kCompactionSummaryOpen = "<compaction-summary>";
inline constexpr std::string_view kCompactionSummaryClose = "</compaction-summary>";
inline constexpr std::string_view kElidedToolResultPrefix = "[elided tool result — ";
inline constexpr std::string_view kSummaryInstructionsOpening =
    "You are compacting the earlier part of a coding agent's conversation to save context.";

// The region to fold: messages [head, start).
struct CompactionPlan {
  int64_t head = 0;
  int64_t start = 0;
  bool ok = false;
};

// max(code points, (bytes + 3) / 4); 0 for an empty text.
int64_t EstimateTextTokens(std::string_view text);
int64_t EstimateMessagesTokens(const std::vector<provider::Message>& messages);
// Bytes of the content and of every tool call's name and arguments.
int64_t MsgChars(const provider::Message& message);

// Where the retained tail begins: the newest messages whose cost fits `budget` (at least
// `min_keep` of them), never at `head` or before, never beginning with a tool result.
int64_t TailStart(const std::vector<provider::Message>& messages, int64_t head, int64_t budget,
                  double tok_per_char, int64_t min_keep);

bool IsErrorMessage(const provider::Message& m);
bool IsUserMarked(const provider::Message& m);
bool IsCompactionSummary(const provider::Message& m);
bool ShouldKeepMessage(const provider::Message& m, KeepPolicy policy);
// One mark per region message: kept by the policy (after the last earlier summary), together
// with the whole tool-call group of a kept call or result.
std::vector<bool> KeepIndexes(const std::vector<provider::Message>& region, KeepPolicy policy);
void KeepToolCallGroup(const std::vector<provider::Message>& region, std::vector<bool>& keep, size_t assistant);

// The user message that stands for the folded messages.
provider::Message CompactionSummaryMessage(std::string_view digest);
// The note that stands in when no summary could be written.
std::string MechanicalFoldDigest(int64_t folded, std::string_view archive);
// The fixed instructions of the summary request, with the extra focus appended.
std::string SummaryInstructions(std::string_view extra);
// The region as the summariser reads it; tool arguments only as their key names.
std::string RenderTranscript(const std::vector<provider::Message>& messages);
std::string SummarizeToolArgs(std::string_view args);
// "[elided tool result — <name>, <n> bytes dropped to save context; re-run the tool if the data
// is needed again]"
std::string ElidedToolResult(std::string_view name, size_t bytes);

// Writes `messages` (one JSON line each) to a new archive file in `dir`, named after `now` in
// local time ("20261227-014303.123.jsonl", then "-1", "-2", ... when taken); the folder is made
// private and no archive is ever replaced. Returns the file's path.
Result<std::string> ArchiveMessages(const std::string& dir, const std::vector<provider::Message>& messages,
                                    std::chrono::system_clock::time_point now);
// The same for `count` messages that `at` gives in turn.
Result<std::string> ArchiveMessagesAt(const std::string& dir, size_t count,
                                      const std::function<const provider::Message&(size_t)>& at,
                                      std::chrono::system_clock::time_point now);

}  // namespace vusk::agent
