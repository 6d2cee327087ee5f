// Names under which a tool server's tools and prompts are shown to the model:
// "mcp__" + the server's name + "__" + the tool's name, each part made safe.
//
//   ToolName("my server", "search") == "mcp__my_server_809ef0__search"
#pragma once

#include <string>
#include <string_view>

namespace vusk::plugin {

// The first six hexadecimal digits of the 32-bit FNV-1a hash of `text`.
std::string ShortNameHash(std::string_view text);
// Runs of characters other than ASCII letters, digits, "_" and "-" become one "_", "_" is
// trimmed from both ends, an empty result is "unnamed"; a changed text gets "_" and the hash of
// the original appended. A server name holding "__" always takes the hashed form, so the
// server part of an exposed name never contains the separator.
std::string NormalizeName(std::string_view text);
// The longest server part, so that every tool name still fits kMaxToolNameBytes with its hash.
inline constexpr size_t kMaxServerPartBytes = 48;
// NormalizeName for the server part: also hashes a name whose cleaned form holds "__" or that
// ends like a hashed form ("_" and six hexadecimal digits: "my_server_809ef0" would otherwise
// share the part of "my server"), and cuts one past kMaxServerPartBytes (keeping the hash of
// the whole name).
std::string NormalizeServerName(std::string_view server);
// "mcp__" + NormalizeServerName(server) + "__".
std::string ToolPrefix(std::string_view server);
// The longest tool name provider APIs accept.
inline constexpr size_t kMaxToolNameBytes = 64;
// ToolPrefix(server) + NormalizeName(tool); past kMaxToolNameBytes the tool part is cut and
// "_" + the hash of the whole tool name appended, so the name fits and stays apart.
std::string ToolName(std::string_view server, std::string_view tool);

}  // namespace vusk::plugin
