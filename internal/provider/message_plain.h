// Reading a stored message straight from its text, without a parsed document: a long session
// is thousands of such lines, and building a document for each costs several times the reading.
// The plain reading takes a line only when it reads it exactly as the parsed reading would;
// anything unusual (a repeated key, a value of another type, an escaped surrogate, invalid
// UTF-8, a number that is not a plain integer) is left to the parsed reading.
#pragma once

#include <optional>
#include <string_view>

#include "internal/provider/message.h"

namespace vusk::provider {

// The message `text` holds, or nullopt when the parsed reading must decide. With `as_written`,
// also whether `text` is byte for byte what EncodeMessage writes for that message (then the
// stored text can stand for its encoding).
std::optional<Message> DecodeMessagePlain(std::string_view text, bool* as_written = nullptr);

}  // namespace vusk::provider
