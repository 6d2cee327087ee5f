/*
 * Turns an environment variable into a script element and works it into the index page as it
 * passes from the inner handler to the web view. The script is made apart from the serving, so one
 * string can be reused for many requests.
 */
#include "desktop/shell/auth_inject.h"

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
  // A document that already names the variable comes back unchanged, so a second pass adds
  // nothing.
  if (doc.find("window.__VUSK_AUTH_URL__") != std::string::npos) return doc;
  // The match is exact, and 6 is the length of "<head>". A tag with capitals or attributes falls
  // through to the "</head>" search, and a page with neither gets the script at its front.
  if (size_t head = doc.find("<head>"); head != std::string::npos) {
    return doc.insert(head + 6, script);
  }
  if (size_t close = doc.find("</head>"); close != std::string::npos) {
    return doc.insert(close, script);
  }
  return std::string(script) + doc;
}

AssetResponse serveAuthInjectedIndex(const AssetRequest& request, const AssetHandler& inner,
                                     std::string_view script) {
  AssetRequest get = request;
  // HEAD is run as GET too, because the length it reports is that of the rewritten body, which is
  // dropped at the end.
  get.method = "GET";
  AssetResponse page = inner(get);
  if (page.status == 0) page.status = 200;
  const std::string type = ToLowerASCII(page.Header("Content-Type").value_or(""));
  if (page.status == 200 && type.find("text/html") != std::string::npos && !page.file) {
    page.body = injectIntoHead(page.body, script);
  }
  // The inner length was counted before the script went in, so it is removed in whatever case it
  // is spelled.
  std::erase_if(page.headers, [](const auto& h) { return ToLowerASCII(h.first) == "content-length"; });
  if (!page.file) page.headers.emplace_back("Content-Length", std::to_string(page.body.size()));
  if (request.method == "HEAD") {
    page.body.clear();
    page.file.reset();
  }
  return page;
}

}  // namespace vusk::desktop
