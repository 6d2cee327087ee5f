// Edits of a JSON file's text that change only what differs: the tool-server list a person
// wrote keeps its member order, spacing and number spellings wherever a save does not touch
// them.
//
// Invariant: the result decodes to exactly the wanted value (checked by parsing it back), or
// the edit fails and no text comes out.
//
//   std::string next = VUSK_TRY(editJSONText(text, wanted));
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::config {

// Objects equal when they hold the same keys with equal values, in any order.
bool sameJSON(const json::Value& a, const json::Value& b);

// `text` (one JSON value) changed so that it decodes as `want`. Objects are edited member by
// member: unchanged members keep their bytes, removed ones go with their separator, new ones
// are appended in the object's own layout; any other changed value is written anew, indented
// like its line. Errors: "cannot edit in place: key %q appears twice in one object" (in an
// object that changes), "cannot edit in place: <parse error>", "cannot edit in place: the
// edited text does not read back as intended".
Result<std::string> editJSONText(std::string_view text, const json::Value& want);

}  // namespace vusk::config
