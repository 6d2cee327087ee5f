// Building blocks shared by the guard's operations. Internal to the filecas package.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/filecas/filecas.h"
#include "internal/filecas/root.h"

namespace vusk::filecas::internal {

// A refusal of the guard: "<code>: <sentence>", carrying the code.
Error Refusal(std::string_view code, std::string_view sentence);

// Lexical clean of a slash-separated path ("a//b/../c/" -> "a/c", "" -> ".").
std::string Clean(std::string_view path);
// The directory part of a cleaned path ("/a/b" -> "/a", "b" -> ".", "/" -> "/").
std::string Dir(std::string_view path);
// The last component ("/a/b" -> "b").
std::string Base(std::string_view path);
// Absolute against the working directory, then cleaned.
Result<std::string> Absolute(std::string_view path);

// The absolute, cleaned path with every symbolic link of its existing prefix resolved.
Result<std::string> CanonicalPath(std::string_view path);

// "file:<dev>:<ino>".
std::string FileIdentity(const struct stat& st);
// The identity of a directory (status following links), or "<path> is not a directory".
Result<std::string> DirectoryIdentity(const std::string& path);
// "absent:<identity of the deepest existing ancestor>:<rest, lower case>".
Result<std::string> AbsentIdentity(const std::string& canonical);

// "sha256:<hex>;size:<n>;mode:<octal>;mtime:<ns>".
std::string VersionString(std::string_view sha256_hex, const struct stat& st);

// State of an open regular file (Key, Exists, Version, Mode); `name` appears in messages.
Result<State> SnapshotOpenFile(int fd, const std::string& name);

// 24 lower-case hex digits from 12 cryptographically strong random bytes.
Result<std::string> RandomHex();

// Refuses a canonical path outside every allowed root of the context.
Status CheckAllowed(const GuardContext& ctx, const std::string& canonical);

// The replaceable hard-link operation (see SetRootLink).
Status RootLink(int dir_fd, const std::string& from, const std::string& to);

// Flushes the directory of `dir_fd` to stable storage; unsupported flushes count as success.
Status SyncRoot(int dir_fd);

// The guarded mutation behind GuardedMutationStates, GuardedWrite and GuardedRemove.
Status GuardedMutation(const GuardContext& ctx, const std::vector<Requirement>& requirements,
                       const MutateFunc& mutate);

}  // namespace vusk::filecas::internal
