#include "internal/provider/openai/client.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/netclient/url.h"
#include "internal/provider/line_reader.h"
#include "internal/provider/openai/internal.h"

namespace vusk::openai {
namespace {

using detail::Settings;
using provider::ChunkSink;

bool MatchesVendorHost(std::string_view base_url, std::string_view apex,
                       std::initializer_list<std::string_view> hosts) {
  auto parsed = netclient::ParseURL(base_url);
  if (!parsed.ok()) return false;
  std::string host = ToLowerASCII(parsed->host);
  for (auto h : hosts) {
    if (host == h) return true;
  }
  std::string suffix = "." + std::string(apex);
  return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string NormalizeReasoningProtocol(std::string_view v) {
  std::string p = ToLowerASCII(provider::TrimSpace(v));
  return (p == "none" || p == "openai" || p == "deepseek") ? p : "";
}

// Streams hold a reference to their client, so a stream may outlive the caller's handle.
class Client final : public provider::Provider, public std::enable_shared_from_this<Client> {
 public:
  Client(Settings settings, std::shared_ptr<netclient::HttpClient> http, provider::CredentialLookup lookup,
         provider::RetryHooks hooks)
      : s_(std::move(settings)), http_(std::move(http)), lookup_(std::move(lookup)), hooks_(std::move(hooks)) {}

  std::string Name() const override { return s_.name; }

  Result<provider::ChunkStream> Stream(const Context& parent, const provider::Request& req) override {
    auto body = detail::BuildRequestSource(s_, req);
    if (!body.ok()) {
      return Error::WithCause(fmt::format("{}: marshal request: {}", s_.name, body.error().Text()), body.error());
    }
    std::shared_ptr<const netclient::BodySource> payload = std::move(*body);
    provider::RequestFactory factory = [this, payload, turn = req.TurnID](const Context&) {
      return MakeRequest(payload, turn);
    };
    auto [ctx, cancel] = Context::WithCancel(parent);
    auto response = provider::SendWithRetry(ctx, *http_, Options(), factory, req.OnRetry, hooks_);
    if (!response.ok()) {
      cancel();
      return std::move(response).error();
    }
    authed_.store(true);
    auto reading = std::make_shared<Reading>(Reading{
        .ctx = ctx,
        .factory = std::move(factory),
        .require = req.RequireExplicitStreamCompletion,
        .notify = req.OnRetry,
        .reader = detail::NewResponseReader(s_, ctx, std::move(*response), req.RequireExplicitStreamCompletion)});
    return provider::ChunkStream::Pull(cancel, [self = shared_from_this(), reading](ChunkSink& sink) {
      return self->Step(*reading, sink);
    });
  }

 private:
  provider::SendOptions Options() const {
    return provider::SendOptions{s_.name, s_.key_env, s_.key_source, !s_.api_key.empty(), authed_.load()};
  }

  Result<netclient::HttpRequest> MakeRequest(std::shared_ptr<const netclient::BodySource> payload,
                                             const std::string& turn) const {
    netclient::HttpRequest r;
    r.Method = "POST";
    r.URL = s_.base_url + "/chat/completions";
    r.Source = std::move(payload);
    r.Headers.emplace_back("Content-Type", "application/json");
    std::string key = s_.api_key;
    if (!s_.key_env.empty() && lookup_) {
      auto [value, found] = lookup_(s_.key_env, s_.base_url);
      if (found && !value.empty()) key = value;
    }
    if (!key.empty()) r.Headers.emplace_back("Authorization", "Bearer " + key);
    if (!turn.empty()) r.Headers.emplace_back("X-VUSK-Turn-Id", turn);
    r.Headers.emplace_back("Accept", "text/event-stream");
    return r;
  }

  // One response being read, and what resending it takes.
  struct Reading {
    Context ctx;
    provider::RequestFactory factory;
    bool require = false;
    provider::RetryNotify notify;
    std::unique_ptr<detail::ResponseReader> reader;
    int resends = 0;
  };

  // One step of the stream. A connection dropped before anything was delivered is resent (at
  // most kMaxStreamReconnects times); after a delivery it is an interrupted stream.
  Result<bool> Step(Reading& r, ChunkSink& sink) {
    Result<bool> more = r.reader->Step(sink);
    if (more.ok()) return more;
    const Error& err = more.error();
    if (!provider::IsConnReset(err)) return err;
    if (r.reader->Emitted()) return provider::MakeStreamInterrupted(err);
    if (r.resends >= kMaxStreamReconnects) return err;
    r.reader.reset();
    auto again = provider::SendWithRetry(r.ctx, *http_, Options(), r.factory, r.notify, hooks_);
    if (!again.ok()) return std::move(again).error();
    r.resends++;
    r.reader = detail::NewResponseReader(s_, r.ctx, std::move(*again), r.require);
    return true;
  }

  const Settings s_;
  const std::shared_ptr<netclient::HttpClient> http_;
  const provider::CredentialLookup lookup_;
  const provider::RetryHooks hooks_;
  std::atomic<bool> authed_{false};
};

}  // namespace

bool IsDeepSeek(std::string_view base_url) {
  return MatchesVendorHost(base_url, kDeepSeekDomain, {kDeepSeekAPIHost});
}

bool IsMiniMax(std::string_view base_url) {
  return MatchesVendorHost(base_url, kMiniMaxDomain, {kMiniMaxAPIHost});
}

Result<std::shared_ptr<provider::Provider>> NewWithOptions(const provider::Config& config, ClientOptions options) {
  if (config.BaseURL.empty()) {
    return Error::New(fmt::format("openai: base_url is required for provider {}", Quote(config.Name)));
  }
  if (config.Model.empty()) {
    return Error::New(fmt::format("openai: model is required for provider {}", Quote(config.Name)));
  }
  Settings s;
  s.key_env = provider::ExtraText(config, "api_key_env");
  s.key_source = provider::ExtraText(config, "api_key_source");
  std::string effort = ToLowerASCII(provider::TrimSpace(provider::ExtraText(config, "effort")));
  if (effort == "auto") effort.clear();
  std::string protocol = NormalizeReasoningProtocol(provider::ExtraText(config, "reasoning_protocol"));
  s.vision = provider::ExtraFlag(config, "vision");
  std::string detail = ToLowerASCII(provider::TrimSpace(provider::ExtraText(config, "vision_detail")));
  if (detail == "low" || detail == "high") s.vision_detail = detail;
  s.deepseek = protocol == "deepseek" || (protocol.empty() && IsDeepSeek(config.BaseURL));
  s.minimax = protocol.empty() && IsMiniMax(config.BaseURL);
  s.name = config.Name.empty() ? "openai" : config.Name;
  if (protocol == "none") {
    effort.clear();
  } else if (s.deepseek) {
    if (effort.empty() || effort == "off") effort = "high";
    if (effort != "high" && effort != "max") {
      return Error::New(fmt::format("openai: provider {} uses DeepSeek thinking; effort must be high or max",
                                    Quote(s.name)));
    }
  } else if (s.minimax) {
    if (!effort.empty() && effort != "adaptive" && effort != "disabled") {
      return Error::New(fmt::format(
          "openai: provider {} uses MiniMax thinking; effort must be adaptive or disabled", Quote(s.name)));
    }
  } else {
    if (effort == "max") effort = "high";
    if (!effort.empty() && effort != "low" && effort != "medium" && effort != "high") {
      return Error::New(fmt::format("openai: provider {}: effort must be low, medium, or high", Quote(s.name)));
    }
  }
  s.effort = effort;
  std::shared_ptr<netclient::HttpClient> http;
  if (const auto* given = provider::ExtraValue<std::shared_ptr<netclient::HttpClient>>(config, "http_transport");
      given != nullptr && *given) {
    http = *given;
  } else {
    netclient::ProxySpec spec;
    if (const auto* p = provider::ExtraValue<netclient::ProxySpec>(config, "proxy_spec")) spec = *p;
    netclient::TransportOptions topts;
    topts.DialTimeout = std::chrono::seconds(30);
    topts.KeepAlive = std::chrono::seconds(30);
    topts.TLSHandshakeTimeout = std::chrono::seconds(15);
    topts.ResponseHeaderTimeout = options.HeaderTimeout;
    auto made = netclient::NewHTTPClient(spec, topts);
    if (!made.ok()) return Error::Wrap("openai: network", made.error());
    http = *made;
  }
  s.api_key = config.APIKey;
  s.model = config.Model;
  s.base_url = config.BaseURL;
  while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
  s.idle_timeout = options.IdleTimeout;
  return std::shared_ptr<provider::Provider>(
      std::make_shared<Client>(std::move(s), std::move(http), config.Credentials, std::move(options.Retry)));
}

Result<std::shared_ptr<provider::Provider>> New(const provider::Config& config) {
  return NewWithOptions(config, ClientOptions{});
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { provider::Register("openai", New); });
}

}  // namespace vusk::openai
