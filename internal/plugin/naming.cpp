#include "internal/plugin/naming.h"

#include <cstdint>
#include <cstdio>

namespace vusk::plugin {
namespace {

bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

std::string Cleaned(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : text) {
    if (IsNameChar(c)) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "unnamed";
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

// Ends like a hashed form: "_" and six lower-case hexadecimal digits.
bool LooksHashed(std::string_view name) {
  if (name.size() < 7 || name[name.size() - 7] != '_') return false;
  for (char c : name.substr(name.size() - 6)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string ShortNameHash(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return std::string(buf, 6);
}

std::string NormalizeName(std::string_view text) {
  std::string cleaned = Cleaned(text);
  if (cleaned == text) return cleaned;
  return cleaned + "_" + ShortNameHash(text);
}

std::string NormalizeServerName(std::string_view server) {
  std::string cleaned = Cleaned(server);
  // "a__b" as a server part would make "mcp__a__b__c" readable as server "a", tool "b__c";
  // a name such as "my_server_809ef0" kept as it is would share the part of "my server".
  if (cleaned == server && cleaned.find("__") == std::string::npos &&
      cleaned.size() <= kMaxServerPartBytes && !LooksHashed(cleaned)) {
    return cleaned;
  }
  const std::string hash = "_" + ShortNameHash(server);
  if (cleaned.size() + hash.size() > kMaxServerPartBytes) {
    cleaned.resize(kMaxServerPartBytes - hash.size());
  }
  std::string hashed = cleaned + hash;
  // Collapse doubled underscores so the hashed form cannot hold the separator either.
  std::string out;
  for (char c : hashed) {
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }
  return out;
}

std::string ToolPrefix(std::string_view server) {
  return "mcp__" + NormalizeServerName(server) + "__";
}

std::string ToolName(std::string_view server, std::string_view tool) {
  const std::string prefix = ToolPrefix(server);
  std::string name = prefix + NormalizeName(tool);
  const std::string hash = "_" + ShortNameHash(tool);
  if (name.size() <= kMaxToolNameBytes || prefix.size() + hash.size() >= kMaxToolNameBytes) {
    return name;
  }
  name.resize(kMaxToolNameBytes - hash.size());
  return name + hash;
}

}  // namespace vusk::plugin
