// Requests that go straight to their server (no proxy), over http or https: HTTP/1.1 on a
// socket of our own with OpenSSL for TLS, so that a run which never needs a proxy never loads
// libcurl. Failures carry the texts and codes the curl transport gives for the same failures.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/http_client.h"
#include "internal/netclient/url.h"

namespace vusk::netclient {

// The idle connections (kept for the next request to the same server) and the TLS settings of
// one client.
class DirectConnections;
std::shared_ptr<DirectConnections> NewDirectConnections(const TransportOptions& options);

// Sends `req` to `target` (its URL, read) and returns once the response headers are in. `what`
// names the request in failures (`Post "<url>"`).
Result<std::unique_ptr<HttpResponse>> DoDirect(const Context& ctx, const HttpRequest& req, const ParsedURL& target,
                                               const std::string& what, DirectConnections& connections);

}  // namespace vusk::netclient
