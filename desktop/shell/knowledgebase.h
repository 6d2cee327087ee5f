// Where the lawyer's knowledge base lives: the location setting (~/.vusk/knowledge-base.json,
// read by the knowledge-base tools too), making sure the folder exists, and seeding a new one with
// its Obsidian settings, the six areas and a welcome note.
//
//   VUSK_TRY(SetKnowledgeBasePath("~/资料/知识库", false));   // saved, then made and seeded
//   const std::string root = VUSK_TRY(ensureKnowledgeBaseRoot());
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class App;

// ~/.vusk/knowledge-base.json ("" without a home folder).
std::string knowledgeBaseConfigPath();
// Writes {"root": root} whole, mode 0600, its folder 0700.
Status saveKnowledgeBaseRoot(const std::string& root);
// The configured (or default) root, made with its parents when missing and seeded; seeding
// reports no failure.
Result<std::string> ensureKnowledgeBaseRoot();
// Trimmed, "~/" made the home folder, cleaned; refused in Chinese: a relative path, "/", the home
// folder or one above it, a system folder (also when a link leads there), an existing non-folder.
// A missing folder is accepted.
Result<std::string> checkedKnowledgeBaseFolder(const std::string& path);
// An existing folder of the lawyer's own files that is no Obsidian vault yet.
bool knowledgeBaseSeedNeedsConfirmation(const std::string& folder);
// The checked folder saved, then the root ensured (the saved setting stays even when that fails).
// False, and nothing saved, for a folder that needs the lawyer's confirmation first.
Result<bool> SetKnowledgeBasePath(const std::string& path, bool confirmed);
// The folder dialog "选择知识库文件夹": without a window "" and no error; cancelled ""; the root
// when set; {"needsConfirmation": true, "path"} when the chosen folder needs confirmation.
Result<json::Value> PickKnowledgeBaseFolder(App& app);

// GetKnowledgeBasePath, SetKnowledgeBasePath and PickKnowledgeBaseFolder.
void registerKnowledgeBaseLocationMethods(App& app);
// The panel's tree, file, Obsidian and index methods (knowledge_methods.cpp).
void registerKnowledgeBaseFolderMethods(App& app);

}  // namespace vusk::desktop
