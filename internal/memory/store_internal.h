// Pieces of the memory store shared by its source files: folder creation, private writes, the
// folder lock and the index file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/filelock.h"

namespace vusk::memory::detail {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// The absolute, cleaned form of `p` (lexical; links are not resolved).
std::string AbsOf(std::string_view p);
// `text` split at "\n": n line breaks give n + 1 lines, the last one empty after a final break.
std::vector<std::string> SplitLines(std::string_view text);

// Creates `dir` and its missing parents with `mode` (memory folders 0700, documents' 0755).
Status MakeDirs(const std::string& dir, mode_t mode);
// The folder's lock, held across processes while an operation changes it.
Result<config::FileLock> LockDir(const std::string& dir);
// `name` joined beneath `base` (both made absolute); a name that is not local or leaves `base`
// fails with "memory path escapes store: <name>".
Result<std::string> SafeJoin(std::string_view base, std::string_view name);

// The slug of a memory line ("](" slug ".md)"), or "" when the line is not one.
std::string IndexLineSlug(std::string_view line);

// "MEMORY.md" of one folder split into memory lines by slug (a later line of a slug replaces an
// earlier one) and the other lines in their order, the "# Memory" title left out.
struct IndexFile {
  std::map<std::string, std::string> lines;
  std::vector<std::string> other;
};
// A missing file is an empty index; one that cannot be read fails, so a rewrite never drops lines.
Result<IndexFile> ReadIndexFile(const std::string& dir);
// Writes the title, the memory lines by slug and then the other lines. The caller holds the lock.
Status WriteIndexFile(const std::string& dir, const IndexFile& index);

// Moves `dir`/`name`.md into `dir`/.archive; returns the archived path or "" when there was none.
Result<std::string> ArchiveInDir(const std::string& dir, const std::string& name);
// ArchiveInDir and the index line of `name` dropped, under the folder's lock.
Result<std::string> RemoveActiveMemoryInDir(const std::string& dir, const std::string& name);

}  // namespace vusk::memory::detail
