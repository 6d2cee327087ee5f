/*
 * Turns a URL argument into one bounded HTTP GET and returns the page as readable text under a
 * status line. Execute validates the arguments, hands the request with its guard, proxy settings
 * and limits to GuardedGet, then reduces HTML to text and formats the result. Bad arguments and
 * failed fetches come back as errors, while an HTTP error status such as 404 is a normal result
 * that carries its body. Between calls the tool object keeps just the proxy settings and guard it
 * was built with.
 */
#include "internal/tool/builtin/web_fetch.h"

#include <chrono>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/guarded_get.h"

namespace vusk::builtin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWebFetchTimeout = std::chrono::seconds(15);
// 1 << 20 is 1,048,576 bytes. A longer body is cut to this length and still counts as a success.
constexpr size_t kWebFetchMaxRead = 1 << 20;
constexpr int kMaxRedirects = 10;
constexpr std::string_view kUserAgent = "vusk-web-fetch/1.0";
constexpr std::string_view kAccept = "text/html,text/plain,text/markdown,application/json,*/*;q=0.5";

constexpr std::string_view kDescription =
    "Fetch a URL over HTTPS/HTTP and return its text content. HTML pages are reduced to readable "
    "text (scripts, styles, tags stripped, whitespace collapsed); JSON / plain text / markdown "
    "bodies come back verbatim. Use to read documentation pages, API responses, or source files "
    "hosted somewhere the local filesystem can't reach.";

constexpr std::string_view kSchema =
    R"json({"type":"object","properties":{"url":{"type":"string","description":"Absolute URL beginning with http:// or https://"}},"required":["url"]})json";

class WebFetch final : public tool::Tool {
 public:
  WebFetch(netclient::ProxySpec spec, FetchGuard guard)
      : spec_(std::move(spec)), guard_(std::move(guard)) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "web_fetch"; }
  bool ReadOnly() const override { return true; }
  bool TalksOutside() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& call, std::string_view args) const override {
    auto parsed = ParseArgs(args);
    if (!parsed.ok()) return InvalidArgs(parsed.error());
    std::string url;
    if (auto s = ReadString(*parsed, "url", url); !s.ok()) return InvalidArgs(s.error());
    if (url.empty()) return Error::New("url is required");
    if (!IsHTTPAddress(url)) return Error::New("url must be an absolute http(s) address");

    auto [ctx, cancel] = Context::WithTimeout(call.ctx, kWebFetchTimeout);
    struct Cancel {
      std::function<void()> fn;
      ~Cancel() { fn(); }
    } cancel_at_end{cancel};
    // Taken once for the whole call, so redirects share the 15 seconds instead of starting a new
    // limit at each hop.
    const Clock::time_point deadline = Clock::now() + kWebFetchTimeout;
    const GuardedGetOptions options{.user_agent = std::string(kUserAgent),
                                    .accept = std::string(kAccept),
                                    .max_body = kWebFetchMaxRead,
                                    .max_redirects = kMaxRedirects,
                                    .gzip = true,
                                    .connect_timeout = kWebFetchTimeout};
    auto got = GuardedGet(ctx, deadline, guard_, spec_, url, options);
    if (!got.ok()) {
      // GuardedGet's errors are told apart by their text: one that starts with "read body: "
      // passes unchanged, others get the URL in front. Rewording that prefix there would change
      // the message here.
      if (got.error().Text().rfind("read body: ", 0) == 0) return std::move(got).error();
      return Error::Wrap("fetch " + url, got.error());
    }
    const GuardedHop hop = std::move(got).value();

    const std::string content_type = ToLowerASCII(hop.content_type);
    std::string text = hop.body;
    // The body is sniffed as well, because a server may label a page text/plain. Decoding comes
    // before the reduction, which would remove the <meta> tag that can name the charset.
    if (content_type.find("text/html") != std::string::npos || looksLikeHTML(hop.body)) {
      text = htmlToText(decodeHTMLBody(hop.body, hop.content_type));
    }
    std::string_view trimmed = TrimSpace(text);
    if (trimmed.empty()) return fmt::format("(empty body — status {})", hop.status_text);
    // The byte count is that of the body before reduction and trimming: two spaces, 11 characters
    // of JSON and a newline are reported as 14 bytes although 11 are printed.
    return fmt::format("status {} · {} · {} bytes\n\n{}", hop.status_text,
                       contentTypeShort(content_type), hop.body.size(), trimmed);
  }

 private:
  netclient::ProxySpec spec_;
  FetchGuard guard_;
};

}  // namespace

tool::ToolPtr MakeWebFetch(netclient::ProxySpec spec) {
  return std::make_shared<WebFetch>(std::move(spec), FetchGuard{});
}

tool::ToolPtr MakeWebFetchWithGuard(netclient::ProxySpec spec, FetchGuard guard) {
  return std::make_shared<WebFetch>(std::move(spec), std::move(guard));
}

tool::ToolPtr NewWebFetch() { return MakeWebFetch({}); }

tool::ToolPtr BindWebFetch(const Workspace& ws, const std::vector<std::string>&) {
  return MakeWebFetch(ws.ProxySpec);
}

}  // namespace vusk::builtin
