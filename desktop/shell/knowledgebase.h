// Where the lawyer's knowledge base lives: the location setting (~/.vusk/knowledge-base.json,
// read by the knowledge-base tools too), making sure the folder exists, and seeding a new one with
// its Obsidian settings, the six areas and a welcome note.
//
//   VUSK_TRY(SetKnowledgeBasePath("~/资料/知识库"));   // saved, then made and seeded
//   const std::string root = VUSK_TRY(ensureKnowledgeBaseRoot());
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vusk::desktop {

class App;

// ~/.vusk/knowledge-base.json ("" without a home folder).
std::string knowledgeBaseConfigPath();
// Writes {"root": root} whole, mode 0600, its folder 0700.
Status saveKnowledgeBaseRoot(const std::string& root);
// The configured (or default) root, made with its parents when missing and seeded; seeding
// reports no failure.
Result<std::string> ensureKnowledgeBaseRoot();
// Trimmed, "~/" made the home folder, made absolute; an existing non-folder is refused ("path is
// not a directory: %s"), a missing path accepted. Saved, then the root is ensured: the saved
// setting stays even when that fails.
Status SetKnowledgeBasePath(const std::string& path);
// The folder dialog "选择知识库文件夹": without a window "" and no error; cancelled "".
Result<std::string> PickKnowledgeBaseFolder(App& app);

// GetKnowledgeBasePath, SetKnowledgeBasePath and PickKnowledgeBaseFolder.
void registerKnowledgeBaseLocationMethods(App& app);
// The panel's tree, file, Obsidian and index methods (knowledge_methods.cpp).
void registerKnowledgeBaseFolderMethods(App& app);

}  // namespace vusk::desktop
