/*
 * Turns one page message into a call on the method table and packs the outcome as JSON.
 * DecodeAndCall returns a refused message and a failed method alike as an error, so CallFromPage
 * builds every reply in one place.
 */
#include "desktop/shell/page_bridge.h"

namespace vusk::desktop {

namespace {

Result<json::Value> DecodeAndCall(const BoundMethods& methods, std::string_view message) {
  if (message.size() > kMaxPageMessageBytes) return Error::New("bridge: message too large");
  json::Value call = VUSK_TRY(json::Parse(message).Wrap("bridge"));
  if (!call.is_object() || !call.contains("method") || !call["method"].is_string()) {
    return Error::New("bridge: message without a method name");
  }
  // A call without "args" reaches the method as an empty array.
  json::Value args = call.contains("args") ? call["args"] : json::Value::array();
  return methods.Call(call["method"].get<std::string>(), args);
}

}  // namespace

std::string CallFromPage(const BoundMethods& methods, std::string_view message) {
  const Result<json::Value> answer = DecodeAndCall(methods, message);
  json::Value reply;
  if (answer.ok()) {
    reply = {{"ok", true}, {"value", *answer}};
  } else {
    reply = {{"ok", false}, {"error", answer.error().Text()}};
  }
  auto text = json::Write(reply);
  // The fallback is fixed text, so it needs no encoding that could fail again.
  return text.ok() ? *text : R"({"ok":false,"error":"bridge: the answer could not be encoded"})";
}

}  // namespace vusk::desktop
