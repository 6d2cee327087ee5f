/*
 * Fetches small bodies and the artifact over HTTP, running single attempts under retryTransient.
 * Both read loops set a fresh deadline before each read, so a slow transfer may go on as long as
 * bytes keep coming. fetchBytes starts over on each attempt, whereas download owns a buffer and a
 * total that outlive the attempts. The buffer's length is the resume position: downloadInto turns
 * it into the Range offset, and clearing it makes the next attempt ask for everything.
 */
#include "desktop/update/fetch.h"

#include <charconv>

#include "internal/base/strings.h"
#include "internal/netclient/redirect.h"
#include "internal/netclient/status_text.h"

namespace vusk::desktop::update {
namespace {

using Clock = std::chrono::steady_clock;

// Zero doubles as "unknown" for the callers: empty text, "*", a negative number and one too large
// for int64_t all give 0.
int64_t ParseDecimal(std::string_view s) {
  s = TrimSpace(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit and still reports success, so
  // "12x" is refused only by the comparison with the end.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return 0;
  return v;
}

// A passed read deadline is reworded with the idle time, 60000 ms as "60 s" and 1500 ms as "1500
// ms"; other errors are wrapped and keep their cause.
Error ReadFailure(const std::string& url, const Error& e, Millis idle) {
  if (e.Has(netclient::kReadDeadlineCode)) {
    const std::string wait = idle.count() % 1000 == 0 ? std::to_string(idle.count() / 1000) + " s"
                                                      : std::to_string(idle.count()) + " ms";
    return Error::New("GET " + url + ": no data for " + wait);
  }
  return Error::Wrap("GET " + url, e);
}

}  // namespace

// Failures are not sorted by kind: a 404 is tried again just like a cut connection.
Status retryTransient(const Context& ctx, const WaitFn& wait, const std::function<Status(int attempt)>& attempt) {
  for (int n = 1;; ++n) {
    Status s = attempt(n);
    // Testing the context before the wait returns the attempt's own error when the context ended
    // during it, and no wait follows the last attempt.
    if (s.ok() || ctx.Done() || n == kMaxAttempts) return s;
    const Millis pause = Millis(500) * n;
    // True means the context ended during the wait, so the result is the context's error and not
    // that of the failed attempt.
    const bool ended = wait ? wait(ctx, pause) : ctx.WaitFor(pause);
    if (ended) return ctx.Err().value_or(Error::New("context canceled", std::string(kCanceledCode)));
  }
}

int64_t totalFromContentRange(std::string_view value) {
  size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return 0;
  return ParseDecimal(value.substr(slash + 1));
}

Result<std::string> Fetcher::fetchBytesOnce(const Context& ctx, const std::string& url, size_t limit) const {
  netclient::HttpRequest req{.Method = "GET", .URL = url};
  auto resp = VUSK_TRY(netclient::DoFollowingRedirects(ctx, *client, req));
  // No range was asked for, so even a 206 is an error here.
  if (resp->Status() != 200) {
    resp->Close();
    return Error::New("GET " + url + ": " + netclient::StatusLine(resp->Status()));
  }
  std::string body;
  for (;;) {
    auto more = resp->Read(body, Clock::now() + idle);
    if (!more.ok()) {
      resp->Close();
      return ReadFailure(url, more.error(), idle);
    }
    // Checked after each read and before the end test, so the final piece counts too. A body of
    // exactly limit bytes passes.
    if (body.size() > limit) {
      resp->Close();
      return Error::New("GET " + url + ": larger than " + std::to_string(limit) + " bytes");
    }
    if (!*more) {
      resp->Close();
      return body;
    }
  }
}

Result<std::string> Fetcher::fetchBytes(const Context& ctx, const std::string& url, size_t limit) const {
  std::string body;
  VUSK_TRY(retryTransient(ctx, wait, [&](int) -> Status {
    // VUSK_TRY returns from the lambda, not from fetchBytes, which is how a failure reaches the
    // retry loop.
    body = VUSK_TRY(fetchBytesOnce(ctx, url, limit));
    return Ok();
  }));
  return body;
}

Status Fetcher::downloadInto(const Context& ctx, netclient::HttpClient& via, const std::string& url, int64_t limit,
                             std::string& buffer, int64_t& total, const ProgressFn& onProgress) const {
  netclient::HttpRequest req{.Method = "GET", .URL = url};
  // Offsets count from 0, so with 300000 bytes held the first missing one is 300000.
  if (!buffer.empty()) req.Headers.emplace_back("Range", "bytes=" + std::to_string(buffer.size()) + "-");
  auto resp = VUSK_TRY(netclient::DoFollowingRedirects(ctx, via, req));
  int64_t announced = 0;
  if (resp->Status() == 200) {
    // The whole artifact again: what was held is dropped.
    buffer.clear();
    announced = ParseDecimal(resp->Header("Content-Length"));
  } else if (resp->Status() == 206) {
    // The Content-Length of a partial answer covers just the part sent; the full size stands after
    // the slash.
    announced = totalFromContentRange(resp->Header("Content-Range"));
  } else {
    resp->Close();
    return Error::New("GET " + url + ": " + netclient::StatusLine(resp->Status()));
  }
  // An unknown size keeps the earlier total, which starts as the manifest's. The total feeds only
  // the progress reports; limit is what bounds the download.
  if (announced > 0) total = announced;
  int64_t last_emit = static_cast<int64_t>(buffer.size());
  for (;;) {
    auto more = resp->Read(buffer, Clock::now() + idle);
    if (!more.ok()) {
      // What arrived stays: the next attempt asks for the rest.
      resp->Close();
      return ReadFailure(url, more.error(), idle);
    }
    const int64_t received = static_cast<int64_t>(buffer.size());
    if (received > limit) {
      resp->Close();
      // Without this the next attempt would ask for a range beyond the permitted size instead of
      // starting over.
      buffer.clear();
      return Error::New("GET " + url + ": more than the " + std::to_string(limit) + " bytes the manifest lists");
    }
    // The end of the body is reported however few bytes came since the last report.
    if (onProgress && (received - last_emit >= kProgressStep || !*more)) {
      last_emit = received;
      onProgress(received, total);
    }
    if (!*more) {
      resp->Close();
      return Ok();
    }
  }
}

Result<std::string> Fetcher::download(const Context& ctx, const std::string& url, int64_t size,
                                      const ProgressFn& onProgress) const {
  // The size becomes the read limit, so it is checked before any request is made.
  if (size <= 0 || size > kMaxArtifactBytes)
    return Error::New("update: artifact size " + std::to_string(size) + " is out of range");
  // Declared outside the lambda so that bytes from one attempt, even over the other client, are
  // there for the next to resume from.
  std::string buffer;
  int64_t total = size;
  VUSK_TRY(retryTransient(ctx, wait, [&](int attempt) {
    netclient::HttpClient& via = attempt > 1 && ipv4 != nullptr ? *ipv4 : *client;
    return downloadInto(ctx, via, url, size, buffer, total, onProgress);
  }));
  return buffer;
}

}  // namespace vusk::desktop::update
