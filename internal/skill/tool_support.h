// Shared pieces of the skill tools: argument decoding, schema text and the profile of a
// subagent skill.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/json.h"
#include "internal/skill/tools.h"

namespace vusk::skill::detail {

// The named string fields of the JSON arguments, in the order asked; "invalid args: …" when the
// arguments are not an object or a field is not a string.
Result<std::vector<std::string>> DecodeStrings(std::string_view args,
                                               std::initializer_list<std::string_view> keys);
// The compact JSON text of a schema.
std::string SchemaText(const json::Value& schema);
// A {"type":"string","description":…} property.
json::Value StringProp(std::string_view description);
// The resolver's profile when it gives one, else the skill's own model and effort when either
// is set, else none. Inline skills have none.
std::optional<event::Profile> ProfileForSkill(const ProfileResolver& resolver, const Skill& s);

}  // namespace vusk::skill::detail
