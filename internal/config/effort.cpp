/*
 * Works out which reasoning-effort levels a provider entry offers and turns user input into the
 * level to store. Both questions are answered by the same precedence: an explicit protocol of
 * "none" switches effort off, a custom level list comes next, and then the protocol, the endpoint
 * or the kind decides. EffortCapabilityForEntry describes the choices and NormalizeEffort checks
 * input against them, so a change to the levels of one must be made in the other. An empty string
 * stands for "auto" in stored efforts. The functions keep no state, and a null entry is accepted
 * throughout the public ones.
 */
#include "internal/config/effort.h"

#include <fmt/format.h>

#include "internal/config/strutil.h"
#include "internal/provider/openai/client.h"

namespace vusk::config {
namespace {

std::string EntryNameForMessage(const ProviderEntry* entry) {
  return entry == nullptr || entry->Name.empty() ? "this model" : entry->Name;
}

Error NotConfigurable(const ProviderEntry* entry) {
  return Error::New(fmt::format("effort is not configurable for {}", EntryNameForMessage(entry)));
}

// Puts "auto" ahead of the given levels: {"high", "max"} becomes {"auto", "high", "max"}. Callers
// pass lists without "auto", so it appears once.
EffortCapability WithAuto(const StringList& levels, std::string def) {
  EffortCapability c{true, {"auto"}, std::move(def)};
  c.Levels.insert(c.Levels.end(), levels.begin(), levels.end());
  return c;
}

// The normalised default_effort when it is in `list`, else the list's first element.
std::string DefaultFromList(const ProviderEntry& entry, const StringList& list) {
  // The list must not be empty, since front() is the fallback; both callers check that first. With
  // {"low", "high"}, a default of " HIGH " gives "high" and "turbo" gives "low".
  std::string def = normalizeEffortLevel(entry.DefaultEffort);
  return ListContains(list, def) ? def : list.front();
}

// A lookup of the typed level in a mapping table; nullopt when the level is not listed.
std::optional<std::string> MapLevel(
    std::string_view level, std::initializer_list<std::pair<const char*, const char*>> table) {
  for (const auto& [from, to] : table) {
    if (level == from) return std::string(to);
  }
  return std::nullopt;
}

}  // namespace

// Matches whole model ids, ignoring case and outer spaces; a longer id that merely contains one of
// them is not recognised.
std::optional<modelReasoningCapability> knownModelReasoningCapability(std::string_view model) {
  std::string id = TrimLower(model);
  if (id == "deepseek-v4-flash" || id == "deepseek-v4-pro") {
    return modelReasoningCapability{"deepseek", {"high", "max"}, "high"};
  }
  return std::nullopt;
}

EffortCapability openAIEffortCapability() { return WithAuto({"low", "medium", "high"}, "auto"); }
EffortCapability deepSeekEffortCapability() { return WithAuto({"high", "max"}, "high"); }
EffortCapability miniMaxEffortCapability() { return WithAuto({"adaptive", "disabled"}, "adaptive"); }
EffortCapability anthropicEffortCapability() {
  return WithAuto({"low", "medium", "high", "xhigh", "max"}, "auto");
}

bool isDeepSeekEntry(const ProviderEntry* entry) {
  return entry != nullptr && entry->Kind == "openai" && openai::IsDeepSeek(entry->BaseURL);
}

bool isMiniMaxEntry(const ProviderEntry* entry) {
  return entry != nullptr && entry->Kind == "openai" && openai::IsMiniMax(entry->BaseURL);
}

bool isAnthropicEntry(const ProviderEntry* entry) {
  return entry != nullptr && entry->Kind == "anthropic";
}

std::string normalizeEffortLevel(std::string_view level) { return TrimLower(level); }

std::string normalizeReasoningProtocol(std::string_view raw) {
  std::string p = TrimLower(raw);
  // An unrecognised value becomes empty, which callers treat as no explicit choice, so a typo
  // falls through to detection by model and endpoint.
  return p == "none" || p == "openai" || p == "deepseek" ? p : std::string();
}

std::string explicitReasoningProtocol(const ProviderEntry* entry) {
  return entry == nullptr ? std::string() : normalizeReasoningProtocol(entry->ReasoningProtocol);
}

std::string ReasoningProtocolForEntry(const ProviderEntry* entry) {
  std::string p = explicitReasoningProtocol(entry);
  // An explicit setting wins over the model table, and the table over the endpoint check below.
  if (!p.empty()) return p;
  if (entry != nullptr && entry->Kind == "openai") {
    if (auto row = knownModelReasoningCapability(entry->Model)) return row->Protocol;
  }
  return isDeepSeekEntry(entry) ? "deepseek" : "";
}

StringList normalizedSupportedEfforts(const ProviderEntry* entry) {
  StringList out;
  if (entry == nullptr) return out;
  for (const std::string& raw : entry->SupportedEfforts) {
    std::string level = normalizeEffortLevel(raw);
    // "auto" is left out because WithAuto adds it. A list such as {"auto", " "} therefore ends up
    // empty and counts as no custom list.
    if (level.empty() || level == "auto" || ListContains(out, level)) continue;
    out.push_back(std::move(level));
  }
  return out;
}

EffortCapability EffortCapabilityForEntry(const ProviderEntry* entry) {
  const std::string explicit_protocol = explicitReasoningProtocol(entry);
  // Tested before the custom list, so "none" disables effort even when supported levels are
  // configured.
  if (explicit_protocol == "none") return {};
  // A custom list replaces the built-in levels whatever the protocol, and its default comes from
  // the entry.
  if (StringList custom = normalizedSupportedEfforts(entry); !custom.empty()) {
    std::string def = DefaultFromList(*entry, custom);
    return WithAuto(custom, std::move(def));
  }
  if (explicit_protocol == "openai") return openAIEffortCapability();
  if (explicit_protocol == "deepseek") return deepSeekEffortCapability();
  if (entry != nullptr && entry->Kind == "openai") {
    if (auto row = knownModelReasoningCapability(entry->Model)) {
      // The default has to be one of the levels offered; "auto" qualifies because WithAuto adds
      // it.
      std::string def = ListContains(row->Levels, row->Default) ? row->Default : "auto";
      return WithAuto(row->Levels, std::move(def));
    }
  }
  const std::string protocol = ReasoningProtocolForEntry(entry);
  if (protocol == "openai") return openAIEffortCapability();
  if (protocol == "deepseek") return deepSeekEffortCapability();
  if (isMiniMaxEntry(entry)) return miniMaxEffortCapability();
  if (isAnthropicEntry(entry)) return anthropicEffortCapability();
  return {};
}

Result<std::string> NormalizeEffort(const ProviderEntry* entry, std::string_view raw) {
  const std::string level = normalizeEffortLevel(raw);
  if (level.empty()) return Error::New("usage: /effort auto|<level>");
  // Returned before the entry is examined, so "auto" is accepted even for a provider without
  // configurable effort. The empty result is its stored form.
  if (level == "auto") return std::string();
  if (explicitReasoningProtocol(entry) == "none") return NotConfigurable(entry);
  // Custom levels must match exactly and skip the mappings below: with {"high", "max"} configured,
  // "medium" is an error and is not turned into "high".
  if (StringList custom = normalizedSupportedEfforts(entry); !custom.empty()) {
    if (ListContains(custom, level)) return level;
    return Error::New(fmt::format("usage: /effort auto|{}", fmt::join(custom, "|")));
  }
  const std::string protocol = ReasoningProtocolForEntry(entry);
  if (protocol == "openai") {
    if (level == "low" || level == "medium" || level == "high") return level;
    return Error::New("usage: /effort auto|low|medium|high");
  }
  if (protocol == "deepseek") {
    // Levels this protocol lacks are moved to one it has: "low" and "medium" become "high",
    // "xhigh" becomes "max". Other input gets the usage message.
    auto mapped = MapLevel(level, {{"low", "high"}, {"medium", "high"}, {"high", "high"},
                                   {"max", "max"}, {"xhigh", "max"}});
    if (mapped) return *mapped;
    return Error::New("usage: /effort auto|high|max");
  }
  if (isMiniMaxEntry(entry)) {
    auto mapped = MapLevel(level, {{"low", "adaptive"}, {"medium", "adaptive"},
                                   {"high", "adaptive"}, {"max", "disabled"},
                                   {"xhigh", "disabled"}, {"off", "disabled"},
                                   {"adaptive", "adaptive"}, {"disabled", "disabled"}});
    if (mapped) return *mapped;
    return Error::New("usage: /effort auto|adaptive|disabled");
  }
  if (isAnthropicEntry(entry)) {
    for (const char* known : {"low", "medium", "high", "xhigh", "max"}) {
      if (level == known) return level;
    }
    return Error::New("usage: /effort auto|low|medium|high|xhigh|max");
  }
  return NotConfigurable(entry);
}

std::string EffortDisplay(const ProviderEntry* entry) {
  if (entry == nullptr) return "auto";
  std::string level = normalizeEffortLevel(entry->Effort);
  return level.empty() ? "auto" : level;
}

std::string EffectiveEffort(const ProviderEntry* entry) {
  if (entry == nullptr) return {};
  std::string level = normalizeEffortLevel(entry->Effort);
  // A concrete stored level is returned as it is, without a check against the supported ones.
  if (!level.empty() && level != "auto" && level != "off") return level;
  StringList custom = normalizedSupportedEfforts(entry);
  // Nothing concrete is set, so the custom list supplies the level: {"low", "high"} with default
  // "high" gives "high". Without such a list the result is empty, and built-in defaults are not
  // consulted.
  if (!custom.empty()) return DefaultFromList(*entry, custom);
  return {};
}

void normalizeProviderEffortFields(ProviderEntry* entry) {
  if (entry == nullptr) return;
  std::string effort = normalizeEffortLevel(entry->Effort);
  // "auto" and "off" are both folded into the empty string, in line with EffectiveEffort, which
  // treats all three alike.
  entry->Effort = effort == "auto" || effort == "off" ? std::string() : effort;
  entry->ReasoningProtocol = normalizeReasoningProtocol(entry->ReasoningProtocol);
  entry->DefaultEffort = normalizeEffortLevel(entry->DefaultEffort);
  // The helper builds a new list before the assignment, so reading the same field it replaces is
  // fine. Running the whole function twice gives the same entry as running it once.
  entry->SupportedEfforts = normalizedSupportedEfforts(entry);
}

}  // namespace vusk::config
