// Small text helpers shared by the configuration's accessors and normalisers: white-space
// trimming (Unicode white space, as users paste values from documents), ASCII case folding and
// parsing a base address into its host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::config {

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// ASCII lower case (non-ASCII bytes unchanged).
std::string ToLower(std::string_view s);
// TrimSpace then ToLower.
std::string TrimLower(std::string_view s);
// Equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
// True when some element equals `v` exactly.
bool ListContains(const std::vector<std::string>& list, std::string_view v);
// `s` without every trailing "/".
std::string_view TrimTrailingSlashes(std::string_view s);

// The host name of `raw` parsed as an absolute URL (no trimming), without port and without the
// brackets of an IPv6 literal, case kept; nullopt when it does not parse. The host may be empty.
std::optional<std::string> ParseURLHost(std::string_view raw);

}  // namespace vusk::config
