#include "desktop/shell/single_instance.h"

#include <cctype>
#include <cstdlib>

namespace vusk::desktop {

std::optional<std::string> singleInstanceLock(std::string_view deployment_profile_id) {
  if (!deployment_profile_id.empty()) return std::string(kSingleInstanceID) + "-" + std::string(deployment_profile_id);
  const char* dev = std::getenv("BRIMLOW_DEV");
  if (dev != nullptr && *dev != '\0') return std::nullopt;
  return std::string(kSingleInstanceID);
}

std::string gtkApplicationID(std::string_view lock_id) {
  std::string out;
  bool element_start = true;
  for (char c : lock_id) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    if (c == '.') {
      out.push_back('.');
      element_start = true;
      continue;
    }
    out.push_back(!ok || (element_start && std::isdigit(static_cast<unsigned char>(c))) ? '_' : c);
    element_start = false;
  }
  return out;
}

}  // namespace vusk::desktop
