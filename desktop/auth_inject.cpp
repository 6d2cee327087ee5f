/*
 * Builds a script element from VUSK_AUTH_URL and puts it into the index page. The caller makes the
 * script once, uses isIndexRequest to pick the requests, and passes those to
 * serveAuthInjectedIndex, which runs the inner handler first and edits its answer.
 */
#include "desktop/auth_inject.h"

#include <cstdlib>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

std::string authInjectScript() {
  const char* raw = std::getenv("VUSK_AUTH_URL");
  const std::string value = raw == nullptr ? std::string() : std::string(TrimSpace(raw));
  if (value.empty()) return "";
  return "<script>window.__VUSK_AUTH_URL__=" + json::QuoteString(value, /*escape_html=*/true) + ";</script>";
}

bool isIndexRequest(const AssetRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  return request.path.empty() || request.path == "/" || request.path == "/index.html";
}

std::string injectIntoHead(std::string_view document, std::string_view script) {
  std::string doc(document);
  // A page that already mentions the variable is returned unchanged, so injecting twice adds one
  // script.
  if (doc.find("window.__VUSK_AUTH_URL__") != std::string::npos) return doc;
  if (size_t head = doc.find("<head>"); head != std::string::npos) {
    // 6 is the length of "<head>", so the script stands ahead of everything else in the head. A
    // tag with attributes, as in <head lang="en">, does not match and leads to the </head> case
    // below.
    return doc.insert(head + 6, script);
  }
  if (size_t close = doc.find("</head>"); close != std::string::npos) {
    return doc.insert(close, script);
  }
  return std::string(script) + doc;
}

AssetResponse serveAuthInjectedIndex(const AssetRequest& request, const AssetHandler& inner,
                                     std::string_view script) {
  const AssetResponse recorded = inner(request);
  std::string content_type;
  for (const auto& [name, value] : recorded.headers) {
    if (ToLowerASCII(name) == "content-type") {
      content_type = ToLowerASCII(value);
      break;
    }
  }
  AssetResponse out;
  out.status = recorded.status == 0 ? 200 : recorded.status;
  out.body = recorded.body;
  if (out.status == 200 && content_type.find("text/html") != std::string::npos) {
    out.body = injectIntoHead(recorded.body, script);
  }
  for (const auto& header : recorded.headers) {
    // The old length no longer fits a page that has grown; the new one is added below.
    if (ToLowerASCII(header.first) != "content-length") out.headers.push_back(header);
  }
  out.headers.emplace_back("Content-Length", std::to_string(out.body.size()));
  // Cleared only after the length was taken from it.
  if (request.method == "HEAD") out.body.clear();
  return out;
}

}  // namespace vusk::desktop
