// Reading a member of a collaboration record by its kind: absent or null leaves the output at its
// zero value and passes; a member of another kind (or an integer out of range) fails. Also the
// identifier forms the records share.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace vusk::desktop::collabfields {

inline bool Str(const json::Value& v, const char* key, std::string* out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

inline bool U64(const json::Value& v, const char* key, uint64_t* out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;
  *out = it->get<uint64_t>();
  return true;
}

inline bool I64(const json::Value& v, const char* key, int64_t* out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = it->get<int64_t>();
  return true;
}

// Exactly n lower-case hex digits.
inline bool Hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
// prefix and 32 lower-case hex digits ("case-…", "task-…").
inline bool PrefixedHex(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) && Hex(s.substr(prefix.size()), 32);
}
// prefix, one letter or digit, then up to 92 letters, digits, "_" or "-" ("notice-…").
inline bool PrefixedSlug(std::string_view s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  const std::string_view rest = s.substr(prefix.size());
  if (rest.empty() || rest.size() > 93 || !std::isalnum(static_cast<unsigned char>(rest[0]))) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}
// A whole number from 1 to 2^53 - 1, as the service's numbers are read.
inline bool PositiveInteger(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() >= 1 && v.get<uint64_t>() <= 9007199254740991ULL;
  if (v.is_number_integer()) return v.get<int64_t>() >= 1;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return d >= 1 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<int64_t>(d));
  }
  return false;
}

}  // namespace vusk::desktop::collabfields
