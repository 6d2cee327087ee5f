// Listing one folder for walkers that follow links: every entry with the kind of what it names,
// links and entries of unknown type resolved by examining their target. Opening a folder never
// blocks, and a folder that cannot be read lists nothing.
#pragma once

#include <string>
#include <vector>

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

}  // namespace vusk::fileutil
