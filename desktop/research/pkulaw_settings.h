// Where the PKULaw features reach PKULaw: the points console page, the sign-in realm, the API
// gateway with its rewards service, and the host names of its tool-server gateway. All of them
// are settings; the paths below each origin are fixed by the features. Tests point the origins
// at fakes on 127.0.0.1 and admit them with `guard.allow` and `caFile`, set by test code only:
// nothing here is read from the environment or a file.
#pragma once

#include <string>
#include <vector>

#include "internal/tool/builtin/ssrf_guard.h"

namespace vusk::desktop {

struct PkulawSettings {
  std::string consoleOrigin = "https://www.pkulaw.com";
  std::string signInOrigin = "https://passport.pkulaw.com";
  std::string apiOrigin = "https://api.pkulaw.com";
  std::vector<std::string> gatewayHosts = {"mcp.pkulaw.com", "mcp.pkulaw.cn"};
  std::string caFile;         // empty: the system's trust store
  builtin::FetchGuard guard;  // empty: the system resolver and the public-address rule alone
};

}  // namespace vusk::desktop
