/*
 * Names the lock per deployment profile; without a profile, a non-empty BRIMLOW_DEV yields no
 * lock, and otherwise the plain name is used.
 */
#include "desktop/single_instance.h"

#include <cstdlib>

namespace vusk::desktop {

std::optional<std::string> singleInstanceLock(std::string_view deployment_profile_id) {
  if (!deployment_profile_id.empty()) return std::string(kSingleInstanceID) + "-" + std::string(deployment_profile_id);
  const char* dev = std::getenv("BRIMLOW_DEV");
  if (dev != nullptr && *dev != '\0') return std::nullopt;
  return std::string(kSingleInstanceID);
}

}  // namespace vusk::desktop
