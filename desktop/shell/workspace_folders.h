// The account's workspaces (its owned project folders) as the page handles them: picking a
// folder with the shell's folder chooser and switching to it, listing them with the current one
// marked, and removing one from the desktop (its tabs closed, its children stopped first, the
// project hidden; its files stay).
//
//   VUSK_TRY(RemoveWorkspace(app, "/cases/张三"));
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class App;

// The last element of the path, or the path itself for "/", "." or none.
std::string workspaceName(const std::string& path);
// The user configuration's layout shows one conversation at a time (an unreadable one: true).
bool singleSurfaceLayoutEnabled();

// The known workspaces list (`desktop-workspaces.json` in the support folder: a JSON array of
// folder paths). Only a removal rewrites it, so that a removed folder is no longer named there.
std::string workspaceListPath();
// Trimmed, non-empty, first of equal entries in file order; nothing for a missing, unreadable
// or malformed file.
std::vector<std::string> loadWorkspaces();
// Drops the folder (compared as absolute paths) and writes the rest back in absolute form; a
// failed write is only logged.
void forgetWorkspace(const std::string& path);

Result<std::string> PickWorkspace(App& app);
// A new topic in the owned project, shown in a tab; "native_case_claim_required" otherwise.
Result<std::string> SwitchWorkspace(App& app, const std::string& path);
// [{path, name, current}] in registry order; every failure gives [].
json::Value ListWorkspaces(App& app);
// Refused while a tab of the workspace (its child or its controller) is busy.
Status RemoveWorkspace(App& app, const std::string& path);

}  // namespace vusk::desktop
