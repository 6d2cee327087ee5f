// The saves behind EditFile, for this package and its tests. They take a document from the
// caller and so do not serialise a read-change-write the way EditFile does; code outside the
// package edits through save.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <sys/types.h>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/config/render.h"
#include "internal/config/toml_spans.h"

namespace vusk::config {

// "user" for a place of the user file, else "project".
std::string renderScopeForPath(std::string_view path);
// 0600 for a place of the user file, else 0644.
mode_t configFilePerm(std::string_view path);

// Saves `doc` into the file under its lock. A missing or blank file gets the whole document
// rendered for the path's scope; an existing one is edited in place against `base` (the
// settings its text holds; decoded from the text, laid over `under` or Default(), when not
// given), also writing the keys of `always` that the text lacks. Nothing is written when the
// text would not change.
Status saveConfigFile(const Config& doc, std::string_view path,
                      const std::optional<Config>& base = std::nullopt,
                      const std::vector<std::pair<TomlPath, std::string>>& always = {},
                      const Config* under = nullptr);
// saveConfigFile of the document, for both scopes.
Status SaveTo(const Config& cfg, std::string_view path);
// SaveTo of SourcePath(), or of "vusk.toml" in the working directory when there is none.
Status Save(const Config& cfg);
// Renders the whole document in `scope` and writes it, replacing the file. For new files (the
// migration's destination). Error: "save: empty config path".
Status SaveToScope(const Config& cfg, std::string_view path, const RenderScope& scope);
// SaveToScope in the path's scope.
Status WriteFile(const Config& cfg, std::string_view path);
// Atomic write with configFilePerm. Error: "save: empty config path".
Status writeConfigFile(std::string_view path, std::string_view text);

}  // namespace vusk::config
