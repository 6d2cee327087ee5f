// Small readings of HTTP requests that the access gate and the server's guards share: cookies,
// loopback hosts, local redirect targets, plain-text refusals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vusk::serve {

// The value of cookie `name` in the request's Cookie headers; none when absent.
std::optional<std::string> CookieValue(const httplib::Request& req, std::string_view name);

// "localhost" (any case), 127.0.0.0/8 or ::1, with an optional port and brackets.
bool IsLoopbackHost(std::string_view host_port);
// The host part and the port part of "host:port", "[v6]:port" or a bare host (port empty).
std::pair<std::string, std::string> SplitHostPort(std::string_view host_port);

// A local path (with query) that is safe to redirect to: anything that could leave this server
// (a scheme, a host, "//", "/\", control characters) gives "/".
std::string SafeRedirectTarget(std::string_view raw);
// Answers `status` with a Location of SafeRedirectTarget(target).
void RedirectToSafeTarget(httplib::Response& res, std::string_view target, int status);

// The path (percent-encoded again) and query of the request, the query without `drop_param`;
// remaining parameters in key order.
std::string PathAndQuery(const httplib::Request& req, std::string_view drop_param = {});

std::string HtmlEscape(std::string_view text);

// A plain-text refusal: the status, "text/plain; charset=utf-8", nosniff, the message and "\n".
void PlainError(httplib::Response& res, int status, std::string_view message);

}  // namespace vusk::serve
