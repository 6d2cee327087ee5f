// The block that tells a case tab's agent which case and which session it works in, from the
// registry's own data, so that it answers "which case is this" from trusted local metadata and
// does not take the binding for knowledge of the case. The tab's configuration reload hands it
// to the serve child as `hostContextPrompt`.
//
//   std::string block = caseHostContextPrompt(tab.Scope, tab.WorkspaceRoot, tab.TopicTitle);
#pragma once

#include <string>
#include <string_view>

namespace vusk::desktop {

// Empty unless the scope is "project" and the root is not blank. The names are JSON string
// literals with < > & escaped, so a case title cannot open a tag or close the block.
std::string caseHostContextPrompt(std::string_view scope, std::string_view workspace_root,
                                  std::string_view topic_title);
// Controls (below U+0020 and U+007F) as spaces, trimmed, at most 160 characters.
std::string boundedCaseAIContextValue(std::string_view text);

}  // namespace vusk::desktop
