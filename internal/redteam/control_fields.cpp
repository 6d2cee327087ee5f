/*
 * Reads typed values out of one parsed JSON object for the decoders of control records. A decoder
 * calls Declares first; the typed readers look their member up through At without testing that it
 * is there, so an optional one needs Has before it.
 */
#include "internal/redteam/control_fields.h"

#include <limits>
#include <set>

#include "internal/redteam/control.h"

namespace vusk::redteam {

Status ControlFields::Declares(std::initializer_list<std::string_view> required,
                               std::initializer_list<std::string_view> optional) const {
  if (!v_.is_object()) return ErrControlUnavailable();
  std::set<std::string_view> known(required);
  known.insert(optional.begin(), optional.end());
  for (auto it = v_.begin(); it != v_.end(); ++it) {
    if (!known.count(it.key())) return ErrControlField(it.key(), "不是已知字段");
  }
  // Undeclared names are refused before missing ones, so a misspelt required name is reported as
  // the unknown field.
  for (auto k : required) {
    if (!Has(k)) return ErrControlField(std::string(k), "缺少或为 null");
  }
  return Ok();
}

// An explicit null counts as absent, for optional members too.
bool ControlFields::Has(std::string_view key) const {
  auto it = v_.find(std::string(key));
  return it != v_.end() && !it->is_null();
}

Status ControlFields::Text(std::string_view key, std::string& out) const {
  const auto& v = At(key);
  if (!v.is_string()) return ErrControlField(std::string(key), "应为文本");
  out = v.get<std::string>();
  return Ok();
}

Status ControlFields::Flag(std::string_view key, bool& out) const {
  const auto& v = At(key);
  if (!v.is_boolean()) return ErrControlField(std::string(key), "应为 true 或 false");
  out = v.get<bool>();
  return Ok();
}

Status ControlFields::Int(std::string_view key, int64_t& out) const {
  const auto& v = At(key);
  // Must come before the signed test, which also accepts unsigned numbers: 9223372036854775808
  // would otherwise turn negative in get<int64_t>.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return ErrControlField(std::string(key), "超出整数范围");
    }
    out = static_cast<int64_t>(v.get<uint64_t>());
    return Ok();
  }
  if (!v.is_number_integer()) return ErrControlField(std::string(key), "应为整数");
  out = v.get<int64_t>();
  return Ok();
}

Status ControlFields::Unsigned(std::string_view key, uint64_t& out) const {
  const auto& v = At(key);
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return Ok();
  }
  // Parsed non-negative numbers arrive unsigned; this branch takes a Value built in C++ from a
  // signed integer.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return Ok();
  }
  return ErrControlField(std::string(key), "应为非负整数");
}

Status ControlFields::Time(std::string_view key, SystemTime& out) const {
  std::string text;
  VUSK_TRY(Text(key, text));
  auto t = ParseRFC3339(text);
  if (!t.ok()) return ErrControlField(std::string(key), "应为 RFC 3339 时间");
  out = *t;
  return Ok();
}

// Appends to `out` without clearing it, and a bad item leaves the earlier ones there.
Status ControlFields::Strings(std::string_view key, std::vector<std::string>& out) const {
  const auto& v = At(key);
  if (!v.is_array()) return ErrControlField(std::string(key), "应为文本列表");
  for (const auto& item : v) {
    if (!item.is_string()) return ErrControlField(std::string(key), "应为文本列表");
    out.push_back(item.get<std::string>());
  }
  return Ok();
}

}  // namespace vusk::redteam
