// The move_file tool: moves or renames one regular file inside the write roots, under the
// read-before-write guard. The source is first renamed to a quarantine name in its own
// directory, verified to be the version the model read, and only then published under the new
// name by a hard link (same directory) or a flushed copy linked into place (another directory).
// A link never replaces anything, so a destination that appears during the move is refused and
// the source is put back under its own name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// `roots` are real write roots (realRoots); relative paths resolve against `workDir`.
tool::ToolPtr MakeMoveFile(std::vector<std::string> roots, std::string workDir);
// The catalogue instance: no roots, so it writes nothing.
tool::ToolPtr NewMoveFile();
tool::ToolPtr BindMoveFile(const Workspace& ws, const std::vector<std::string>& roots);

// The hard link the move publishes with: `from` to `to`, both names inside the directory
// `dir_fd`, failing when `to` exists. Replaceable so that tests can interpose on the moment of
// publication; returns the previous operation. Not for use while moves run.
using RootedLinkFunc =
    std::function<Status(int dir_fd, const std::string& from, const std::string& to)>;
RootedLinkFunc SetRootedLink(RootedLinkFunc link);

}  // namespace vusk::builtin
