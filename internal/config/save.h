// Loading one configuration file for editing and saving a document back to it. A setting is
// changed in three moves: LoadForEdit of one file, one setter (edit.h), SaveTo of the same file.
// EditFile does all three under the file's lock, so two processes (the desktop settings and a
// terminal command) never lose each other's change.
//
// The user file (config.toml, or one of its older places) is always rewritten whole, mode 0600.
// Any other path is a project file (vusk.toml, mode 0644): a new or empty one is written whole;
// an existing one is changed table by table, so the comments and tables a person wrote stay.
//
// Invariant: a file that exists but cannot be read or parsed is never saved over: loading it
// for editing fails, and so does every edit of it.
//
//   VUSK_TRY(config::EditFile(path, [](config::Config* cfg) {
//     return config::SetPermissionMode(cfg, "deny");
//   }));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/config/render.h"

namespace vusk::config {

// ---- Loading for editing ----------------------------------------------------------------

// The file laid over Default() and normalised; a missing file gives the normalised defaults.
// Loads the credentials of the file's workspace into the process environment first. Fails with
// "config %s: %w" when the file exists but cannot be read or decoded.
Result<Config> LoadForEdit(std::string_view path);
// The same without touching credentials or the process environment.
Result<Config> LoadForEditWithoutCredentials(std::string_view path);
// The core of both: tier repair, decode, editing normalisers, and a save back of a file whose
// legacy MiMo entries were migrated.
Result<Config> loadForEditStrict(std::string_view path, bool load_credentials);
// The editing normalisers; true when legacy MiMo provider entries were migrated.
bool normalizeConfigForEdit(Config* cfg);
// Loads the credentials store for the workspace a file belongs to.
void loadDotEnvForEditPath(std::string_view path);

// ---- Saving -----------------------------------------------------------------------------

// "user" for a place of the user file, else "project".
std::string renderScopeForPath(std::string_view path);
// 0600 for a place of the user file, else 0644.
mode_t configFilePerm(std::string_view path);

// The user file is rendered whole; any other path is saved incrementally.
Status SaveTo(const Config& cfg, std::string_view path);
// Renders the whole document in `scope` and writes it. Error: "save: empty config path".
Status SaveToScope(const Config& cfg, std::string_view path, const RenderScope& scope);
// SaveTo of SourcePath(), or of "vusk.toml" in the working directory when there is none.
Status Save(const Config& cfg);
// Saves into the root's vusk.toml when it exists, else into the user file (created with its
// folder), else into the root's vusk.toml.
Status SaveForRoot(const Config& cfg, std::string_view root);
// The incremental save of a project file; a new or empty file is written whole.
Status saveProjectIncremental(const Config& cfg, std::string_view path);
// Writes the whole document rendered for the path's scope, also over a project file.
Status WriteFile(const Config& cfg, std::string_view path);
// Sets the `allow` list of the file's [permissions] table; `mode`, `ask`, `deny` and every
// other line stay. Errors: "write permissions: empty config path", and "config %s: %w" when the
// file exists but does not parse (nothing is written then).
Status WritePermissionsSection(std::string_view path, const StringList& allow);
// Atomic write with configFilePerm. Error: "save: empty config path".
Status writeConfigFile(std::string_view path, std::string_view text);

// Load for editing, edit, save, all under the file's lock. The document is saved only when
// `edit` succeeds; its error is returned unchanged.
Status EditFile(std::string_view path, const std::function<Status(Config*)>& edit);

}  // namespace vusk::config
