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

#include <string>
#include <string_view>

#include "desktop/shell/asset_http.h"

namespace vusk::desktop {

// "<script>window.__VUSK_AUTH_URL__=" + the JSON string + ";</script>", or empty.
std::string authInjectScript();
bool isIndexRequest(const AssetRequest& request);
std::string injectIntoHead(std::string_view document, std::string_view script);
// The inner handler's answer to a GET with the script in an HTML page of status 200 (a page
// sent from a file is left alone), Content-Length recomputed, no body for HEAD.
AssetResponse serveAuthInjectedIndex(const AssetRequest& request, const AssetHandler& inner,
                                     std::string_view script);

}  // namespace vusk::desktop
