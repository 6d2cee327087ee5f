// The statute tools: `search_statute` (free-text search for provisions) and `get_article` (one
// article of a named law) ask the user's online legal database so the model can check a citation
// before marking it verified. The database's base address, key and request style
// (LEGAL_API_BASE, LEGAL_API_KEY, LEGAL_API_STYLE) are looked up at every call: in the
// credentials file (~/.vusk/.env, as the configuration read it), else in the environment.
//
// Invariants: neither tool ever returns an error value (every outcome is an output text); the
// answer is passed through unread but bounded to 1 MiB; the key goes only into the Authorization
// header of the configured address and is never logged or shown in an output.
#pragma once

#include <map>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/proxy_settings.h"
#include "internal/tool/builtin/ssrf_guard.h"
#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// The settings as found in the credentials file or the environment, trimmed.
struct LegalAPIConfig {
  std::string Base;
  std::string Key;
  std::string Style;  // "json" selects a JSON POST; anything else a GET with query parameters
};

LegalAPIConfig legalAPIConfig();
// The fixed notice of an unconfigured database for the (trimmed) label.
std::string legalUnconfiguredNotice(std::string_view label);

// Sends one request with `params` and returns the trimmed answer of a 2xx status, or the error
// (request building, transport, "后端 HTTP %d: %s" for other statuses). `proxy` chooses the
// route; the default follows the standard proxy environment variables. A redirect to another
// host is followed only to an address web fetch's guard allows (`guard`: tests only).
Result<std::string> callLegalAPI(const Context& ctx, const LegalAPIConfig& cfg,
                                 const std::map<std::string, std::string>& params,
                                 const netclient::ProxySpec& proxy, const FetchGuard& guard = {});

// Catalogue instances; `proxy` defaults to the environment's proxy settings.
tool::ToolPtr NewSearchStatute();
tool::ToolPtr NewGetArticle();
tool::ToolPtr NewSearchStatuteWithProxy(netclient::ProxySpec proxy);
tool::ToolPtr NewGetArticleWithProxy(netclient::ProxySpec proxy);
// The workspace's instances reach the database through the user's proxy settings.
tool::ToolPtr BindSearchStatute(const Workspace& ws, const std::vector<std::string>& roots);
tool::ToolPtr BindGetArticle(const Workspace& ws, const std::vector<std::string>& roots);

}  // namespace vusk::builtin
