#include "internal/netclient/proxy_spec.h"

#include <cctype>

namespace vusk::netclient {

std::string NormalizeMode(std::string_view mode) {
  while (!mode.empty() && std::isspace(static_cast<unsigned char>(mode.front()))) mode.remove_prefix(1);
  while (!mode.empty() && std::isspace(static_cast<unsigned char>(mode.back()))) mode.remove_suffix(1);
  std::string lower(mode);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "env" || lower == "off" || lower == "custom") return lower;
  return "auto";
}

}  // namespace vusk::netclient
