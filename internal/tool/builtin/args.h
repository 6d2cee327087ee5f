// Decoding of the built-in tools' JSON arguments. Fields of the wrong type are errors; keys a
// tool does not declare are ignored; null reads as the empty value; of repeated keys the last
// wins. Each tool wraps a failure as "invalid args: <cause>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::builtin {

// The arguments as a JSON object; null gives an empty object.
Result<json::Value> ParseArgs(std::string_view args);
// Reads the string field `key` into `out` (left as is when absent or null).
Status ReadString(const json::Value& obj, std::string_view key, std::string& out);
// Reads the list of strings `key` into `out` (left as is when absent or null).
Status ReadStringList(const json::Value& obj, std::string_view key, std::vector<std::string>& out);

// The "invalid args: <cause>" error of a decoding failure.
Error InvalidArgs(const Error& cause);

}  // namespace vusk::builtin
