// Where the lawyer's knowledge base lives: each signed-in account has its own location setting
// (accounts/<key>/knowledge-base.json, read by its conversations' knowledge-base tools too,
// account_places.h), unless two lawyers choose one folder on purpose; making sure the folder
// exists, and seeding a new one with its Obsidian settings, the six areas and a welcome note.
//
//   const std::string kb = VUSK_TRY(signedInKnowledgeBase(app));
//   VUSK_TRY(SetKnowledgeBasePath(kb, "~/资料/知识库", false));   // saved, then made and seeded
//   const std::string root = VUSK_TRY(ensureKnowledgeBaseRoot(kb));
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class App;

// The signed-in account's settings file, its folder chosen when it named none; refused in
// Chinese when nobody is signed in.
Result<std::string> signedInKnowledgeBase(App& app);
// Writes {"root": root} to the settings file whole, mode 0600, its folder 0700.
Status saveKnowledgeBaseRoot(std::string_view kb, const std::string& root);
// The root the settings name, made with its parents when missing and seeded; seeding reports no
// failure.
Result<std::string> ensureKnowledgeBaseRoot(std::string_view kb);
// Trimmed, "~/" made the home folder, cleaned; refused in Chinese: a relative path, "/", the home
// folder or one above it, a system folder (also when a link leads there), the program's own
// folders (its support folder, the desktop's folder of accounts and settings, the configuration
// folder) or one that holds them (~/.config), an existing non-folder. A missing folder is accepted.
Result<std::string> checkedKnowledgeBaseFolder(const std::string& path);
// An existing folder of the lawyer's own files that is no Obsidian vault yet.
bool knowledgeBaseSeedNeedsConfirmation(const std::string& folder);
// The checked folder saved, then the root ensured (the saved setting stays even when that fails).
// False, and nothing saved, for a folder that needs the lawyer's confirmation first (one of her
// own files, or another account's knowledge base).
Result<bool> SetKnowledgeBasePath(std::string_view kb, const std::string& path, bool confirmed);
// The folder dialog "选择知识库文件夹": without a window "" and no error; cancelled ""; the root
// when set; {"needsConfirmation": true, "path"} when the chosen folder needs confirmation.
Result<json::Value> PickKnowledgeBaseFolder(App& app);

// GetKnowledgeBasePath, KnowledgeBaseSharing, SetKnowledgeBasePath and PickKnowledgeBaseFolder.
void registerKnowledgeBaseLocationMethods(App& app);
// The panel's tree, file, Obsidian and index methods (knowledge_methods.cpp).
void registerKnowledgeBaseFolderMethods(App& app);

}  // namespace vusk::desktop
