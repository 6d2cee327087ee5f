// The form of `desktop-tabs.json`: the open workspace tabs in display order and the active tab.
// Written with two-space indentation and the keys in a fixed order, empty optional values left
// out; read leniently, so files of older and newer versions load (undeclared keys ignored, key
// names matched without regard to letter case, `tabs` and `effort` may be null).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

struct desktopTabEntry {
  std::string id;
  std::string scope;  // "project" or "global"
  std::string workspaceRoot;
  std::string accountKey;
  std::string topicId;
  std::string sessionPath;
  std::string serveSessionPath;
  bool readOnly = false;
  std::string model;
  std::optional<std::string> effort;  // absent: no override; "" is an override
  std::string tokenMode;              // only "economy" is written
  std::string mode;                   // "plan", "yolo", "plan-yolo"; others are normal
  std::string goal;
  std::string toolApprovalMode;       // "auto" or "yolo"; "ask" is not written
  bool operator==(const desktopTabEntry&) const = default;
};

struct desktopTabsFile {
  std::vector<desktopTabEntry> tabs;  // written as null when empty
  std::string activeTab;
  bool operator==(const desktopTabsFile&) const = default;
};

// The file's bytes.
Result<std::string> encodeDesktopTabsFile(const desktopTabsFile& file);
// Decodes into `destination`; a null destination fails with "decode desktop tabs: nil
// destination". On an error `destination` keeps what decoded before it.
Status decodeDesktopTabsFileCompatible(std::string_view bytes, desktopTabsFile* destination);

}  // namespace vusk::desktop
