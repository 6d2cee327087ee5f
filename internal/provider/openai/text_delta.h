// Most events of a streamed reply carry a few words of text and nothing else. This reads such
// an event straight from its text, without building a parsed document: after a wait for the
// network a reader runs cold, and the parsed document's allocations and code cost several
// times what the words do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vusk::openai::detail {

struct TextDelta {
  bool has_choice = false;     // choices[0] is there
  std::string finish_reason;   // choices[0].finish_reason, "" when absent or null
  bool has_delta = false;      // choices[0].delta is an object
  std::string content;         // delta.content
  std::string reasoning;       // delta.reasoning_content
};

// The event when it is a plain text event, read as the parsed reading reads it; nothing for
// every other event (an error, usage, tool calls, a field of an unexpected type or repeated,
// a lone surrogate, invalid UTF-8, a number that may be out of a double's range, any syntax
// error), which the full reading then handles.
std::optional<TextDelta> ReadTextDelta(std::string_view payload);

}  // namespace vusk::openai::detail
