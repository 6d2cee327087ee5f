// One GET to a PKULaw service from inside the console helper: https only, no proxy, no
// redirect (a redirect is a transport failure), 8 s in all, the body capped, and every
// connection only to an address the public-address rule (or a test's exemption) admits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tool/builtin/ssrf_guard.h"

namespace vusk::desktop {

struct PkulawGetReply {
  int status = 0;
  std::string body;
  bool overLimit = false;  // the body went past `max_body`
};

struct PkulawHttpClient {
  std::string caFile;
  builtin::FetchGuard guard;
  std::chrono::milliseconds timeout{8000};
};

// Errors are transport failures: not https, unresolvable, refused address, time-out, a
// redirect ("PKULaw JWKS redirect rejected"), a cancelled context.
Result<PkulawGetReply> pkulawGet(const Context& ctx, const PkulawHttpClient& client,
                                 const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 size_t max_body);

}  // namespace vusk::desktop
