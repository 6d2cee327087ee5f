// Linking a WeChat bot account by QR code: ask the bot service for a code, show its address,
// then poll once a second until the user confirmed in WeChat, the context ends or the time-out
// passes. Progress goes to `out` when given: a dot per waiting poll, a line once the code was
// scanned.
//
//   auto account = VUSK_TRY(botgateway::Login(svc, ctx, stdout, std::chrono::seconds(480)));
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/botgateway/botgateway.h"

namespace vusk::botgateway {

// The pacing of the polls; tests make it fast and the clock their own.
struct LoginPacing {
  std::chrono::milliseconds interval{1000};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The confirmed account (already saved by the poll). A time-out of zero or less means 480 s.
// Errors: StartLogin's, the context's, "weixin login timed out".
Result<LoginResult> Login(const Services& svc, const Context& ctx, std::FILE* out,
                          std::chrono::seconds timeout, const LoginPacing& pacing = {});

}  // namespace vusk::botgateway
