// Typed errors of the model clients. Each is an ErrorDetail on the returned Error, so callers
// anywhere up the chain find it with err.Find<APIError>() and friends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::provider {

// A failed response: "<provider>: status <n>: <body>" (": <body>" only when there is one).
struct APIError : ErrorDetail {
  std::string Provider;
  int Status = 0;
  std::string Body;
};

// Credentials refused by the endpoint.
struct AuthError : ErrorDetail {
  std::string Provider;
  std::string KeyEnv;
  std::string KeySource;
  int Status = 0;
  bool HasKey = false;
};

// A refusal by the model gateway with one of its own codes; prints as its message alone.
struct GatewayError : ErrorDetail {
  std::string Code;
  std::string Message;
};

// A stream that broke after part of the answer was delivered; prints as its cause.
struct StreamInterruptedError : ErrorDetail {};

Error MakeAPIError(std::string provider, int status, std::string body);
Error MakeAuthError(std::string provider, std::string key_env, std::string key_source, int status,
                    bool has_key);
Error MakeGatewayError(std::string code, std::string message);
// Wraps `cause` (or nothing: "stream interrupted"); the cause stays reachable.
Error MakeStreamInterrupted(std::optional<Error> cause);

// The gateway refusal a response body holds: {"error":{"code":<known code>,"message":<text>}}.
std::optional<Error> AsGatewayError(std::string_view body);
bool IsStreamInterrupted(const Error& err);

// The gateway's own refusal codes.
bool IsGatewayCode(std::string_view code);

}  // namespace vusk::provider
