// Loading one configuration file for editing and changing a setting in it. EditFile is the one
// way to change a file: it loads, runs one setter (edit.h) and saves, under the file's lock.
// LoadForEdit alone is for reading one file's own settings.
//
// A missing or empty file is written whole (the user file config.toml, or one of its older
// places, mode 0600; any other path is a project file, vusk.toml, mode 0644). An existing file is
// changed in place, key by key (save_merge.h): only the settings the edit changed move, every
// other byte stays, comments included.
//
// Invariant: a file that exists but cannot be read or parsed is never saved over: loading it
// for editing fails, and so does every edit of it. A change that cannot be made in place fails
// and leaves the file as it was.
//
//   VUSK_TRY(config::EditFile(path, [](config::Config* cfg) {
//     return config::SetPermissionMode(cfg, "deny");
//   }));
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"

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

// ---- Editing a file ---------------------------------------------------------------------

// Load for editing, edit, save, all under the file's lock, so two processes (the desktop settings
// and a terminal command) never lose each other's change. An existing project file is edited
// over the user file, as its workspace reads it: a setting the edit leaves as the user file has
// it stays out of the project, one it sets otherwise (a built-in default included) goes in. The
// document is saved only when `edit` succeeds; its error is returned unchanged. Errors of the save: "save: empty config
// path", "config %s: %w" for a file that does not parse, and "save %s: %w" when the change
// cannot be made in place (nothing is written then).
Status EditFile(std::string_view path, const std::function<Status(Config*)>& edit);
// EditFile of the root's vusk.toml when it exists, else of the user file (its folder created
// with mode 0700), else of the root's vusk.toml.
Status EditForRoot(std::string_view root, const std::function<Status(Config*)>& edit);
// Sets the `allow` list of the file's permissions (in whatever form the file writes the table);
// `mode`, `ask`, `deny` and every other line stay. A missing or empty file gets the table alone.
// Errors: "write permissions: empty config path", and those of EditFile.
Status WritePermissionsSection(std::string_view path, const StringList& allow);

}  // namespace vusk::config
