// The saved-memory store: short facts that outlive a conversation, one Markdown file with a small
// front-matter header per memory, an index file "MEMORY.md" with one link line per memory, and an
// ".archive" folder that forgotten or displaced memories move into (nothing is ever deleted).
// Each working directory has a project folder of its own; "user" and "feedback" memories live in
// a global folder shared by all projects.
//
// Invariant: memory folders are 0700 and memory files 0600 (they hold facts of the user's
// matters); every file is replaced through a flushed temporary file and a rename, and every
// change of one folder holds that folder's lock file across processes. Lines of "MEMORY.md" that
// are not memory lines survive index rewrites. Reads never follow a link and take regular files
// of at most 1 MiB only.
//
//   auto store = memory::StoreFor(config::MemoryUserDir(), cwd);
//   std::string path = VUSK_TRY(store.Save({.Name = "prefers-tabs", .Description = "…", .Type = "user"}));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace vusk::memory {

// "user", "feedback", "project" or "reference".
using Type = std::string;

inline constexpr char kIndexFile[] = "MEMORY.md";
inline constexpr char kArchiveDir[] = ".archive";
inline constexpr size_t kMaxMemoryFileBytes = size_t{1} << 20;

struct Memory {
  std::string Name;
  std::string Title;
  std::string Description;
  memory::Type Type;
  std::string Body;
};

struct ArchivedMemory {
  memory::Memory Memory;
  std::string Path;
  SystemTime ArchivedAt = kZeroTime;
};

// `s` trimmed and lower-cased when it is one of the four types, else "project".
Type NormalizeType(std::string_view s);
// Trimmed, lower-cased, every run of characters other than a-z and 0-9 made one "-", no "-" at
// either end. A name in Chinese characters only has an empty slug.
std::string Slug(std::string_view text);
// White-space runs joined by single blanks, trimmed.
std::string OneLine(std::string_view text);
// The one-line title, or the name with blanks for "-".
std::string DisplayTitle(std::string_view title, std::string_view name);

class Store {
 public:
  Store() = default;
  Store(std::string dir, std::string global_dir) : Dir(std::move(dir)), GlobalDir(std::move(global_dir)) {}

  std::string Dir;        // project memory folder; empty without a support directory
  std::string GlobalDir;  // global memory folder

  // The folder of a memory of type `t`.
  std::string DirFor(std::string_view t) const;
  // The merged index lines of both folders, sorted by slug, each ending in "\n"; "" when none.
  std::string Index() const;
  // The file of the memory named `name` (the global one shadows a project one).
  std::string Path(std::string_view name) const;
  // Writes the memory and its index line; returns the file's absolute path. A memory of the same
  // slug in the other folder is moved to that folder's archive.
  Result<std::string> Save(const Memory& m) const;
  // Moves the memory out of both folders into their archives; returns the archived path (the
  // project folder's when both moved one) or "" when it existed nowhere.
  Result<std::string> Archive(std::string_view name) const;
  Status Delete(std::string_view name) const;
  // Active memories of both folders, sorted by name; the global one wins a clash.
  std::vector<Memory> List() const;
  // Archived memories, newest first.
  std::vector<ArchivedMemory> ListArchived() const;

  // The folders every operation visits: global first, then project.
  std::vector<std::string> Dirs() const;
};

// The memory in one file (front matter and body); nullopt when it is not a regular file of at most
// 1 MiB. A file without front matter is all body, named after the file.
std::optional<Memory> LoadMemoryFile(const std::string& path);

// The store of working directory `cwd` under support directory `user_dir` (paths only).
Store StoreFor(const std::string& user_dir, const std::string& cwd);

}  // namespace vusk::memory
