// Field readers for the JSON events of provider streams. Absent and null fields read as empty;
// a field of the wrong JSON type throws nlohmann's type_error, which the stream readers report
// as a decode error of the event.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vusk::provider::event {

inline std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->get<std::string>();
}

inline int64_t Int(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be number for ") + key, nullptr);
  }
  return it->get<int64_t>();
}

inline const nlohmann::json* Object(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be object for ") + key, nullptr);
  }
  return &*it;
}

}  // namespace vusk::provider::event
