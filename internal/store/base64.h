// Standard base64 with padding, for exact bytes kept inside JSON sidecars (checkpoint contents)
// and data URLs (image attachments).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::store {

std::string Base64Encode(std::string_view raw);
// Refuses anything but padded standard base64.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace vusk::store
