// The word lists of the diagnosis; every test is made on the lower-cased text.
#pragma once

#include <string>
#include <string_view>

namespace vusk::mcpdiag {

bool LooksLikeHTTPURL(std::string_view url);
bool IsAuthish(std::string_view name);
bool ContainsExplicitAuthMaterial(std::string_view value);
bool ContainsAuthMaterial(std::string_view value);
bool IsAuthQueryKey(std::string_view name);

}  // namespace vusk::mcpdiag
