// Whether a provider entry's model accepts image input: an explicit `vision` flag or
// `vision_models` list of the entry, or the official MiMo endpoints' vision models.
#pragma once

#include "internal/config/config.h"

namespace vusk::config {

// mimo-v2.5 and mimo-v2-omni.
const StringList& MimoVisionModels();

// kind "openai" (trimmed, any case), a MiMo vision model, on the MiMo API or token-plan host.
bool isOfficialMimoVisionEntry(const ProviderEntry* entry);

// False for a missing entry; true when `vision` is set, the entry's model is listed in
// `vision_models`, or the entry is an official MiMo vision entry.
bool EffectiveVision(const ProviderEntry* entry);

}  // namespace vusk::config
