// Fields of the page's records: an absent or mistyped field reads as empty, zero or false.
#pragma once

#include <string>
#include <vector>

#include "internal/base/json.h"

namespace vusk::desktop {

// The result refers into v or to the shared null, never to a copy, so v must outlive it. Do not
// keep the result of a call on a temporary.
inline const json::Value& field(const json::Value& v, const char* key) {
  static const json::Value none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}
inline std::string textField(const json::Value& v, const char* key) {
  const json::Value& f = field(v, key);
  return f.is_string() ? f.get<std::string>() : std::string();
}
inline bool boolField(const json::Value& v, const char* key) {
  const json::Value& f = field(v, key);
  return f.is_boolean() && f.get<bool>();
}
// A float such as 3.0 or a text "3" also gives 0, so callers cannot tell these from an absent
// field.
inline int64_t intField(const json::Value& v, const char* key) {
  const json::Value& f = field(v, key);
  return f.is_number_integer() ? f.get<int64_t>() : 0;
}
inline std::vector<std::string> textsField(const json::Value& v, const char* key) {
  std::vector<std::string> out;
  const json::Value& f = field(v, key);
  if (!f.is_array()) return out;
  // Entries that are not strings are skipped and the rest keep their order.
  for (const json::Value& e : f) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace vusk::desktop
