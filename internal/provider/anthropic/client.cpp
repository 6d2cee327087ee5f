/*
 * Builds a provider from a configuration and turns each Stream call into one POST whose response
 * is read on demand. NewWithOptions checks the configuration and reduces it to Settings; Stream
 * encodes the body, sends it through provider::SendWithRetry and wraps a ResponseReader in a pull
 * stream. The settings never change after construction, so authed_ is the one piece of changing
 * state that calls on the same client share.
 */
#include "internal/provider/anthropic/client.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "internal/base/format.h"
#include "internal/provider/anthropic/internal.h"

namespace vusk::anthropic {
namespace {

using detail::Settings;

// Streams hold a reference to their client, so a stream may outlive the caller's handle.
class Client final : public provider::Provider, public std::enable_shared_from_this<Client> {
 public:
  Client(Settings settings, std::shared_ptr<netclient::HttpClient> http, provider::RetryHooks hooks)
      : s_(std::move(settings)), http_(std::move(http)), hooks_(std::move(hooks)) {}

  std::string Name() const override { return s_.name; }

  // Returns once the request has succeeded or failed; the body is read later, by Step. An encoding
  // error returns before anything is sent.
  Result<provider::ChunkStream> Stream(const Context& parent, const provider::Request& req) override {
    auto body = detail::BuildRequestBody(s_, req);
    if (!body.ok()) {
      return Error::WithCause(fmt::format("{}: marshal request: {}", s_.name, body.error().Text()), body.error());
    }
    // Shared, so that the factory can build more than one request from the same encoded bytes.
    auto payload = std::make_shared<const std::string>(std::move(*body));
    provider::RequestFactory factory = [this, payload](const Context&) -> Result<netclient::HttpRequest> {
      netclient::HttpRequest r;
      r.Method = "POST";
      r.URL = s_.base_url + "/v1/messages";
      r.Source = netclient::BodyOf(payload);
      // The key header goes also when empty (sent as an empty value).
      r.Headers = {{"Content-Type", "application/json"},
                   {"Accept", "text/event-stream"},
                   {"x-api-key", s_.api_key},
                   {"anthropic-version", "2023-06-01"}};
      return r;
    };
    provider::SendOptions options{s_.name, s_.key_env, s_.key_source, !s_.api_key.empty(), authed_.load()};
    auto [ctx, cancel] = Context::WithCancel(parent);
    auto response = provider::SendWithRetry(ctx, *http_, options, factory, req.OnRetry, hooks_);
    if (!response.ok()) {
      // No ChunkStream will exist to take over the cancel function, so the derived context is
      // ended here.
      cancel();
      return std::move(response).error();
    }
    authed_.store(true);
    std::shared_ptr<detail::ResponseReader> reader =
        detail::NewResponseReader(s_, ctx, std::move(*response), req.RequireExplicitStreamCompletion);
    // `self` keeps alive the settings the reader refers to.
    return provider::ChunkStream::Pull(cancel, [self = shared_from_this(), reader](provider::ChunkSink& sink) {
      return reader->Step(sink);
    });
  }

 private:
  const Settings s_;
  const std::shared_ptr<netclient::HttpClient> http_;
  const provider::RetryHooks hooks_;
  // Turns true at the first successful response and never back; atomic because Stream calls may
  // overlap.
  std::atomic<bool> authed_{false};
};

}  // namespace

Result<std::shared_ptr<provider::Provider>> NewWithOptions(const provider::Config& config, ClientOptions options) {
  if (config.Model.empty()) {
    return Error::New(fmt::format("anthropic: model is required for provider {}", Quote(config.Name)));
  }
  Settings s;
  s.key_env = provider::ExtraText(config, "api_key_env");
  s.key_source = provider::ExtraText(config, "api_key_source");
  s.thinking = provider::ExtraText(config, "thinking");
  s.effort = provider::ExtraText(config, "effort");
  s.vision = provider::ExtraFlag(config, "vision");
  std::shared_ptr<netclient::HttpClient> http;
  // A given transport wins, and then neither "proxy_spec" nor HeaderTimeout is looked at. A null
  // pointer counts as not given.
  if (const auto* given = provider::ExtraValue<std::shared_ptr<netclient::HttpClient>>(config, "http_transport");
      given != nullptr && *given) {
    http = *given;
  } else {
    netclient::ProxySpec spec;
    if (const auto* p = provider::ExtraValue<netclient::ProxySpec>(config, "proxy_spec")) spec = *p;
    netclient::TransportOptions topts;
    topts.ResponseHeaderTimeout = options.HeaderTimeout;
    auto made = netclient::NewHTTPClient(spec, topts);
    if (!made.ok()) return Error::Wrap("anthropic: network", made.error());
    http = *made;
  }
  // Stream appends "/v1/messages", so a base ending in "/v1/" first loses its slash, then its
  // "/v1". The slashes must go first, or the suffix test would miss.
  std::string base = config.BaseURL.empty() ? std::string(kDefaultBaseURL) : config.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) base.resize(base.size() - 3);
  // A base of only slashes, or just "/v1", is empty by now and takes the default too.
  if (base.empty()) base = std::string(kDefaultBaseURL);
  s.base_url = std::move(base);
  s.name = config.Name.empty() ? "anthropic" : config.Name;
  s.api_key = config.APIKey;
  s.model = config.Model;
  s.idle_timeout = options.IdleTimeout;
  return std::shared_ptr<provider::Provider>(
      std::make_shared<Client>(std::move(s), std::move(http), std::move(options.Retry)));
}

Result<std::shared_ptr<provider::Provider>> New(const provider::Config& config) {
  return NewWithOptions(config, ClientOptions{});
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { provider::Register("anthropic", New); });
}

}  // namespace vusk::anthropic
