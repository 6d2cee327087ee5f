// Where a provider publishes its model list, and fetching it for the settings screens. Providers
// serve the list under the base address, under a /v1 segment, or (for endpoints that speak
// another protocol under a compatibility path such as /anthropic) under the vendor's plain root;
// BuildModelFetchURLs lists the candidates in the order to try, unless models_url names the
// address outright. FetchModels tries them with the provider's key and moves on only when an
// address answers 404 or 405. Nothing is stored.
//
// Invariant: the provider's key is sent only to its own base address host (or a host the key is
// bound to), so a models_url that points elsewhere never receives it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/provider/openai/models.h"

namespace vusk::config {

// The candidate addresses without duplicates and empty entries. Error:
// "fetch models: base_url is required".
Result<StringList> BuildModelFetchURLs(std::string_view base_url, std::string_view override_url);

// The model ids of the first candidate that answers. Errors: "fetch models: provider %q has no
// base_url", "fetch models: provider %q has no API key (set %s in .env)", "fetch models: provider
// %q: models_url host %q is not the provider's host; the API key is not sent there", and the
// model-list client's errors.
Result<StringList> FetchModels(const ProviderEntry& entry, const Context& ctx,
                               const openai::FetchModelsOptions& options = {});

// Whether the provider's key may go to `url`: it is on the origin of the entry's base address
// (which the key was checked for) or on an origin the stored key is bound to. Every address
// besides the requests themselves (model list, balance) asks this first.
bool ProviderKeyMayGoTo(const ProviderEntry& entry, std::string_view url);

// True when the last path segment is "v" followed by at least one ASCII digit and nothing else.
bool endsWithVersionSegment(std::string_view base);

}  // namespace vusk::config
