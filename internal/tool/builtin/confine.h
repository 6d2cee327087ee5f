// Write confinement of the built-in file writers. Every tool that creates, changes, moves or
// deletes files first resolves its target to a real path and refuses it unless it lies inside
// one of the session's write roots (`confine`); directories it needs are created through a
// verified handle of the root (`mkdirParent`); the mutation itself runs with the roots in the
// guard context (`confinedContext`), so the guard re-checks the canonical target at write time
// and a link swapped in after the first check cannot carry the write outside.
//
// The writers call these in this order: resolveIn, confine, read and compute, mkdirParent where
// the tool may create a file, then the guarded mutation under confinedContext.
//
// Invariant: with no write roots nothing may be written (writes fail closed, never open).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// Stands in for a configured root whose absolute form cannot be computed; it contains no real
// file, so every write checked against it alone is refused.
inline constexpr std::string_view kInvalidWriteRoot = "/.halvane-invalid-write-root";

// The real form of a path that may not exist yet: absolute, cleaned, with the symbolic links of
// its longest existing prefix resolved and the rest appended.
Result<std::string> realPath(std::string_view path);
// Whether `path` lies inside `root` (lexically; both absolute).
bool within(std::string_view root, std::string_view path);
// The real form of each root, in order (see kInvalidWriteRoot).
std::vector<std::string> realRoots(const std::vector<std::string>& roots);
// Succeeds when `target` may be written under the real `roots`.
Status confine(const std::vector<std::string>& roots, std::string_view target);
// A copy of `ctx` whose guard carries the roots, so the mutation re-checks its target.
tool::CallContext confinedContext(const tool::CallContext& ctx,
                                  const std::vector<std::string>& roots);
// Creates the parent directory of `target` through the first root that contains it.
Status mkdirParent(const std::vector<std::string>& roots, std::string_view target);
// Creates the directory `path` with its missing parents through a handle of its nearest existing
// ancestor.
Status mkdirAllAnchored(std::string_view path);

// The file writers bound to `roots` without a working directory (relative paths resolve against
// the process's current directory), in the order write_file, edit_file, multi_edit, move_file,
// notebook_edit, delete_range, delete_symbol, fill_pleading_template; writers not built into this
// program are left out.
std::vector<tool::ToolPtr> ConfineWriters(const std::vector<std::string>& roots);

}  // namespace vusk::builtin
