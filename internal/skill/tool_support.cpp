/*
 * Decoding yields one string per requested key or a single invalid-args error, while schema text
 * and profile lookup have fallbacks and report no error of their own.
 */
#include "internal/skill/tool_support.h"

#include "internal/base/strings.h"
#include "internal/tool/builtin/args.h"

namespace vusk::skill::detail {

Result<std::vector<std::string>> DecodeStrings(std::string_view args,
                                               std::initializer_list<std::string_view> keys) {
  auto obj = builtin::ParseArgs(args);
  if (!obj.ok()) return builtin::InvalidArgs(obj.error());
  std::vector<std::string> out;
  for (std::string_view key : keys) {
    std::string value;
    // The first field that fails to read ends the loop, so callers never get a partly filled list.
    if (Status st = builtin::ReadString(*obj, key, value); !st.ok()) {
      return builtin::InvalidArgs(st.error());
    }
    out.push_back(std::move(value));
  }
  return out;
}

std::string SchemaText(const json::Value& schema) {
  auto text = json::Write(schema, {.escape_html = false});
  return text.ok() ? std::move(text).value() : std::string(R"({"type":"object"})");
}

json::Value StringProp(std::string_view description) {
  return json::Value{{"type", "string"}, {"description", std::string(description)}};
}

std::optional<event::Profile> ProfileForSkill(const ProfileResolver& resolver, const Skill& s) {
  if (s.RunAs != kRunSubagent) return std::nullopt;
  if (resolver) {
    if (auto p = resolver(s)) return p;
  }
  // Blanks are trimmed before the test below, so a model and effort of spaces alone count as unset
  // and give no profile.
  event::Profile p{std::string(TrimSpace(s.Model)), std::string(TrimSpace(s.Effort))};
  if (p.Model.empty() && p.Effort.empty()) return std::nullopt;
  return p;
}

}  // namespace vusk::skill::detail
