// Repairs a conversation before it is used: every assistant message with tool calls is followed
// by exactly one result per call, calls get their missing names back, and arguments cut off
// mid-JSON are closed into valid JSON. The request form (every model request) also drops results
// that answer nothing; the session form (loading a session file) keeps every stored result and
// only adds the missing ones, so nothing the user saw disappears. The input is never modified.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.h"

namespace vusk::provider {

inline constexpr std::string_view kInterruptedToolResult =
    "[no result: the previous turn was interrupted before this tool call completed]";

// Request form. A well-formed list comes back as the same storage (no copy when moved in).
std::vector<Message> NormalizeMessages(std::vector<Message> messages);
std::vector<Message> SanitizeToolPairing(std::vector<Message> messages);
// Session form.
std::vector<Message> NormalizeSessionMessages(std::vector<Message> messages);

// Without copying: `in` itself when it is well formed, else the repaired list in `storage`.
const std::vector<Message>& NormalizeMessagesView(const std::vector<Message>& in,
                                                  std::vector<Message>& storage,
                                                  bool drop_orphan_results = true);

// Completes a truncated JSON text; "{}" when no completion is valid JSON.
std::string CloseTruncatedJSON(std::string_view text);

}  // namespace vusk::provider
