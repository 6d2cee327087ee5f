// Previews of workspace images and PDF files without handing the page a path: App.ReadFile
// issues a short-lived random token for one file, and the page loads
// "/__vusk_workspace_media/<token>/<name>". The middleware in front of the embedded page answers
// those URLs from the token store and passes every other request on.
//
// Invariants: at most 256 tokens live, each for 600 s; the file is opened anew for every request
// and its size and modification time come from the opened file, so a rewritten file is never
// served stitched together from two versions; every answer says nosniff; an SVG is never shown
// inline in the page's origin (it is an attachment under a sandboxing policy).
//
//   MediaTokenStore store;
//   std::string token = store.create(abs, "图.png", "image/png", "image", size, mtime);
//   AssetHandler serve = workspaceMediaMiddleware([&] { return &store; }, "")(next);
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/shell/asset_http.h"

namespace vusk::desktop {

inline constexpr std::string_view kWorkspaceMediaPrefix = "/__vusk_workspace_media/";
inline constexpr size_t kMaxMediaTokens = 256;
inline constexpr std::chrono::seconds kMediaTokenTTL{600};
// The most one answer to a range that stops before the file's end holds.
inline constexpr off_t kMaxMediaRangeBytes = off_t{16} << 20;
// Sent with every SVG, which is also served as an attachment: no script, no outside loads.
inline constexpr std::string_view kSVGPolicy = "sandbox; default-src 'none'";

// The MIME type of a lower-cased extension with its dot (".png"), empty when not in the table.
std::string mediaMIMEType(std::string_view extension);
// ("image", type) or ("pdf", "application/pdf") for a path, else two empty strings.
std::pair<std::string, std::string> previewMediaKind(std::string_view path);

struct mediaTokenEntry {
  std::string absPath;
  // Non-empty: absPath is opened beneath this folder through no link at all.
  std::string root;
  std::string filename;
  std::string mime;
  std::string kind;
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime;
  std::chrono::system_clock::time_point createdAt;
  std::chrono::system_clock::time_point expiresAt;
};

class MediaTokenStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit MediaTokenStore(Clock now = [] { return std::chrono::system_clock::now(); });

  std::string create(std::string abs_path, std::string filename, std::string mime, std::string kind, int64_t size,
                     std::chrono::system_clock::time_point mod_time, std::string root = {});
  // Nothing for an unknown, expired or evicted token.
  std::optional<mediaTokenEntry> get(const std::string& token);

 private:
  void cleanupLocked();

  Clock now_;
  std::mutex mu_;  // guards by_tok_ and order_
  std::map<std::string, mediaTokenEntry> by_tok_;
  std::deque<std::string> order_;  // creation order; may hold tokens already removed
};

// "/__vusk_workspace_media/" + token + "/" + the name escaped as one path segment.
std::string mediaURL(std::string_view token, std::string_view filename);

// The Content-Disposition value: the type with a filename parameter, quoted when needed, a
// non-ASCII name in the RFC 2231 extended form.
std::string contentDisposition(std::string_view type, std::string_view filename);

// Serves the media URLs from the store that `store` returns (made on first use), the index page
// with the identity-service script when `auth_script` is not empty (auth_inject.h), and passes
// every other request to `next`.
std::function<AssetHandler(AssetHandler next)> workspaceMediaMiddleware(std::function<MediaTokenStore*()> store,
                                                                        std::string auth_script);

}  // namespace vusk::desktop
