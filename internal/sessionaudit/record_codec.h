// Decoding of header and record lines, shared by validation and reading. Internal to the package.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::sessionaudit::detail {

// Header of line 1; any failure is reported by the caller as "invalid header".
Result<Header> DecodeHeader(std::string_view line);

// One record line; the error text is the decoder's complaint. With `hash_input`, also the bytes
// its hash covers (HashInput), made from the data compacted while it was checked.
Result<Record> DecodeRecord(std::string_view line, std::string* hash_input = nullptr);

// Trims ASCII white space (as a line is trimmed before decoding).
std::string_view TrimSpace(std::string_view s);

}  // namespace vusk::sessionaudit::detail
