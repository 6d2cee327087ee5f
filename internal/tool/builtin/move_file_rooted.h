// Building blocks of the guarded move (move_file.cpp): names, links, copies and flushes made
// relative to verified directory handles, so that a symbolic link swapped into either path
// cannot redirect them. Internal to the move tool and its tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/filecas/root.h"

namespace vusk::builtin {

// "FS_VERSION_CONFLICT: <sentence>" with that code.
Error MoveConflict(std::string_view sentence);

// The replaceable hard link of SetRootedLink (move_file.h).
Status rootedLink(int dir_fd, const std::string& from, const std::string& to);

// Renames `from` to `to` inside `dir`, failing when `to` exists.
Status RenameInRoot(const filecas::DirHandle& dir, const std::string& from, const std::string& to);

// `prefix` and 24 hex digits, free in `dir` (16 attempts).
Result<std::string> randomRootedName(const filecas::DirHandle& dir, std::string_view prefix);

// Succeeds when hard links can be made in `dir`; leaves nothing behind.
Status probeMoveRootLinks(const filecas::DirHandle& dir);

// Links `quarantine` back to `former` (failing when that name was taken), then removes it.
Status restoreMoveSource(const filecas::DirHandle& dir, const std::string& quarantine,
                         const std::string& former);

// Flushes the directory; file systems that cannot flush one count as success.
Status syncBuiltinRoot(const filecas::DirHandle& dir);

// Copies `quarantine` of `src` (content and permission bits, flushed) to a temporary file in
// `dst` and links it to `base`, failing when `base` exists.
Status copyCapturedToRoot(const filecas::DirHandle& src, const std::string& quarantine,
                          const filecas::DirHandle& dst, const std::string& base);

}  // namespace vusk::builtin
