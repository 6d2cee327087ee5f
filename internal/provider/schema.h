// Canonical form of a tool's JSON Schema, so that the same schema always yields the same bytes in
// every request (and the provider's prompt cache keeps hitting): keys sorted, "required" and
// "dependentRequired" lists sorted, numbers through 64-bit floats in shortest form, no blanks.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::provider {

// Never fails: an empty schema becomes {"type":"object"}, invalid JSON comes back unchanged.
std::string CanonicalizeSchema(std::string_view raw);

namespace detail {
// The same form through parsed values and the general JSON writer, which CanonicalizeSchema
// falls back on for text it does not read itself; tests compare the two.
std::string CanonicalizeSchemaThroughValues(std::string_view raw);
}  // namespace detail

}  // namespace vusk::provider
