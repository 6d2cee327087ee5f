// The knowledge-base tools: `knowledge_base_search` asks the folder's full-text index
// (internal/knowledgeindex/search.h), `knowledge_base_save` writes one document into the folder and
// `knowledge_base_delete` removes one regular file from it. The folder is the `root` named in
// ~/.vusk/knowledge-base.json (written by the desktop's knowledge-base view), else
// ~/Documents/VUSKHalvane知识库; it is resolved afresh on every call.
//
// Invariant: writes and removals land only inside the real (link-resolved) root, never through a
// symbolic link as the last element, and go through the read-before-write guard.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// The configured knowledge-base folder.
std::string knowledgeBaseRoot();
// The real absolute path of the document at `rel` inside the knowledge base.
Result<std::string> resolveKBPath(std::string_view rel);

tool::ToolPtr NewKnowledgeBaseSearch();
tool::ToolPtr NewKnowledgeBaseSave();
tool::ToolPtr NewKnowledgeBaseDelete();

}  // namespace vusk::builtin
