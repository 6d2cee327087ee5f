// Starting a model request: send, retry transient failures with exponential back-off (or the
// server's Retry-After), tell the agent about each retry, and turn a failed response into a
// typed error (APIError, AuthError, GatewayError). Only a 200 response is handed back, its body
// unread. Waits and jitter come in through RetryHooks so tests never sleep.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/http_client.h"
#include "internal/provider/message.h"

namespace vusk::provider {

struct SendOptions {
  std::string Provider;   // prefix of every error text
  std::string KeyEnv;
  std::string KeySource;
  bool KeyPresent = false;
  bool RetryAuth = false;  // set once the client has had a successful response
};

inline constexpr int MaxRetries = 10;
inline constexpr int kMaxAuthRetries = 2;
inline constexpr std::chrono::milliseconds kMaxBackoff{15000};
inline constexpr std::chrono::milliseconds kBaseBackoff{500};
inline constexpr size_t kErrorBodyLimit = 4096;
// How long the body of a failed response may take to arrive.
inline constexpr std::chrono::milliseconds kErrorBodyTimeout{30000};

// Called once per attempt so every attempt gets a fresh body and fresh headers.
using RequestFactory = std::function<Result<netclient::HttpRequest>(const Context&)>;

struct RetryHooks {
  // Waits `d`; true when the context ended first. Default: ctx.WaitFor.
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> Sleep;
  // A whole number of milliseconds in [0, 249]. Default: a process-wide random source.
  std::function<int()> Jitter;
  // Replaces kErrorBodyTimeout when positive.
  std::chrono::milliseconds ErrorBodyTimeout{0};
};

Result<std::unique_ptr<netclient::HttpResponse>> SendWithRetry(
    const Context& ctx, netclient::HttpClient& client, const SendOptions& options,
    const RequestFactory& factory, const RetryNotify& notify = {}, const RetryHooks& hooks = {});

// 408, 429 and 500..599.
bool RetryableStatus(int status);
// True when the error shows a dropped connection (never for a cancelled or expired context).
bool IsConnReset(const Error& err);
// The wait before attempt `attempt` (1 = first retry).
std::chrono::milliseconds BackoffDelay(int attempt, std::chrono::milliseconds retry_after,
                                       const std::function<int()>& jitter = {});
// Retry-After in whole seconds (0 when absent, a date, negative or not a number); any number of
// digits is read, values above the longest wait come back as 16 s.
std::chrono::milliseconds ParseRetryAfter(const netclient::HttpResponse& response);

}  // namespace vusk::provider
