// The provider contract: the interface every model client implements, the settings a client is
// built from, and the registry of client kinds ("openai", "anthropic") that the assembly creates
// clients through. The credential lookup travels inside each client's settings, so two
// workspaces in one process never see each other's keys.
//
//   openai::Register(); anthropic::Register();           // once, at start-up
//   auto p = VUSK_TRY(provider::New("openai", config));
//   auto stream = VUSK_TRY(p->Stream(ctx, request));
//   while (auto chunk = stream.Recv()) { ... }
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/provider/chunk_stream.h"
#include "internal/provider/errors.h"
#include "internal/provider/message.h"

namespace vusk::provider {

// A model endpoint client. Stream either fails before any response byte was read (no stream),
// or returns a stream that delivers chunks in order and ends with exactly one ChunkDone or
// ChunkError; a ChunkToolCallStart precedes every ChunkToolCall.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Name() const = 0;
  virtual Result<ChunkStream> Stream(const Context& ctx, const Request& request) = 0;
};

// (key variable name, base URL) → the key and whether one was found.
using CredentialLookup =
    std::function<std::pair<std::string, bool>(const std::string& key_env, const std::string& base_url)>;

// The settings of one client. Extra keys: "api_key_env", "api_key_source", "thinking",
// "effort", "reasoning_protocol", "vision_detail" (std::string), "vision" (bool), "proxy_spec"
// (netclient::ProxySpec), "http_transport" (std::shared_ptr<netclient::HttpClient>). A value of
// another type counts as absent.
struct Config {
  std::string Name;
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
  std::map<std::string, std::any> Extra;
  // Consulted by the OpenAI-compatible client on every attempt; empty: none.
  CredentialLookup Credentials;
};

// The Extra value under `key` when it has type T, else null.
template <typename T>
const T* ExtraValue(const Config& config, const std::string& key) {
  auto it = config.Extra.find(key);
  if (it == config.Extra.end()) return nullptr;
  return std::any_cast<T>(&it->second);
}
std::string ExtraText(const Config& config, const std::string& key);
bool ExtraFlag(const Config& config, const std::string& key);

using Factory = std::function<Result<std::shared_ptr<Provider>>(const Config&)>;

// Adds a kind; a second registration of one kind stops the process ("provider: duplicate kind").
void Register(const std::string& kind, Factory factory);
// A process-wide rewrite of every request before any client sends it (a redacted case's names
// replaced by pseudonyms); none by default. Clients made by New obey the one installed at the
// moment of each request; its error is the request's, and nothing is sent.
using RequestFilter = std::function<Status(Request&)>;
void SetRequestFilter(std::shared_ptr<const RequestFilter> filter);

// The registered kinds, ascending.
std::vector<std::string> Kinds();
Result<std::shared_ptr<Provider>> New(const std::string& kind, const Config& config);

// (media type, base64 payload) of "data:<type>;base64,<payload>"; nullopt for other texts.
std::optional<std::pair<std::string, std::string>> ParseImageDataURL(std::string_view url);

}  // namespace vusk::provider
