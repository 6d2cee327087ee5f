// Members of a request object the page sent, read by their kind. An absent or null member gives
// the fallback; a member of another kind is refused with kPageRequestInvalid, never thrown (a
// bare `json::Value::value` throws on a member of the wrong kind, and a throw on a bridge
// worker ends the program).
//
//   const std::string root = VUSK_TRY(pageRequestString(request, "workspaceRoot"));
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr std::string_view kPageRequestInvalid = "页面请求格式无效，本次未修改任何数据";

inline Result<std::string> pageRequestString(const json::Value& request, const char* key, std::string fallback = "") {
  if (!request.is_object()) return fallback;
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return fallback;
  if (!it->is_string()) return Error::New(std::string(kPageRequestInvalid));
  return it->get<std::string>();
}

inline Result<bool> pageRequestBool(const json::Value& request, const char* key, bool fallback = false) {
  if (!request.is_object()) return fallback;
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return Error::New(std::string(kPageRequestInvalid));
  return it->get<bool>();
}

// An object member; absent or null gives an empty object.
inline Result<json::Value> pageRequestObject(const json::Value& request, const char* key) {
  if (!request.is_object()) return json::Value::object();
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return json::Value::object();
  if (!it->is_object()) return Error::New(std::string(kPageRequestInvalid));
  return *it;
}

}  // namespace vusk::desktop
