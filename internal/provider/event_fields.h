// Field readers for the JSON events of provider streams. Absent and null fields read as empty;
// a field of the wrong JSON type (or a count out of range, usage figures aside) throws
// nlohmann's type_error, which the stream readers report as a decode error of the event. Parse reads an event whose strings
// may hold invalid UTF-8 or lone surrogates: each becomes U+FFFD and the stream goes on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"

namespace vusk::provider::event {

inline std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->get<std::string>();
}

// The largest count taken from the wire; sums of a few of them cannot overflow.
inline constexpr int64_t kMaxCount = 1'000'000'000'000'000;

// A count or index: a whole number from 0 to kMaxCount, written without a fraction or exponent
// (1.5, -1 and 1e300 are refused, never rounded or wrapped).
inline int64_t Int(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  bool in_range = (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(kMaxCount)) ||
                  (it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= kMaxCount);
  if (!in_range) {
    throw nlohmann::json::type_error::create(
        302, std::string("want a whole number from 0 to 10^15 for ") + key + ", got " + it->dump(), nullptr);
  }
  return it->get<int64_t>();
}

// A usage figure: as Int, but one out of range or of another type reads as 0 (not known) with a
// warning. The figures only count; a gateway's bad arithmetic must not cost the answer they
// arrive with, which is complete by then.
inline int64_t UsageCount(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if ((it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(kMaxCount)) ||
      (it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= kMaxCount)) {
    return it->get<int64_t>();
  }
  log::Warn("provider", "usage figure out of range, read as not known", {{"field", key}, {"value", it->dump()}});
  return 0;
}

// The most tool-call argument text one reply may carry, all calls together: far above what a
// model writes (its whole answer is a few hundred KiB), low enough that a runaway or hostile
// stream cannot take the process's memory.
inline constexpr size_t kMaxToolArguments = 16 << 20;

inline const nlohmann::json* Object(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be object for ") + key, nullptr);
  }
  return &*it;
}

inline nlohmann::json Parse(std::string_view payload) {
  // The parser would end the event at a NUL byte and drop what follows it unseen.
  if (size_t nul = payload.find('\0'); nul != std::string_view::npos)
    throw nlohmann::json::parse_error::create(101, nul + 1, "NUL byte in event", nullptr);
  if (auto repaired = json::RepairPeerText(payload)) return nlohmann::json::parse(*repaired);
  return nlohmann::json::parse(payload);
}

}  // namespace vusk::provider::event
