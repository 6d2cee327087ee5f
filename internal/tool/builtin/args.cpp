/*
 * Turns a tool's raw JSON into an object, from which the readers copy single fields into the
 * caller's variables. A reader assigns `out` only after the type checks pass, so a default set
 * beforehand survives an absent, null or wrongly typed field.
 */
#include "internal/tool/builtin/args.h"

namespace vusk::builtin {

Result<json::Value> ParseArgs(std::string_view args) {
  json::ReadOptions options;
  options.allow_duplicate_keys = true;
  json::Value v = VUSK_TRY(json::Parse(args, options));
  if (v.is_null()) return json::Value::object();
  if (!v.is_object()) return Error::New("arguments must be a JSON object");
  return v;
}

Status ReadString(const json::Value& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Error::New("field \"" + std::string(key) + "\" must be a string");
  out = it->get<std::string>();
  return Ok();
}

Status ReadStringList(const json::Value& obj, std::string_view key,
                      std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  const std::string bad = "field \"" + std::string(key) + "\" must be a list of strings";
  if (!it->is_array()) return Error::New(bad);
  // Gathered aside first: ["a", 1] fails at the 1, and `out` must not be left holding just "a".
  std::vector<std::string> values;
  for (const json::Value& v : *it) {
    // A null element keeps its place: ["a", null] gives "a" and "".
    if (v.is_null()) {
      values.emplace_back();
    } else if (v.is_string()) {
      values.push_back(v.get<std::string>());
    } else {
      return Error::New(bad);
    }
  }
  out = std::move(values);
  return Ok();
}

Error InvalidArgs(const Error& cause) { return Error::Wrap("invalid args", cause); }

}  // namespace vusk::builtin
