/*
 * Answers requests from a list of files held in memory, matching the path exactly and in its
 * escaped form. The type comes from the file's extension, and a GET copies the bytes into the
 * response.
 */
#include "desktop/shell/frontend_assets.h"

#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

std::string ContentType(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  // The order of the rows does not matter, since no extension here is the ending of another:
  // "a.json" does not end with ".js".
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const std::string lower = ToLowerASCII(path);
  for (const Type& t : kTypes) {
    if (lower.ends_with(t.ext)) return std::string(t.mime);
  }
  return "application/octet-stream";
}

}  // namespace

AssetResponse serveEmbeddedFile(const AssetRequest& req, const std::vector<EmbeddedFile>& files) {
  if (req.method != "GET" && req.method != "HEAD") return AssetResponse{.status = 405};
  const std::string path = req.path.empty() || req.path == "/" ? "/index.html" : req.path;
  for (const EmbeddedFile& f : files) {
    if (f.path != path) continue;
    AssetResponse resp;
    resp.Set("Content-Type", ContentType(path));
    resp.Set("X-Content-Type-Options", "nosniff");
    // Set before the HEAD test, so HEAD reports the length that GET would send.
    resp.Set("Content-Length", std::to_string(f.bytes.size()));
    if (req.method != "HEAD") resp.body = std::string(f.bytes);
    return resp;
  }
  return NotFound();
}

}  // namespace vusk::desktop
