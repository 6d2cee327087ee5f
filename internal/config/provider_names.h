// What a person reads for a provider and its models. An entry's id (its `name`) stays the value
// wherever a model is named ("<id>/<model>" in the configuration, in commands and calls); only
// what is shown goes through these. The shown name is the name of the family the id belongs to
// (every "deepseek…" id is DeepSeek's), else the id itself, as whoever set the entry up typed it
// (on the settings page, the lawyer herself). The configuration holds no names of its own for
// providers: one would come first here.
//
//   ModelLabel(cfg.Providers, entry, "deepseek-v4-flash")  // "DeepSeek / deepseek-v4-flash"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

namespace vusk::config {

// "DeepSeek" for an id beginning with "deepseek" (as typed: the set-up wizard groups the same
// ids into one family); empty for an id of no known family.
std::string ProviderFamilyName(std::string_view id);
std::string ProviderDisplayName(const ProviderEntry& e);
// "<shown name> / <model>". Where another of `all` would read the same (two entries of one
// family listing one model), the id follows in brackets, so that no two choices look alike
// while they send the lawyer's words to different places.
std::string ModelLabel(const std::vector<ProviderEntry>& all, const ProviderEntry& e, std::string_view model);

}  // namespace vusk::config
