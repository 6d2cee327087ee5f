// Reading the page's arguments of a bound method leniently: a missing or mistyped argument is
// its empty value, as the panels' methods treat an absent path, name or flag.
#pragma once

#include <string>

#include "internal/base/json.h"

namespace vusk::desktop {

inline std::string argString(const json::Value& args, size_t i) {
  return args.size() > i && args[i].is_string() ? args[i].get<std::string>() : std::string();
}
inline bool argBool(const json::Value& args, size_t i) {
  return args.size() > i && args[i].is_boolean() && args[i].get<bool>();
}
inline json::Value argObject(const json::Value& args, size_t i) {
  return args.size() > i && args[i].is_object() ? args[i] : json::Value::object();
}

}  // namespace vusk::desktop
