/*
 * Builds the typed errors of the model clients and recognises gateway refusals in response bodies.
 * Each maker fills a detail record for code to inspect, composes the text for people, and joins
 * the two with WithDetail. AsGatewayError goes from a raw body to such an error: it parses the
 * body, checks its shape and code, and hands the two strings to MakeGatewayError.
 */
#include "internal/provider/errors.h"

#include <fmt/format.h>

#include <memory>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace vusk::provider {

Error MakeAPIError(std::string provider, int status, std::string body) {
  auto d = std::make_shared<APIError>();
  // The text is composed first because the moves below empty provider and body.
  std::string text = body.empty() ? fmt::format("{}: status {}", provider, status)
                                  : fmt::format("{}: status {}: {}", provider, status, body);
  d->Provider = std::move(provider);
  d->Status = status;
  d->Body = std::move(body);
  return Error::New(std::move(text)).WithDetail(d);
}

Error MakeAuthError(std::string provider, std::string key_env, std::string key_source, int status,
                    bool has_key) {
  // With key_env "MY_KEY" and key_source ".env" the subject reads "MY_KEY from .env"; with both
  // empty it is "the API key".
  std::string what = key_env.empty() ? "the API key" : key_env;
  if (!key_source.empty()) what += " from " + key_source;
  std::string text = fmt::format(
      "authentication failed for provider {} (HTTP {}): {} is invalid or expired — update it (in "
      ".env or your environment) and retry, or run `vusk setup`",
      Quote(provider), status, what);
  auto d = std::make_shared<AuthError>();
  d->Provider = std::move(provider);
  d->KeyEnv = std::move(key_env);
  d->KeySource = std::move(key_source);
  d->Status = status;
  // Kept for callers only: the text says "invalid or expired" whether or not a key was there.
  d->HasKey = has_key;
  return Error::New(std::move(text)).WithDetail(d);
}

Error MakeGatewayError(std::string code, std::string message) {
  auto d = std::make_shared<GatewayError>();
  d->Code = std::move(code);
  // Copied here, since the same message is moved into the error's own text on the next line.
  d->Message = message;
  return Error::New(std::move(message)).WithDetail(d);
}

Error MakeStreamInterrupted(std::optional<Error> cause) {
  auto d = std::make_shared<StreamInterruptedError>();
  if (!cause) return Error::New("stream interrupted").WithDetail(d);
  // Read before the cause is moved from, so that the wrapper prints the same as what it wraps.
  std::string text = cause->Text();
  return Error::WithCause(std::move(text), std::move(*cause)).WithDetail(d);
}

bool IsGatewayCode(std::string_view code) {
  return code == "quota_exceeded" || code == "subscription_required" ||
         code == "gateway_not_configured" || code == "model_not_allowed";
}

std::optional<Error> AsGatewayError(std::string_view body) {
  auto parsed = json::ParsePeer(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto err = parsed->find("error");
  if (err == parsed->end() || !err->is_object()) return std::nullopt;
  auto code = err->find("code");
  auto message = err->find("message");
  if (code == err->end() || !code->is_string() || message == err->end() || !message->is_string()) {
    return std::nullopt;
  }
  std::string c = code->get<std::string>();
  std::string m = message->get<std::string>();
  // An unknown code or an empty message yields nullopt like a malformed body, so a body that
  // merely has the same shape is not taken for a gateway refusal.
  if (!IsGatewayCode(c) || m.empty()) return std::nullopt;
  return MakeGatewayError(std::move(c), std::move(m));
}

bool IsStreamInterrupted(const Error& err) { return err.Find<StreamInterruptedError>() != nullptr; }

}  // namespace vusk::provider
