// Getting bytes from the feed: plain fetches and the artifact download, each tried up to three
// times (waits of 0.5 s and 1 s between), the download resuming from what it already holds with
// a `Range` request. Every body is read with a size cap and an idle time-out, and redirects are
// followed (never from https to http).
//
//   update::Fetcher f{.client = client.get(), .ipv4 = ipv4.get(), .wait = settings.wait};
//   std::string artifact = VUSK_TRY(f.download(ctx, asset.url, asset.size, on_progress));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/update/settings.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/http_client.h"

namespace vusk::desktop::update {

inline constexpr int kMaxAttempts = 3;
inline constexpr int64_t kProgressStep = 262144;
// The largest artifact a manifest may name; the download is held in memory.
inline constexpr int64_t kMaxArtifactBytes = int64_t{1} << 30;

using ProgressFn = std::function<void(int64_t received, int64_t total)>;

// Runs `attempt` (numbered from 1) until it succeeds, the context ends or the third failed; the
// waits go through `wait` (empty: the context's own).
Status retryTransient(const Context& ctx, const WaitFn& wait, const std::function<Status(int attempt)>& attempt);

// The number after the last "/" of a Content-Range value; 0 when missing or unreadable.
int64_t totalFromContentRange(std::string_view value);

struct Fetcher {
  netclient::HttpClient* client = nullptr;
  // Attempts 2 and 3 of a download use this client when set.
  netclient::HttpClient* ipv4 = nullptr;
  WaitFn wait;
  Millis idle{std::chrono::seconds(60)};

  // The body of a 200 answer, at most `limit` bytes.
  Result<std::string> fetchBytesOnce(const Context& ctx, const std::string& url, size_t limit) const;
  Result<std::string> fetchBytes(const Context& ctx, const std::string& url, size_t limit) const;
  // The artifact of `size` bytes (the manifest's); never more than that is kept.
  Result<std::string> download(const Context& ctx, const std::string& url, int64_t size,
                               const ProgressFn& onProgress) const;
  // One attempt: appends to `buffer`, resuming when it already holds bytes.
  Status downloadInto(const Context& ctx, netclient::HttpClient& via, const std::string& url, int64_t limit,
                      std::string& buffer, int64_t& total, const ProgressFn& onProgress) const;
};

}  // namespace vusk::desktop::update
