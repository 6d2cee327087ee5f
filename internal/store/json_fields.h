// Lenient typed reads of fields of stored JSON records: a missing key or null keeps the empty
// value, a value of another JSON type is an error naming the field. Shared by the readers of
// session sidecars, checkpoints and rating events.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::store {

template <typename T>
Status ReadField(const json::Value& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  bool ok = false;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = it->is_boolean();
  } else if constexpr (std::is_unsigned_v<T>) {
    ok = it->is_number_unsigned();
  } else {
    ok = it->is_number_integer();
  }
  if (!ok) return Error::New(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key);
  out = it->template get<T>();
  return Ok();
}

}  // namespace vusk::store
