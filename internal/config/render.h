// The configuration rendered as a complete, commented TOML document. The saver writes the user
// file config.toml from it on every save, and a project file vusk.toml when it is new or empty.
// Every setting the document knows stands either as an active line with a short comment or,
// when unset, as a commented example, so a person opening the file sees what can be set.
//
// Invariant: the document is valid TOML and decodes over Default() to the same settings (as the
// accessors read them) as the record it was rendered from; no setting of the schema is dropped.
// Run-time fields (resolved keys, provider sources) are never written.
//
//   std::string text = config::RenderTOMLForScope(&cfg, config::kRenderScopeUser);
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace vusk::config {

// "user", "project" or "full"; compared exactly, and every other value renders as "full".
using RenderScope = std::string;
inline constexpr std::string_view kRenderScopeUser = "user";
inline constexpr std::string_view kRenderScopeProject = "project";
inline constexpr std::string_view kRenderScopeFull = "full";

// The whole document. A null configuration renders Default(). In scope "project" the document
// is rendered from projectScopedConfigForRender(cfg), and user-only settings are left out.
std::string RenderTOMLForScope(const Config* cfg, const RenderScope& scope);

// The configuration as the project file shows it: without the providers that came from the user
// file and with the project providers they shadowed appended. Unchanged when providerSources is
// empty.
Config projectScopedConfigForRender(const Config& cfg);

// Whether an optional section is written; in scopes other than "project" always (the system
// prompt: in scope "full" always, otherwise when it is set and differs from the built-in one).
bool shouldRenderUI(const Config& cfg, const Config& defaults, std::string_view scope);
bool shouldRenderNetwork(const Config& cfg, const Config& defaults, std::string_view scope);
bool shouldRenderSystemPrompt(const Config& cfg, const Config& defaults, std::string_view scope);
bool shouldRenderProviders(const Config& cfg, const Config& defaults, std::string_view scope);
bool shouldRenderBot(const Config& cfg, const Config& defaults, std::string_view scope);

}  // namespace vusk::config
