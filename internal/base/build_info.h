// What this build runs on, in the names release files and reports use.
#pragma once

#include <string>

namespace vusk {

inline std::string BuildOS() { return "linux"; }

inline std::string BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

}  // namespace vusk
