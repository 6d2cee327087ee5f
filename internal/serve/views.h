// The JSON shapes of the read-only views that other code (the benchmark) builds too.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "internal/base/json.h"
#include "internal/messagefeedback/feedback.h"
#include "internal/provider/message.h"

namespace vusk::serve {

// GET /history: one entry per message; steering notes become "notice" entries ("↪ " and the
// text); assistant messages with a feedback identity carry its index, digest and identifier.
json::Value HistoryJSON(const std::vector<provider::Message>& history,
                        const std::map<int64_t, messagefeedback::Identity>& ids);

}  // namespace vusk::serve
