/*
 * Sends a request until it gets status 200, a failure that a retry cannot cure, or the end of its
 * attempts. SendWithRetry is the loop; the helpers decide whether a failure may be retried and how
 * long to wait first. The last error and the server's requested wait are carried from one attempt
 * to the next, and the context can end the loop during a wait, a send or the reading of an error
 * body.
 */
#include "internal/provider/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "internal/base/strings.h"
#include "internal/provider/errors.h"

namespace vusk::provider {
namespace {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

int DefaultJitter() {
  static std::mutex mu;  // guards engine
  static std::mt19937 engine{std::random_device{}()};
  // The engine changes its state with each draw and is shared by all threads. Both bounds of the
  // distribution are included.
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int>(0, 249)(engine);
}

bool IsContextEnd(const Error& err) {
  return err.Has(kCanceledCode) || err.Has(kDeadlineCode);
}

}  // namespace

bool RetryableStatus(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

bool IsConnReset(const Error& err) {
  // Must come first, as a cancelled transfer may also carry a network error and would then look
  // retryable.
  if (IsContextEnd(err)) return false;
  if (err.Has(netclient::kEOFCode) || err.Has(netclient::kUnexpectedEOFCode) ||
      err.Has(netclient::kClosedConnCode) || err.Has(netclient::kConnResetCode) ||
      err.Has(netclient::kConnAbortedCode)) {
    return true;
  }
  return err.Find<netclient::NetError>() != nullptr;
}

Millis BackoffDelay(int attempt, Millis retry_after, const std::function<int()>& jitter) {
  if (retry_after.count() > 0) return std::min(retry_after, kMaxBackoff);
  Millis wait = kBaseBackoff;
  // Stops doubling once the maximum is reached, so a large attempt number cannot overflow the
  // wait.
  for (int i = 1; i < attempt && wait < kMaxBackoff; i++) wait *= 2;
  wait = std::min(wait, kMaxBackoff);
  return wait + Millis(jitter ? jitter() : DefaultJitter());
}

Millis ParseRetryAfter(const netclient::HttpResponse& response) {
  std::string header = response.Header("Retry-After");
  std::string_view v = TrimSpace(header);
  if (v.empty()) return Millis(0);
  // Any number of digits counts; the count saturates above the longest wait ever taken.
  constexpr int64_t kCap = kMaxBackoff.count() / 1000 + 1;
  int64_t seconds = 0;
  for (char c : v) {
    // Anything but digits, such as the date form of the header, gives 0, and the computed backoff
    // applies.
    if (c < '0' || c > '9') return Millis(0);
    // With a maximum of 15 seconds kCap is 16, so "120" goes 1, 12, 16 and BackoffDelay cuts the
    // result to 15. The cap also keeps the multiplication from overflowing.
    seconds = std::min(kCap, seconds * 10 + (c - '0'));
  }
  return Millis(seconds * 1000);
}

Result<std::unique_ptr<netclient::HttpResponse>> SendWithRetry(
    const Context& ctx, netclient::HttpClient& client, const SendOptions& options,
    const RequestFactory& factory, const RetryNotify& notify, const RetryHooks& hooks) {
  Millis retry_after{0};
  int auth_retries = 0;
  std::optional<Error> last;
  for (int attempt = 0; attempt <= MaxRetries; attempt++) {
    if (attempt > 0) {
      Millis delay = BackoffDelay(attempt, retry_after, hooks.Jitter);
      if (notify) notify(RetryInfo{attempt, MaxRetries, delay, last});
      // True means the wait was ended early. A Sleep hook may report that while the context has no
      // error, hence the made-up cancellation below.
      bool ended = hooks.Sleep ? hooks.Sleep(ctx, delay) : ctx.WaitFor(delay);
      if (ended) {
        if (auto err = ctx.Err()) return *err;
        return Error::New("context canceled", std::string(kCanceledCode));
      }
    }
    // The request is built anew for each attempt, so the factory can put in a key that has changed
    // since.
    auto request = factory(ctx);
    if (!request.ok()) {
      return Error::WithCause(fmt::format("{}: build request: {}", options.Provider, request.error().Text()),
                              request.error());
    }
    auto sent = client.Do(ctx, *request);
    if (!sent.ok()) {
      Error err = Error::Wrap(fmt::format("{}: request failed", options.Provider), sent.error());
      if (IsContextEnd(sent.error()) || sent.error().Has(netclient::kInvalidRequestCode)) return err;
      last = err;
      // Drops the wait asked for by an earlier response, which says nothing about a failed
      // connection.
      retry_after = Millis(0);
      continue;
    }
    std::unique_ptr<netclient::HttpResponse> response = std::move(*sent);
    int status = response->Status();
    if (status == 200) return response;

    // Keep the start of the body as error text; drain a little more so the connection can be
    // reused. A body that stalls ends the read at its limit, the status still decides.
    Millis body_limit = hooks.ErrorBodyTimeout.count() > 0 ? hooks.ErrorBodyTimeout : kErrorBodyTimeout;
    auto kept = netclient::ReadAll(*response, kErrorBodyLimit, /*drain=*/true, Clock::now() + body_limit);
    // Error texts are made from the body only after WithoutKeys has gone over it; a failed read
    // counts as an empty body.
    std::string body = kept.ok() ? netclient::WithoutKeys(std::move(*kept), *request) : "";
    retry_after = ParseRetryAfter(*response);
    response->Close();
    // Stopped while the body was read: no retry and no retry notice.
    if (auto err = ctx.Err()) return *err;

    if (status == 401 || status == 403) {
      // A gateway refusal is final and is tested before the authentication path, so it uses up no
      // retries.
      if (auto gateway = AsGatewayError(body)) return *gateway;
      Error auth = MakeAuthError(options.Provider, options.KeyEnv, options.KeySource, status, options.KeyPresent);
      if (!options.RetryAuth || auth_retries >= kMaxAuthRetries) return auth;
      last = auth;
      // These retries have their own limit but also spend the attempts of the loop.
      auth_retries++;
      continue;
    }
    Error api = MakeAPIError(options.Provider, status, std::string(TrimSpace(body)));
    if (!RetryableStatus(status)) return api;
    last = api;
  }
  // Each path that goes on to another attempt has set last, so it holds a value here.
  return *last;
}

}  // namespace vusk::provider
