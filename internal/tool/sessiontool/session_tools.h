// The two read-only tools that show earlier conversations of one session directory to the model:
// `list_sessions` (a Markdown table, newest activity first) and `read_session` (one session as a
// bounded transcript: text cut to 2000 characters, tool-call arguments to 1200, no reasoning, no
// system prompts, tool results only on request). The assembly binds both to the directory its
// controller saves sessions in.
//
// Invariant: `read_session` reads only files lexically inside its directory and never a session
// pending cleanup.
#pragma once

#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace vusk::sessiontool {

tool::ToolPtr NewListSessionsTool(std::string session_dir);
tool::ToolPtr NewReadSessionTool(std::string session_dir);

// The trimmed text, cut to `limit` code points with "..." appended when longer.
std::string truncateRunes(std::string_view text, size_t limit);
// The model part of a session file name ("(unknown)" without a dash).
std::string modelFromPath(std::string_view path);

}  // namespace vusk::sessiontool
