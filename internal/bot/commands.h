// The pure pieces of the chat commands: reply shortcuts ("1", "yes", "拒绝", a bare option
// number) turned into commands, answers to questions parsed into the controller's form, and the
// tool-approval mode words of "/yolo" and "/mode" with the texts that show a mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/event/event.h"

namespace vusk::bot {

// "/approve" or "/deny" for an approval shortcut word.
std::optional<std::string> approvalShortcutCommand(std::string_view text);
// The trimmed text when it is a bare decimal integer (an answer by option number).
std::optional<std::string> askShortcutAnswer(std::string_view text);
// The approval command, or "/answer", for a decision shortcut of either kind.
std::optional<std::string> decisionShortcutCommand(std::string_view text);
// Exactly one question, with at least one option.
bool askQuestionsSupportNumericShortcut(const std::vector<event::AskQuestion>& questions);
std::vector<event::AskAnswer> parseAskAnswers(const std::vector<event::AskQuestion>& questions,
                                              std::string_view raw);
std::vector<std::string> normalizeAskSelection(const event::AskQuestion& question, std::string_view raw);

// "ask", "auto", "yolo" for a configuration word, else "".
std::string normalizeOptionalBotToolApprovalMode(std::string_view text);
// The same with "ask" for anything unknown.
std::string normalizeBotToolApprovalMode(std::string_view text);
struct ModeCommand {
  std::string mode;
  bool statusOnly = false;
  bool ok = false;
};
ModeCommand parseToolApprovalModeCommand(std::string_view text);
ModeCommand parseToolApprovalModeArg(std::string_view word);
std::string toolApprovalModeLabel(std::string_view mode);
std::string toolApprovalModeChangedText(std::string_view mode);

inline constexpr std::string_view kModeUsage = "用法: /yolo on|off|auto|status，或 /mode yolo|ask|auto";

}  // namespace vusk::bot
