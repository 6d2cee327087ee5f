// Raw JSON handling for notebook_edit: a notebook is split into members whose values stay as the
// exact bytes read, and written back with sorted keys, a one-blank indent and the HTML-safe
// string escapes, re-indenting the raw values without touching their contents (escapes already
// in the file stay as they are, number spellings too).
//
// Invariant: a value that the edit does not touch comes out with the same tokens it went in
// with; only white space and the escaping of "<", ">", "&", U+2028 and U+2029 change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::builtin {

// Decoded member name -> raw value bytes; of repeated names the last wins.
using RawObject = std::map<std::string, std::string>;

// `doc` as one JSON object. A syntax error anywhere, or a document that is not an object, fails;
// a document that is null gives an empty object.
Result<RawObject> SplitRawObject(std::string_view doc);

// `raw` (a valid JSON value) as a list of objects; null gives an empty list and a null element
// stays null (nullopt).
Result<std::vector<std::optional<RawObject>>> SplitRawObjectList(std::string_view raw);

// The JSON string a raw value holds, or nullopt when it is not a string.
std::optional<std::string> RawString(std::string_view raw);

// `raw` (valid JSON) without white space between tokens, with "<", ">", "&" inside strings as
// \u003c, \u003e, \u0026 and U+2028, U+2029 as \u2028, \u2029.
std::string CompactRaw(std::string_view raw);

// The compact object {"key":value,...} of `members` in key order (values compacted).
std::string WriteRawObject(const RawObject& members);

// Compact JSON laid out with every member and element on its own line, `indent` once per
// level, ": " after names, and empty objects and arrays kept as {} and [].
std::string IndentJSON(std::string_view compact, std::string_view indent);

}  // namespace vusk::builtin
