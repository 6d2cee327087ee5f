// Strict, typed reading of the control policy's records and the ledger's: every declared field
// present and not null, nothing undeclared, each of its kind. Every failure is the one control
// error; it names the field only for the administrator's check (ControlFieldDetail).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/redteam/domain.h"

namespace vusk::redteam {

class ControlFields {
 public:
  explicit ControlFields(const json::Value& v) : v_(v) {}

  // An object whose members are `required` (each present and not null) and `optional`, nothing else.
  Status Declares(std::initializer_list<std::string_view> required,
                  std::initializer_list<std::string_view> optional = {}) const;
  bool Has(std::string_view key) const;
  const json::Value& At(std::string_view key) const { return v_.at(std::string(key)); }
  Status Text(std::string_view key, std::string& out) const;
  Status Flag(std::string_view key, bool& out) const;
  Status Int(std::string_view key, int64_t& out) const;
  Status Unsigned(std::string_view key, uint64_t& out) const;
  Status Time(std::string_view key, SystemTime& out) const;
  Status Strings(std::string_view key, std::vector<std::string>& out) const;

 private:
  const json::Value& v_;
};

}  // namespace vusk::redteam
