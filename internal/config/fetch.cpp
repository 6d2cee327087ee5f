#include "internal/config/fetch.h"

#include <array>

#include "internal/base/format.h"
#include "internal/config/credentials.h"
#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

// Most specific first: "/api/anthropic" must win over "/anthropic".
constexpr std::array<std::string_view, 9> kCompatibilitySuffixes = {
    "/api/claudecode", "/api/anthropic", "/apps/anthropic", "/api/coding", "/claudecode",
    "/anthropic",      "/step_plan",     "/coding",         "/claude"};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool ProviderKeyMayGoTo(const ProviderEntry& entry, std::string_view url) {
  std::optional<std::string> base = credentialOrigin(entry.BaseURL);
  if (base && base == credentialOrigin(url)) return true;
  return credentialAllowedForEntryURL(entry, url);
}

bool endsWithVersionSegment(std::string_view base) {
  size_t slash = base.rfind('/');
  std::string_view last = slash == std::string_view::npos ? base : base.substr(slash + 1);
  if (last.size() < 2 || last[0] != 'v') return false;
  for (char c : last.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<StringList> BuildModelFetchURLs(std::string_view base_url, std::string_view override_url) {
  std::string_view override_trimmed = TrimSpace(override_url);
  if (!override_trimmed.empty()) return StringList{std::string(override_trimmed)};
  const std::string base(TrimTrailingSlashes(TrimSpace(base_url)));
  if (base.empty()) return Error::New("fetch models: base_url is required");

  StringList candidates{base + "/models"};
  if (!endsWithVersionSegment(base) || !EndsWith(base, "/v1")) candidates.push_back(base + "/v1/models");
  for (std::string_view suffix : kCompatibilitySuffixes) {
    if (!EndsWith(base, suffix)) continue;
    std::string_view before = std::string_view(base).substr(0, base.size() - suffix.size());
    if (!before.empty()) {
      std::string root(TrimTrailingSlashes(before));
      candidates.push_back(root + "/models");
      candidates.push_back(root + "/v1/models");
    }
    break;
  }
  StringList out;
  for (std::string& c : candidates) {
    if (!c.empty() && !ListContains(out, c)) out.push_back(std::move(c));
  }
  return out;
}

Result<StringList> FetchModels(const ProviderEntry& entry, const Context& ctx,
                               const openai::FetchModelsOptions& options) {
  if (entry.BaseURL.empty()) {
    return Error::New("fetch models: provider " + Quote(entry.Name) + " has no base_url");
  }
  const std::string key = entry.APIKey();
  if (entry.RequiresAPIKey() && key.empty()) {
    return Error::New("fetch models: provider " + Quote(entry.Name) +
                      " has no API key (set " + entry.APIKeyEnv + " in .env)");
  }
  StringList candidates = VUSK_TRY(BuildModelFetchURLs(entry.BaseURL, entry.ModelsURL));
  std::optional<Error> last;
  for (const std::string& url : candidates) {
    if (!key.empty() && !ProviderKeyMayGoTo(entry, url)) {
      std::optional<std::string> origin = credentialOrigin(url);
      return Error::New("fetch models: provider " + Quote(entry.Name) + ": models_url " +
                        Quote(origin ? credentialOriginDisplay(*origin) : url) +
                        " is not the provider's address; the API key is not sent there");
    }
    Result<StringList> models = openai::FetchModels(ctx, url, key, options);
    if (models.ok()) return models;
    last = std::move(models).error();
    if (!openai::IsModelFetchEndpointMiss(*last)) return *last;
  }
  return *last;  // the candidate list is never empty
}

}  // namespace vusk::config
