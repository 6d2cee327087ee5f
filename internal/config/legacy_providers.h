// Brings provider entries written by older versions up to date in memory: legacy MiMo provider
// names and single-model MiMo entries become the current catalogues, MiMo providers that model
// references name but no file defines are created, entries without a model get their official
// one, official DeepSeek entries get their model lists, and a DeepSeek set-up with only the
// flash model gains the pro entry. Nothing here writes a file; each rule is idempotent.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace vusk::config {

struct LegacyMimoCatalog {
  StringList Models;
  StringList VisionModels;
  std::string FallbackDefault;
};

LegacyMimoCatalog legacyMimoAPIModels();
LegacyMimoCatalog legacyMimoTokenPlanModels();

// The MiMo reference rule for `refs` (the changed flag is dropped).
void NormalizeLegacyMimoCustomProvidersForRefs(Config* cfg, const StringList& refs);

// The references the MiMo rule collects from a configuration, in their fixed order.
StringList legacyMimoConfigRefs(const Config& cfg);
bool normalizeLegacyMimoCustomProviders(Config* cfg);
bool normalizeLegacyMimoCustomProvidersForRefs(Config* cfg, const StringList& refs);
bool normalizeLegacyMimoProviderCatalogs(Config* cfg);
void normalizeLegacyProviderModels(Config* cfg);
void normalizeOfficialDeepSeekModels(Config* cfg);
void backfillDeepSeekPro(Config* cfg);

bool applyLegacyMimoCatalog(ProviderEntry* entry, const StringList& models,
                            const StringList& vision_models, std::string_view fallback_default);
void ensureProviderModels(ProviderEntry* entry, const StringList& required,
                          std::string_view fallback_default);
// The trimmed name when it is a legacy MiMo provider name (case matters), else empty.
std::string legacyMimoProviderName(std::string_view name);
std::string legacyMimoProviderNameForRef(std::string_view ref);
ProviderEntry legacyMimoCustomProvider(std::string_view name);
std::string legacyOfficialProviderModel(std::string_view name);
// Trimmed, non-empty names of both lists in order of first appearance.
StringList mergeModelLists(const StringList& primary, const StringList& extra);
std::string firstKnownModel(std::string_view current, const StringList& models,
                            std::string_view fallback);
bool stringSlicesEqual(const StringList& a, const StringList& b);
// A context window of 0 or less becomes `fallback`.
void backfillOfficialContextWindow(ProviderEntry* entry, int64_t fallback);

}  // namespace vusk::config
