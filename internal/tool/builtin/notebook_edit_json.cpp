/*
 * Splits JSON text into members without interpreting their values, and joins such members again.
 * The split functions validate the whole text first; the scanning behind them leans on that and
 * does no bounds checks of its own. Writing goes the other way, from a sorted map to compact text
 * and then to the indented layout.
 */
#include "internal/tool/builtin/notebook_edit_json.h"

#include "internal/base/json.h"
#include "internal/base/json_raw.h"

namespace vusk::builtin {
namespace {

// The JSON type name of a value starting at its first byte.
std::string_view TypeName(char c) {
  // null has no entry because both split functions deal with a leading n beforehand; in valid JSON
  // the default is then a digit or a minus sign.
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    default: return "number";
  }
}

// The members of the valid object whose '{' is at `pos`; `pos` ends just past its '}'.
RawObject Members(std::string_view doc, size_t& pos) {
  RawObject out;
  ++pos;  // {
  while (true) {
    pos = json::SkipSpace(doc, pos);
    if (doc[pos] == '}') {
      ++pos;
      return out;
    }
    // Skipping a comma wherever it turns up is enough, as validation has already refused misplaced
    // ones.
    if (doc[pos] == ',') {
      ++pos;
      continue;
    }
    std::string key = json::DecodeString(doc, pos).value();  // valid: checked before
    pos = json::SkipSpace(doc, pos) + 1;                     // past ':'
    const size_t value_begin = json::SkipSpace(doc, pos);
    pos = json::ScanValue(doc, value_begin).value();
    // Assignment rather than insertion lets a repeated name take its last value. The map also
    // orders the names, which gives the sorted output.
    out[std::move(key)] = std::string(doc.substr(value_begin, pos - value_begin));
  }
}

Error CannotUnmarshal(char first, std::string_view target) {
  return Error::New("json: cannot unmarshal " + std::string(TypeName(first)) +
                    " into Go value of type " + std::string(target));
}

}  // namespace

Result<RawObject> SplitRawObject(std::string_view doc) {
  VUSK_TRY(json::Valid(doc));
  size_t pos = json::SkipSpace(doc, 0);
  if (doc[pos] == 'n') return RawObject{};
  if (doc[pos] != '{') return CannotUnmarshal(doc[pos], "map[string]json.RawMessage");
  return Members(doc, pos);
}

Result<std::vector<std::optional<RawObject>>> SplitRawObjectList(std::string_view raw) {
  VUSK_TRY(json::Valid(raw));
  size_t pos = json::SkipSpace(raw, 0);
  std::vector<std::optional<RawObject>> out;
  if (raw[pos] == 'n') return out;
  if (raw[pos] != '[') return CannotUnmarshal(raw[pos], "[]map[string]json.RawMessage");
  ++pos;
  while (true) {
    pos = json::SkipSpace(raw, pos);
    char c = raw[pos];
    if (c == ']') return out;
    if (c == ',') {
      ++pos;
      continue;
    }
    if (c == 'n') {
      pos += 4;
      out.emplace_back(std::nullopt);
    } else if (c == '{') {
      // Members moves pos past the closing brace, where the loop goes on with the next comma or
      // bracket.
      out.emplace_back(Members(raw, pos));
    } else {
      return CannotUnmarshal(c, "map[string]json.RawMessage");
    }
  }
}

std::optional<std::string> RawString(std::string_view raw) {
  size_t pos = json::SkipSpace(raw, 0);
  // The cheap look at the first byte comes before the full validation, and value() on the next
  // line relies on both.
  if (pos >= raw.size() || raw[pos] != '"' || !json::Valid(raw).ok()) return std::nullopt;
  return json::DecodeString(raw, pos).value();
}

std::string CompactRaw(std::string_view raw) {
  // Valid by contract; anything else is kept as it is rather than lost.
  return json::Compact(raw, /*escape_html=*/true).value_or(std::string(raw));
}

std::string WriteRawObject(const RawObject& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    out += json::QuoteString(key);
    out += ':';
    out += CompactRaw(value);
  }
  out += '}';
  return out;
}

std::string IndentJSON(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  json::AppendIndented(out, compact, "", indent, 0);
  return out;
}

}  // namespace vusk::builtin
