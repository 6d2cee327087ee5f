// A case's redaction switch as data, kept in "案件材料/.redaction-settings.json": whether it is
// on, the revision that grows with every change, and her two choices beside it (case numbers
// redacted too, the case's commands let onto the network). One strict reader for the desktop and
// for every conversation of the terminal program.
//
//   caseregister::Settings s = VUSK_TRY(caseregister::SettingsFromJSON(parsed));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::caseregister {

inline constexpr std::string_view kCaseRedactionSettingsFile = "案件材料/.redaction-settings.json";
inline constexpr int64_t kMaxCaseRedactionSettingsBytes = 64 << 10;
inline constexpr std::string_view kCaseRedactionPolicy = "external_client";

struct Settings {
  bool enabled = false;
  std::string policy{kCaseRedactionPolicy};
  uint64_t revision = 0;
  // The lawyer asked that the case numbers, left in clear by default for her own documents, go
  // to models redacted too.
  bool redactCaseNumbers = false;
  // The lawyer let the shell commands of the case's conversation reach the network; off, they
  // run in the sandbox without it while redaction is on.
  bool commandNetwork = false;
};

// The stored object decoded onto the defaults; an unknown key or a value of the wrong type is an
// error naming it. A policy other than kCaseRedactionPolicy is a damaged file (kDamagedSettings),
// which the reader of the file says.
inline constexpr std::string_view kDamagedSettings = "脱敏设置文件损坏";
Result<Settings> SettingsFromJSON(const json::Value& v);

}  // namespace vusk::caseregister
