// Model references and the provider entries behind them. A model reference is "provider/model",
// a provider name alone, or a bare model id (which may itself contain slashes); ResolveModel
// turns it into a copy of the configured entry with the model and its price filled in (the
// methods are declared on Config and ProviderEntry in config.h). Keys for requests come from
// the credentials file only, never from the configuration or the process environment.
#pragma once

#include <string_view>

#include "internal/config/config.h"

namespace vusk::config {

// False for ids that name speech, embedding, moderation, rerank or image models.
bool IsLikelyChatModel(std::string_view model);
// A base address on localhost, a loopback, private or link-local address needs no key.
bool providerBaseURLAllowsMissingAPIKey(std::string_view raw);
// A base address on an official vendor host needs a key even without api_key_env.
bool providerBaseURLRequiresAPIKey(std::string_view raw);

}  // namespace vusk::config
