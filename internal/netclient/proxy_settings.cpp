#include "internal/netclient/proxy_settings.h"

#include "internal/base/strings.h"

namespace vusk::netclient {

std::string NormalizeMode(std::string_view mode) {
  std::string lower = ToLowerASCII(TrimSpace(mode));
  if (lower == "env" || lower == "off" || lower == "custom") return lower;
  return "auto";
}

}  // namespace vusk::netclient
