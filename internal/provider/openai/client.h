// The OpenAI-compatible chat completions client (kind "openai"): DeepSeek, MiniMax, MiMo and any
// endpoint that speaks the protocol. One streaming POST per request; the reply's server-sent
// events become ordered chunks (reasoning from its own field or a leading <think> block, text,
// tool calls assembled by index, usage). A connection that drops before anything was delivered
// is resent up to 3 times; after that it is an interrupted stream. The credential lookup bound
// in the settings is asked again on every attempt. The reply is read on the consumer's thread
// (ChunkStream::Pull).
//
//   openai::Register();   // once, before provider::New("openai", ...)
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/provider/provider.h"
#include "internal/provider/retry.h"

namespace vusk::openai {

inline constexpr std::chrono::milliseconds kDefaultStreamIdleTimeout{120000};
inline constexpr std::chrono::milliseconds kDefaultHeaderTimeout{120000};
inline constexpr int kMaxStreamReconnects = 3;
inline constexpr std::string_view kDeepSeekAPIHost = "api.deepseek.com";
inline constexpr std::string_view kDeepSeekDomain = "deepseek.com";
inline constexpr std::string_view kMiniMaxAPIHost = "api.minimaxi.com";
inline constexpr std::string_view kMiniMaxDomain = "minimaxi.com";

// Knobs the configuration does not set: the stall and response-header time-outs (the latter
// only for a client built here, not for a given "http_transport") and the retry waits (tests
// shorten or fake them).
struct ClientOptions {
  std::chrono::milliseconds IdleTimeout = kDefaultStreamIdleTimeout;
  std::chrono::milliseconds HeaderTimeout = kDefaultHeaderTimeout;
  provider::RetryHooks Retry;
};

Result<std::shared_ptr<provider::Provider>> New(const provider::Config& config);
Result<std::shared_ptr<provider::Provider>> NewWithOptions(const provider::Config& config,
                                                           ClientOptions options);
// Registers New under "openai"; later calls do nothing.
void Register();

bool IsDeepSeek(std::string_view base_url);
bool IsMiniMax(std::string_view base_url);

}  // namespace vusk::openai
