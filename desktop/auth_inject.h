// The identity-service address in the served page: when VUSK_AUTH_URL overrides the address,
// the index page gets a small script that tells the web interface the same address the token
// check uses. Without the override the page is served byte for byte as embedded.
//
// The value is written as a JSON string with `<`, `>` and `&` escaped, so no value can close
// the script element.
//
//   const std::string script = desktop::authInjectScript();   // once, before the window
//   if (!script.empty() && desktop::isIndexRequest(req)) return desktop::serveAuthInjectedIndex(req, inner, script);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vusk::desktop {

struct AssetRequest {
  std::string method;
  std::string path;  // without the query
};

// What the asset handler answers; a status of 0 means none was written (200).
struct AssetResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // multi-valued headers repeat
  std::string body;
};

using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;

// "<script>window.__VUSK_AUTH_URL__=" + the JSON string + ";</script>", or empty.
std::string authInjectScript();
bool isIndexRequest(const AssetRequest& request);
std::string injectIntoHead(std::string_view document, std::string_view script);
// The inner handler's answer with the script in an HTML page of status 200, Content-Length
// recomputed, no body for HEAD.
AssetResponse serveAuthInjectedIndex(const AssetRequest& request, const AssetHandler& inner,
                                     std::string_view script);

}  // namespace vusk::desktop
