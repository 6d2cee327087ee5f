// Most events of a streamed answer are a content_block_delta carrying a text_delta of a few
// words. This reads such an event straight from its text (see plain_event.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vusk::anthropic::detail {

// The text of a plain text_delta event, read as the parsed reading reads it; nothing for every
// other event and for anything the parsed reading might read otherwise or refuse.
std::optional<std::string> ReadTextDelta(std::string_view payload);

}  // namespace vusk::anthropic::detail
