// The web_fetch tool: one GET of a public http(s) resource, HTML reduced to text, behind a
// one-line status header. The GET itself is guarded_get.h: redirects followed hop by hop, every
// hop's host resolved and checked by the address guard (ssrf_guard.h) before any connection,
// also through the configured proxy.
#pragma once

#include <string>
#include <string_view>

#include "internal/netclient/proxy_settings.h"
#include "internal/tool/builtin/ssrf_guard.h"
#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// A tool bound to the proxy settings, with the system resolver and no exemptions.
tool::ToolPtr MakeWebFetch(netclient::ProxySpec spec);
// As MakeWebFetch with an injected resolver and exemption hook; for tests only.
tool::ToolPtr MakeWebFetchWithGuard(netclient::ProxySpec spec, FetchGuard guard);
// The catalogue instance: proxy settings left at their defaults.
tool::ToolPtr NewWebFetch();
tool::ToolPtr BindWebFetch(const Workspace& ws, const std::vector<std::string>& roots);

// True when the first 512 bytes, lower-cased, contain "<!doctype html" or "<html".
bool looksLikeHTML(std::string_view body);
// The page as UTF-8: decoded from GB18030 when the Content-Type header, or else a <meta> tag,
// declares GBK, GB2312 or GB18030; otherwise the bytes as they came.
std::string decodeHTMLBody(std::string_view body, std::string_view content_type);
// Scripts, styles, comments and tags removed, a few entities decoded, blank runs collapsed.
std::string htmlToText(std::string_view html);
// The media type of a Content-Type value: the text before the first ";", trimmed.
std::string contentTypeShort(std::string_view content_type);

}  // namespace vusk::builtin
