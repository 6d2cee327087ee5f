// The executor hand-off: the user input an executor gets after the planner wrote a plan. The
// coordinator writes it, the turn loop and the readiness check read the task and the plan back
// out of it, and previews show the task alone.
//
//   auto h = sessionfile::ParseExecutorHandoff(input);          // task and plan, or nullopt
//   sessionfile::ExecutorHandoffAllowsTextOnly(input, answer);   // may the executor just answer?
//   sessionfile::UserPreviewText(stored_user_text);              // what the person typed
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vusk::sessionfile {

inline constexpr std::string_view kExecutorHandoffHeading = "# VUSK executor handoff";
inline constexpr std::string_view kHandoffTaskSeparator = "\n\nOriginal task:\n";
inline constexpr std::string_view kHandoffPlanSeparator = "\n\nPlanner output:\n";
inline constexpr std::string_view kHandoffInstructionsSeparator = "\n\nExecutor instructions:";
inline constexpr std::string_view kHandoffToolContextSeparator = "\n\nExecutor tool context:";

struct ExecutorHandoff {
  std::string task;  // trimmed
  std::string plan;  // trimmed, without the tool context
};

// The task and the plan of a hand-off (leading transient blocks ignored); nullopt when one of the
// heading, task, plan or instructions markers is missing or out of order.
std::optional<ExecutorHandoff> ParseExecutorHandoff(std::string_view input);

// Whether an executor that used no tool may stop with `answer`: never for a deferral ("looks
// good", "ok", an empty answer, ...), otherwise when the task or the plan asks for text only.
bool ExecutorHandoffAllowsTextOnly(std::string_view input, std::string_view answer);
bool LooksLikeExecutorHandoffDeferral(std::string_view answer);
bool HandoffTaskLooksTextOnly(std::string_view task);
bool HandoffPlanLooksTextOnly(std::string_view plan);
// Byte-wise: any term occurs in `text` (an empty term always does).
bool ContainsAnySubstring(std::string_view text, std::span<const std::string_view> terms);

// The user's input inside a hand-off, trimmed; any other text (or a blank task) unchanged.
std::string HandoffTask(std::string_view text);
// The text a person should see as the preview of a stored user message: leading transient blocks
// removed, a hand-off reduced to its task, trimmed.
std::string UserPreviewText(std::string_view content);

}  // namespace vusk::sessionfile
