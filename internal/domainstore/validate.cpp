/*
 * Checks domain definitions and record keys and returns the first fault as an error. The domain's
 * name and its table names pass through the same strict name check, measured in bytes, while
 * record keys follow looser rules measured in runes. Nothing is kept between calls.
 */
#include "internal/domainstore/validate.h"

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::domainstore {
namespace {

constexpr size_t kMaxKeyRunes = 512;

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool IsValidName(std::string_view name) {
  // The empty test has to come first, since name[0] needs a character.
  if (name.empty() || name.size() > 64 || !IsLetter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!IsLetter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  return true;
}

Status validateSpec(const Spec& spec) {
  if (!IsValidName(spec.Name)) return Error::New("invalid domain name " + Quote(spec.Name));
  if (spec.Version <= 0) return Error::New("domain version must be positive");
  if (spec.Tables.empty()) return Error::New("domain must declare at least one table");
  for (const auto& [name, validator] : spec.Tables) {
    if (!IsValidName(name)) return Error::New("invalid domain table name " + Quote(name));
    if (!validator) return Error::New("domain table " + Quote(name) + " has no validator");
  }
  return Ok();
}

Status validateRecordKey(std::string_view key) {
  if (TrimSpace(key).empty()) return Error::New("record key is required");
  size_t runes = 0;
  for (size_t i = 0; i < key.size();) {
    auto [rune, n] = DecodeRune(key, i);
    // A negative rune marks bytes that do not decode. The count is raised before the comparison,
    // so 512 runes pass and the 513th is refused; 512 Chinese characters of three bytes are
    // accepted at 1536 bytes.
    if (rune < 0 || ++runes > kMaxKeyRunes) return Error::New("record key is invalid or too long");
    i += static_cast<size_t>(n);
  }
  return Ok();
}


}  // namespace vusk::domainstore
