// The files that hold the product's stored keys: the credentials file, the older `credentials`
// files that the key import reads, and the old JSON configuration (which held a key); and the
// support folder they live in (sessions, archive, keys). No file tool and no "@" reference
// reads, changes or lists the key files, because the model would see the keys; references do
// not reach into the support folder either.
//
// A file is known by its path and by its device and inode, so "..", symbolic links (also ones
// that dangle), hard links and bind mounts all name the same file.
//
//   const config::StoredKeyFiles keys = config::StoredKeyFiles::Current();
//   if (keys.Holds(path)) return refusal;
//   if (keys.HoldsOpened(st)) return refusal;  // what was opened, after the check
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vusk::config {

class StoredKeyFiles {
 public:
  // The files as the environment places them now.
  static StoredKeyFiles Current();
  // Whether `path` (relative paths against the process's current folder) names one of them.
  bool Holds(std::string_view path) const;
  // Whether an opened file (its fstat) is one of them: a name checked before the open may have
  // been swapped for a link since.
  bool HoldsOpened(const struct stat& st) const;
  // Whether `path` is the support folder or lies inside it (links resolved).
  bool InSupportFolder(std::string_view path) const;
  // Whether an opened file or folder (its fstat) is the support folder itself.
  bool IsSupportFolder(const struct stat& st) const;

 private:
  static StoredKeyFiles Make(const std::vector<std::string>& files, const std::string& support);
  std::vector<std::string> paths_;  // absolute and cleaned, real forms beside them
  std::vector<std::string> names_;  // their last components
  std::vector<std::pair<dev_t, ino_t>> ids_;
  std::vector<std::string> support_;  // the support folder, absolute and real
  std::vector<std::pair<dev_t, ino_t>> support_ids_;
};

// `path` made absolute with every link resolved, also a last element that does not exist yet
// or a link that dangles (followed by hand: a write through it lands where it points).
std::string ResolvedPath(std::string_view path);

}  // namespace vusk::config
