/*
 * Sends one GET for the model list and turns the answer into sorted ids. FetchModels normalises
 * the URL, reads the body under a cap, and handles a non-200 status before any JSON is parsed.
 * Such a status travels as a ModelFetchStatusError detail inside the returned Error, which is what
 * IsModelFetchEndpointMiss looks for. The text kept in that detail has passed through
 * TruncateFetchBody.
 */
#include "internal/provider/openai/models.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/netclient/http_client.h"
#include "internal/netclient/redirect.h"
#include "internal/provider/line_reader.h"

namespace vusk::openai {

namespace {
constexpr size_t kMaxModelListBytes = 256 * 1024;
}  // namespace

std::string TruncateFetchBody(std::string_view body) {
  std::string_view t = provider::TrimSpace(body);
  size_t pos = 0;
  size_t count = 0;
  while (pos < t.size() && count < 512) {
    auto [rune, n] = DecodeRune(t, pos);
    // Advances at least one byte, so the loop ends even when DecodeRune reports a length of zero.
    pos += static_cast<size_t>(n > 0 ? n : 1);
    count++;
  }
  // Exactly 512 characters also end here, without dots; 513 three-byte characters stop at byte
  // 1536 and get them.
  if (pos >= t.size()) return std::string(t);
  return std::string(t.substr(0, pos)) + "...";
}

bool IsModelFetchEndpointMiss(const Error& err) {
  const auto* d = err.Find<ModelFetchStatusError>();
  return d != nullptr && (d->Status == 404 || d->Status == 405);
}

Result<std::vector<std::string>> FetchModels(const Context& ctx, std::string_view url, std::string_view api_key,
                                             const FetchModelsOptions& options) {
  netclient::TransportOptions topts;
  topts.Timeout = options.Timeout;
  auto client = netclient::NewHTTPClient(options.Proxy, topts);
  if (!client.ok()) return Error::Wrap("fetch models: build request", client.error());
  std::string target(url);
  while (!target.empty() && target.back() == '/') target.pop_back();
  // The size test comes first, since size() - 7 would wrap around on a shorter URL.
  if (target.size() < 7 || target.compare(target.size() - 7, 7, "/models") != 0) target += "/models";
  netclient::HttpRequest req;
  req.Method = "GET";
  req.URL = target;
  // A blank key sends no header, but any other key goes out untrimmed.
  if (!provider::TrimSpace(api_key).empty()) req.Headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
  req.Headers.emplace_back("Accept", "application/json");
  auto resp = netclient::DoFollowingRedirects(ctx, **client, req);
  if (!resp.ok()) return Error::Wrap("fetch models: request failed", resp.error());
  // One byte past the cap tells a list that was cut from one that fits.
  auto body = netclient::ReadAll(**resp, kMaxModelListBytes + 1);
  int status = (*resp)->Status();
  (*resp)->Close();
  if (!body.ok()) return Error::Wrap("fetch models: read response", body.error());
  // Only a 200 is held to the cap, as an error body is shortened anyway.
  if (status == 200 && body->size() > kMaxModelListBytes) {
    return Error::New("fetch models: read response: answer larger than 256 KiB");
  }
  if (status != 200) {
    auto d = std::make_shared<ModelFetchStatusError>();
    d->Status = status;
    // Keys are removed before the cut, because a key split at character 512 would no longer match.
    d->Body = TruncateFetchBody(netclient::WithoutKeys(*body, req));
    return Error::New(fmt::format("fetch models: status {}: {}", status, provider::TrimSpace(d->Body))).WithDetail(d);
  }
  auto parsed = json::ParsePeer(*body);
  if (!parsed.ok()) return Error::Wrap("fetch models: decode response", parsed.error());
  std::vector<std::string> ids;
  if (!parsed->is_object()) return Error::New("fetch models: decode response: answer is not an object");
  auto data = parsed->find("data");
  // An absent or null list gives an empty result, not an error.
  if (data != parsed->end() && !data->is_null()) {
    if (!data->is_array()) return Error::New("fetch models: decode response: \"data\" is not a list");
    for (const auto& entry : *data) {
      if (!entry.is_object()) return Error::New("fetch models: decode response: model entry is not an object");
      auto id = entry.find("id");
      // An entry without an id is skipped, while an id of the wrong type fails the whole list.
      if (id == entry.end() || id->is_null()) continue;
      if (!id->is_string()) return Error::New("fetch models: decode response: model id is not a string");
      if (!id->get_ref<const std::string&>().empty()) ids.push_back(id->get<std::string>());
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace vusk::openai
