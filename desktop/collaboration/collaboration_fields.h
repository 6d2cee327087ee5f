// Reading a member of a collaboration record by its kind: absent or null leaves the output at its
// zero value and passes; a member of another kind (or an integer out of range) fails.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace vusk::desktop::collabfields
