// The page's records of a conversation (HistoryMessage): user prompts with their typed texts,
// answers with reasoning and compact tool cards, tool results reduced to a status, steers as
// notices, and the identities that ratings attach to.
//
//   json::Value records = historyMessagesWithFeedback(ctrl->History(), resolver, ids);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/sessions/session_display_secure.h"
#include "internal/base/json.h"
#include "internal/messagefeedback/feedback.h"
#include "internal/provider/message.h"

namespace vusk::desktop {

json::Value historyMessagesWithFeedback(
    const std::vector<provider::Message>& messages, const SessionDisplayResolver& resolver,
    const std::map<int64_t, messagefeedback::Identity>& identities);

// The preview of a session file in the earlier event-log form: the records and whether any
// event was recognised (an ordinary session file has none).
Result<std::pair<json::Value, bool>> previewEventSessionMessages(const std::string& path);

// Trimmed, white space collapsed, cut to `max` bytes at a character start ("..." when cut).
std::string clipSingleLine(std::string_view text, int max);
// A failed result of more than 2000 bytes, cut at a character start with "\n..." after it.
std::string clipHistoryToolPreview(std::string_view text);
bool historyToolResultFailed(std::string_view text);
std::string historyToolSubject(const std::string& name, const std::string& arguments);
std::string historyToolSummary(const std::string& name, const std::string& arguments,
                               const std::string& result);

}  // namespace vusk::desktop
