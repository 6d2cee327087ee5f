// The speech models the engine needs and the silent recording that makes it fetch them.
#pragma once

#include <string>

namespace vusk::desktop {

// MODELSCOPE_CACHE when set, else ~/.cache/modelscope; empty without either.
std::string asrModelCache();
// Both required models have their model.pt (not a folder) in the cache, in its current or its
// older layout.
bool asrModelsPresent();
// 0.2 s of silence: RIFF/WAVE, PCM, mono, 16 kHz, 16 bits, 6,478 bytes with its LIST chunk.
std::string asrWarmupWAV();

}  // namespace vusk::desktop
