// Listing one folder: for walkers that follow links, every entry with the kind of what it names,
// links and entries of unknown type resolved by examining their target (opening a folder never
// blocks, and a folder that cannot be read lists nothing); for private folders, without following
// any link, the folder itself included.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vusk::fileutil {

enum class EntryKind { kOther, kFile, kDir };  // kOther: anything else, or a broken link

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
};

// The entries of `dir` except "." and "..", sorted by name (byte order).
std::vector<DirEntry> ListDirResolved(const std::string& dir);
// The kind `path` names, following links; kOther when it cannot be examined.
EntryKind KindOf(const std::string& path);

// The entries of `dir` except "." and "..", sorted by name, each with its own kind (a link, a
// FIFO or an entry gone meanwhile is kOther); `dir` is opened without following a link. A missing
// folder keeps ENOENT on the error.
Result<std::vector<DirEntry>> ListDirNoFollow(const std::string& dir);

}  // namespace vusk::fileutil
