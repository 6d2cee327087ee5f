// The Anthropic Messages client (kind "anthropic"): one streaming POST to /v1/messages per
// request, with prompt-cache markers on the system prompt (or the tools) and on the last block,
// stored thinking blocks sent back with their signatures, and adaptive thinking with an effort.
// A broken stream is never resent; a stream that ends without "message_stop", or with a tool call
// still open, is an interrupted stream, so a dropped connection can never pass for a finished
// answer with its tool calls lost. Reading ends at "message_stop". The reply is read on the
// consumer's thread (ChunkStream::Pull).
//
//   anthropic::Register();   // once, before provider::New("anthropic", ...)
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/provider/provider.h"
#include "internal/provider/retry.h"

namespace vusk::anthropic {

inline constexpr std::chrono::milliseconds kDefaultStreamIdleTimeout{120000};
inline constexpr std::chrono::milliseconds kDefaultHeaderTimeout{60000};
inline constexpr int kDefaultMaxTokens = 32768;
inline constexpr std::string_view kDefaultBaseURL = "https://api.anthropic.com";

// Knobs the configuration does not set: the stall and response-header time-outs (the latter
// only for a client built here, not for a given "http_transport") and the retry waits.
struct ClientOptions {
  std::chrono::milliseconds IdleTimeout = kDefaultStreamIdleTimeout;
  std::chrono::milliseconds HeaderTimeout = kDefaultHeaderTimeout;
  provider::RetryHooks Retry;
};

Result<std::shared_ptr<provider::Provider>> New(const provider::Config& config);
Result<std::shared_ptr<provider::Provider>> NewWithOptions(const provider::Config& config,
                                                           ClientOptions options);
// Registers New under "anthropic"; later calls do nothing.
void Register();

}  // namespace vusk::anthropic
