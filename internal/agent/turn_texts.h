// The user-role texts the turn loop adds to a conversation. They are named here so that the
// controller's list of synthetic user prefixes is built from the very texts that are written.
#pragma once

#include <string_view>

namespace vusk::agent {

// Adjacent literals are joined with nothing between them, so the space that ends a piece is what
// parts two words; keep it when re-wrapping.
inline constexpr std::string_view kRecoveryAfterToolCallText =
    "The previous assistant response was interrupted while a tool call was streaming. Continue "
    "the same task now. If a tool is still needed, issue a fresh complete tool call from scratch; "
    "do not rely on any partial tool-call arguments from the interrupted stream.";
// Identical to kRecoveryBeforeTextText up to "during streaming", where this text goes on with a
// full stop and that one with " before"; a shorter prefix matches both. It points to a partial
// message "above", so it makes sense just where that message stays in the conversation.
inline constexpr std::string_view kRecoveryAfterTextText =
    "The previous assistant response was interrupted during streaming. Continue the same task "
    "from immediately after the partial assistant message above. Do not repeat text that is "
    "already visible.";
inline constexpr std::string_view kRecoveryBeforeTextText =
    "The previous assistant response was interrupted during streaming before visible answer text "
    "was completed. Continue the same task now and provide the next useful response.";
// Followed by the round-limit key, this middle part, the key again and kBudgetNudgeTail.
inline constexpr std::string_view kBudgetNudgeHead =
    "Do not call any more tools — your tool-call round limit (";
// Opens with the bracket that closes the one in kBudgetNudgeHead and ends in a space for the
// second key. With a key K the whole reads "limit (K) has been reached. ... The user can increase
// K or continue in the next turn".
inline constexpr std::string_view kBudgetNudgeMiddle =
    ") has been reached. Instead, synthesize a final answer from all the work already completed: "
    "summarize what was accomplished, what remains to be done, and any decisions the user should "
    "make. The user can increase ";
inline constexpr std::string_view kBudgetNudgeTail =
    " or continue in the next turn if more work is needed.";
// Followed by the readiness reason and kReadinessRetryTail.
inline constexpr std::string_view kReadinessRetryHead =
    "Host final-answer readiness check failed. Before giving a final answer, address the missing "
    "host-observable receipts: ";
// The reason lands between ": " and this full stop, so a reason with its own full stop would end
// in two. The closing clause about the ask tool stands word for word in kExecutorHandoffNudgeText;
// change both together to keep one rule.
inline constexpr std::string_view kReadinessRetryTail =
    ". Run the required tool calls, then answer when readiness is satisfied. If the blocked item "
    "needs user input, a user-owned choice, or manual review, call the ask tool with concrete "
    "options and wait for its tool result; do not ask in prose, and do not claim the user "
    "answered unless an actual ask tool result or a new user message says so.";
// Complete as it stands, with nothing to insert; the line breaks inside set its paragraphs apart.
inline constexpr std::string_view kExecutorHandoffNudgeText =
    "You are already in the executor phase. The planner's read-only limitations do not apply to "
    "you.\n\nThe tool schema is still attached to this executor request. Do not invent that MCP "
    "servers or tools are unavailable; only report an unavailable tool after a real tool call or "
    "host error proves it.\n\nDo not answer as the planner and do not ask how to trigger the "
    "executor.\nUse your available tools now to carry out the task. If carrying out the "
    "planner's instructions requires a user-owned choice or review, call the ask tool with "
    "concrete options and wait for its tool result; do not ask in prose, and do not claim the "
    "user answered unless an actual ask tool result or a new user message says so. If a write or "
    "command is blocked by permissions or workspace boundaries, state that specific blocker and "
    "ask for the needed approval/path.";
// Parts from the three interruption texts at "finished", so a prefix must reach that word to tell
// them apart.
inline constexpr std::string_view kEmptyFinalText =
    "The previous assistant response finished without any visible answer text. Continue the same "
    "task now and provide a concise visible answer to the user. Do not send reasoning only.";

}  // namespace vusk::agent
