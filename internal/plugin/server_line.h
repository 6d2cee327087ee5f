// Reading one line a tool server wrote on its standard output, as leniently as the peers'
// own decoders: invalid UTF-8 bytes and lone surrogate escapes ("\ud800") become U+FFFD, so a
// Latin-1 file name or a surrogate-escaped path in an answer reaches the model instead of
// being dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::plugin {

// Parses `line`; when it parses only once repaired, `*repaired` holds the repaired text (else it
// is left empty). The error is that of the line as written.
Result<json::Value> ParseServerLine(std::string_view line, std::string* repaired);
// The request id a line that failed to parse seems to answer: an object line whose "id"
// member is an integer; nullopt for anything else (noise a server printed).
std::optional<int64_t> AnsweredId(std::string_view line);

}  // namespace vusk::plugin
