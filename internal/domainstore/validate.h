// Checks of domain definitions and record keys.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/domainstore/domainstore.h"

namespace vusk::domainstore {

// A letter, then at most 63 letters, digits, '_' or '-'.
bool IsValidName(std::string_view name);
Status validateSpec(const Spec& spec);
// Keys are kept exactly as given; only blank, invalid UTF-8 and over-long keys are refused.
Status validateRecordKey(std::string_view key);

}  // namespace vusk::domainstore
