// Reasoning effort and reasoning protocol of one provider entry: which effort levels exist, which
// is preselected, how a typed level maps to the level stored, which level is sent, and which
// reasoning protocol the provider client speaks. Explicit settings of the entry win; otherwise
// the official DeepSeek and MiniMax endpoints, Anthropic entries and a small table of known
// models decide. All functions are pure; a null entry is "missing".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace vusk::config {

struct EffortCapability {
  bool Supported = false;
  StringList Levels;  // begins with "auto" when supported
  std::string Default;
  friend bool operator==(const EffortCapability&, const EffortCapability&) = default;
};

// One row of the known-model table.
struct modelReasoningCapability {
  std::string Protocol;
  StringList Levels;
  std::string Default;
};

// The row of a model id (trimmed, lower-cased), or nullopt.
std::optional<modelReasoningCapability> knownModelReasoningCapability(std::string_view model);

EffortCapability openAIEffortCapability();
EffortCapability deepSeekEffortCapability();
EffortCapability miniMaxEffortCapability();
EffortCapability anthropicEffortCapability();

// kind exactly "openai" and an official DeepSeek / MiniMax host (the client's own host tests:
// the parsed host is the vendor's API host or a subdomain of its domain).
bool isDeepSeekEntry(const ProviderEntry* entry);
bool isMiniMaxEntry(const ProviderEntry* entry);
// kind exactly "anthropic".
bool isAnthropicEntry(const ProviderEntry* entry);

// Trimmed, lower-cased.
std::string normalizeEffortLevel(std::string_view level);
// "none", "openai" or "deepseek"; empty for auto and anything else.
std::string normalizeReasoningProtocol(std::string_view raw);
std::string explicitReasoningProtocol(const ProviderEntry* entry);
std::string ReasoningProtocolForEntry(const ProviderEntry* entry);

EffortCapability EffortCapabilityForEntry(const ProviderEntry* entry);
// The level to store for a typed level; empty means auto. Errors are /effort usage texts.
Result<std::string> NormalizeEffort(const ProviderEntry* entry, std::string_view raw);
std::string EffortDisplay(const ProviderEntry* entry);
std::string EffectiveEffort(const ProviderEntry* entry);
StringList normalizedSupportedEfforts(const ProviderEntry* entry);
// Rewrites effort, reasoning_protocol, default_effort and supported_efforts in normal form.
void normalizeProviderEffortFields(ProviderEntry* entry);

}  // namespace vusk::config
