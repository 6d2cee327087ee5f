#include "internal/config/load_fault.h"

#include <charconv>

#include "internal/config/paths.h"

namespace vusk::config {

std::optional<LoadFault> LoadFaultOf(std::string_view text) {
  constexpr std::string_view kHead = "config ";
  constexpr std::string_view kLine = ": line ";
  for (size_t at = text.find(kHead); at != std::string_view::npos; at = text.find(kHead, at + 1)) {
    // Only at the start of a step of the chain: "…: config /x: …" or the whole text.
    if (at != 0 && !text.substr(0, at).ends_with(": ")) continue;
    const std::string_view rest = text.substr(at + kHead.size());
    const size_t colon = rest.find(": ");
    if (colon == std::string_view::npos || colon == 0) continue;
    LoadFault fault;
    fault.path = std::string(rest.substr(0, colon));
    // The file's name ends the path: a workspace's is "vusk.toml", the user's "config.toml"
    // (or an older place's).
    if (!fault.path.ends_with(".toml") && !fault.path.ends_with(".json")) continue;
    fault.user_file = isUserConfigPath(fault.path);
    if (rest.substr(colon).starts_with(kLine)) {
      const std::string_view digits = rest.substr(colon + kLine.size());
      int line = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
      if (ec == std::errc() && end != digits.data() && line > 0) fault.line = line;
    }
    return fault;
  }
  return std::nullopt;
}

}  // namespace vusk::config
