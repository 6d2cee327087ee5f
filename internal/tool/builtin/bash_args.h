// Argument readers the shell and job tools need beyond args.h: booleans and integers, with the
// same rules (absent or null leaves the value, a wrong type is an error naming the field).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::builtin {

Status ReadBool(const json::Value& obj, std::string_view key, bool& out);
// A JSON integer (a number with no fraction that fits in 64 bits).
Status ReadInteger(const json::Value& obj, std::string_view key, int64_t& out);

// The arguments of the `bash` tool. Plan mode reads a call with the same reader, so it never
// judges another command than the one the tool runs.
struct BashArgs {
  std::string command;
  bool run_in_background = false;
  bool preserve_background_processes = false;
};
// "invalid args: <cause>" when the arguments do not decode.
Result<BashArgs> DecodeBashArgs(std::string_view raw);

}  // namespace vusk::builtin
