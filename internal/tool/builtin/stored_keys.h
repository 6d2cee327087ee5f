// The files that hold the product's stored keys: the credentials file, the older `credentials`
// files that the key import reads, and the old JSON configuration (which held a key). No file
// tool reads, changes or lists them, because the model would see the keys; the shell reaches
// them only through the sandbox, which hides them.
//
// A file is known by its path and by its device and inode, so "..", symbolic links, hard links
// and bind mounts all name the same file.
//
//   if (Status st = refuseStoredKeyFile(path); !st.ok()) return st.error();
//   const StoredKeyFiles keys = StoredKeyFiles::Current();
//   if (keys.Holds(entry)) continue;  // left out of a listing
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vusk::builtin {

class StoredKeyFiles {
 public:
  // The files as the environment places them now.
  static StoredKeyFiles Current();
  // Whether `path` (relative paths against the process's current folder) names one of them.
  bool Holds(std::string_view path) const;
  // Whether an opened file (its fstat) is one of them: a name checked before the open may have
  // been swapped for a link since.
  bool HoldsOpened(const struct stat& st) const;

 private:
  std::vector<std::string> paths_;  // absolute and cleaned, real forms beside them
  std::vector<std::string> names_;  // their last components
  std::vector<std::pair<dev_t, ino_t>> ids_;
};

// An error naming `path` when it is a stored-key file.
Status refuseStoredKeyFile(std::string_view path);
// The same for the file open at `fd`, read under the name `path`.
Status refuseStoredKeyDescriptor(int fd, std::string_view path);

// fileutil::ReadRegularFile (the default cap when `max_bytes` is 0) that refuses a stored-key
// file by what it opened.
Result<std::string> readRegularNonKeyFile(const std::string& path, std::size_t max_bytes = 0);

// Drops the search result lines ("path:line:text") that come from a stored-key file.
void dropStoredKeyLines(std::vector<std::string>* lines);

}  // namespace vusk::builtin
