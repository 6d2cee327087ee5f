/*
 * Builds the shown text for a provider and its models. A label starts from the family name or the
 * trimmed id, and gains the id only when another entry would produce the same text.
 */
#include "internal/config/provider_names.h"

#include "internal/config/strutil.h"

namespace vusk::config {

std::string ProviderFamilyName(std::string_view id) {
  return id.starts_with("deepseek") ? "DeepSeek" : "";
}

std::string ProviderDisplayName(const ProviderEntry& e) {
  if (std::string family = ProviderFamilyName(e.Name); !family.empty()) return family;
  return std::string(TrimSpace(e.Name));
}

std::string ModelLabel(const std::vector<ProviderEntry>& all, const ProviderEntry& e, std::string_view model) {
  const std::string shown = ProviderDisplayName(e);
  std::string label = shown + " / " + std::string(model);
  for (const ProviderEntry& other : all) {
    // Skips the entry itself by its id, and those whose shown name already differs.
    if (other.Name == e.Name || ProviderDisplayName(other) != shown) continue;
    for (const std::string& m : other.ModelList()) {
      // One clash settles it, so the search stops here.
      if (TrimSpace(m) == TrimSpace(model)) return label + "（" + std::string(TrimSpace(e.Name)) + "）";
    }
  }
  return label;
}

}  // namespace vusk::config
