// The knowledge-base tools: `knowledge_base_search` asks the folder's full-text index
// (internal/knowledgeindex/search.h), `knowledge_base_save` writes one document into the folder and
// `knowledge_base_delete` removes one regular file from it. The folder is the `root` named in a
// settings file, resolved afresh on every call: the workspace's (a desktop account's own,
// written by the desktop's knowledge-base view), else the login's ~/.vusk/knowledge-base.json
// with ~/Documents/VUSKHalvane知识库 when it names none. An account's settings that name no
// folder give no knowledge base: the tools refuse rather than reach the login's.
//
// Invariant: writes and removals land only inside the real (link-resolved) root, never through a
// symbolic link as the last element, and go through the read-before-write guard.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// The login's settings file, ~/.vusk/knowledge-base.json ("" without a home folder).
std::string loginKnowledgeBaseSettings();
// The folder a settings file names ("~" and "~/" expanded); `settings` empty: the login's, with
// its default folder. "" when an account's settings name none.
std::string knowledgeBaseRoot(std::string_view settings = {});
// The real absolute path of the document at `rel` inside the knowledge base.
Result<std::string> resolveKBPath(std::string_view rel, std::string_view settings = {});

// The tools on the login's knowledge base, or on the one a settings file names.
tool::ToolPtr NewKnowledgeBaseSearch(std::string settings = {});
tool::ToolPtr NewKnowledgeBaseSave(std::string settings = {});
tool::ToolPtr NewKnowledgeBaseDelete(std::string settings = {});
tool::ToolPtr BindKnowledgeBaseSearch(const Workspace& ws, const std::vector<std::string>& roots);
tool::ToolPtr BindKnowledgeBaseSave(const Workspace& ws, const std::vector<std::string>& roots);
tool::ToolPtr BindKnowledgeBaseDelete(const Workspace& ws, const std::vector<std::string>& roots);

}  // namespace vusk::builtin
