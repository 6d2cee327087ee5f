/*
 * Settles image support from the entry alone, without asking the endpoint. EffectiveVision stops
 * at the first of three tests that holds, so the built-in MiMo check matters only where the
 * entry's own flag and list do not already say yes.
 */
#include "internal/config/vision.h"

#include "internal/config/strutil.h"

namespace vusk::config {

const StringList& MimoVisionModels() {
  static const StringList kModels = {"mimo-v2.5", "mimo-v2-omni"};
  return kModels;
}

bool ProviderEntry::HasVisionModel(std::string_view model) const {
  std::string_view m = TrimSpace(model);
  // Without this check an empty model would match a blank item of the list.
  if (m.empty() || !VisionModels) return false;
  for (const std::string& v : *VisionModels) {
    if (EqualFold(TrimSpace(v), m)) return true;
  }
  return false;
}

bool isOfficialMimoVisionEntry(const ProviderEntry* entry) {
  if (entry == nullptr || !EqualFold(TrimSpace(entry->Kind), "openai")) return false;
  // The list is lower case and compared whole: " MiMo-V2-Omni " matches, "mimo-v2.5-pro" does not.
  std::string model = TrimLower(entry->Model);
  bool vision_model = false;
  for (const std::string& m : MimoVisionModels()) vision_model = vision_model || m == model;
  if (!vision_model) return false;
  std::string host = officialProviderHost(entry->BaseURL);
  return host == kMimoAPIHost || host == kMimoTokenPlanHost;
}

bool EffectiveVision(const ProviderEntry* entry) {
  if (entry == nullptr) return false;
  return entry->Vision || entry->HasVisionModel(entry->Model) || isOfficialMimoVisionEntry(entry);
}

}  // namespace vusk::config
