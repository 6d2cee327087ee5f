/*
 * Decides whether a path or an opened file is one of the key files or belongs to the support
 * folder. Current gathers the places, and Make turns them into absolute paths, link-resolved paths
 * and device/inode pairs that the query methods compare against. The result is kept process-wide
 * under a mutex and rebuilt when the text from Looks differs.
 */
#include "internal/config/stored_keys.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/config/mcpjson.h"
#include "internal/config/migrate.h"
#include "internal/config/paths.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"

namespace vusk::config {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool Beneath(std::string_view path, std::string_view dir) {
  // The general test would look for a slash at index 1, where "/etc" has its "e".
  if (dir == "/") return path.starts_with('/');
  // The slash test keeps siblings out: "/a/bc" starts with "/a/b", but has "c" at index 4.
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

std::string Real(const std::string& path) { return fileutil::RealPath(path).value_or(""); }

void AddId(std::vector<std::pair<dev_t, ino_t>>* ids, const std::string& path) {
  struct stat st {};
  // stat follows links, so the pair is the target's. A file that does not exist adds no pair and
  // is known by its paths alone.
  if (::stat(path.c_str(), &st) == 0) ids->emplace_back(st.st_dev, st.st_ino);
}

}  // namespace

std::string ResolvedPath(std::string_view path) {
  std::string cur = AbsPath(path);
  // The bound ends a cycle of links, which would otherwise be followed forever.
  for (int hops = 0; hops < 40; ++hops) {
    if (std::string real = Real(cur); !real.empty()) return real;
    char target[PATH_MAX];
    // readlink writes no terminating NUL, so the length comes from n. It fails on anything that is
    // not a link, which ends the walk.
    const ssize_t n = ::readlink(cur.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    const std::string_view to(target, static_cast<size_t>(n));
    // A relative target counts from the link's own folder: "/a/l" pointing to "../b/k" becomes
    // "/a/../b/k" before cleaning.
    cur = to.starts_with('/') ? fileutil::CleanPath(to)
                              : fileutil::CleanPath(fileutil::Dir(cur) + "/" + std::string(to));
  }
  // The last element does not resolve here, so its folder is resolved and the name put back. When
  // the folder does not resolve either, the path stays as the walk left it.
  const std::string dir = Real(fileutil::Dir(cur));
  return dir.empty() ? cur : fileutil::CleanPath(dir + "/" + fileutil::Base(cur));
}

// What every file a StoredKeyFiles was made from looks like, as itself and where its links
// lead: while that holds, their resolution and identities are still the same.
std::string Looks(const std::vector<std::string>& files, const std::string& support) {
  std::string out;
  auto look = [&out](const std::string& path) {
    out += path;
    // The first pass describes the entry itself, the second what it leads to, so both a redirected
    // link and a replaced target change the text.
    for (int flags : {AT_SYMLINK_NOFOLLOW, 0}) {
      struct stat st {};
      if (::fstatat(AT_FDCWD, path.c_str(), &st, flags) != 0) {
        // The error number is part of the text, so a file that appears later makes the kept result
        // stale.
        out += " -" + std::to_string(errno);
        continue;
      }
      out += " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
             std::to_string(st.st_mode) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
             std::to_string(st.st_ctim.tv_nsec);
    }
    out += "\n";
  };
  for (const std::string& file : files) {
    if (!file.empty()) look(AbsPath(file));
  }
  if (!support.empty()) look(AbsPath(support));
  return out;
}

StoredKeyFiles StoredKeyFiles::Current() {
  std::vector<std::string> files = legacyCredentialsPaths();
  files.push_back(UserCredentialsPath());
  files.push_back(legacyConfigPath());
  const std::string support_dir = userSupportDir();
  // Asked for by every tool's guard: made once, and again when any of its files changed.
  static std::mutex mu;
  static std::string kept_looks;
  static StoredKeyFiles kept;
  const std::string looks = Looks(files, support_dir);
  {
    std::lock_guard lock(mu);
    if (!kept_looks.empty() && looks == kept_looks) return kept;
  }
  // Make runs without the lock, so two threads may both build and the later one is kept. The looks
  // were taken before it: a file that changes in between gives a different text at the next call
  // and is resolved again.
  StoredKeyFiles out = Make(files, support_dir);
  std::lock_guard lock(mu);
  kept_looks = looks;
  kept = out;
  return out;
}

StoredKeyFiles StoredKeyFiles::Make(const std::vector<std::string>& files,
                                    const std::string& support) {
  StoredKeyFiles out;
  for (const std::string& file : files) {
    if (file.empty()) continue;
    const std::string abs = AbsPath(file);
    out.paths_.push_back(abs);
    out.names_.push_back(fileutil::Base(abs));
    if (std::string real = ResolvedPath(abs); real != abs) out.paths_.push_back(real);
    AddId(&out.ids_, abs);
  }
  if (!support.empty()) {
    const std::string abs = AbsPath(support);
    out.support_.push_back(abs);
    if (std::string real = Real(abs); !real.empty() && real != abs) out.support_.push_back(real);
    AddId(&out.support_ids_, abs);
  }
  return out;
}

bool StoredKeyFiles::Holds(std::string_view path) const {
  if (path.empty()) return false;
  const std::string abs = AbsPath(path);
  if (Contains(paths_, abs)) return true;
  struct stat st {};
  // The identity catches hard links and other names that no stored path spells.
  if (::stat(abs.c_str(), &st) == 0 && HoldsOpened(st)) return true;
  // A file not there yet under the same name, reached through links.
  if (!Contains(names_, fileutil::Base(abs))) return false;
  return Contains(paths_, ResolvedPath(abs));
}

bool StoredKeyFiles::HoldsOpened(const struct stat& st) const {
  return std::any_of(ids_.begin(), ids_.end(), [&](const auto& id) {
    return st.st_dev == id.first && st.st_ino == id.second;
  });
}

bool StoredKeyFiles::InSupportFolder(std::string_view path) const {
  if (path.empty()) return false;
  const std::string abs = AbsPath(path);
  const std::string real = ResolvedPath(abs);
  return std::any_of(support_.begin(), support_.end(), [&](const std::string& dir) {
    // Either form is enough: a path spelled inside the folder counts even if a link leads out of
    // it, and so does an outside path that leads in.
    return Beneath(abs, dir) || Beneath(real, dir);
  });
}

bool StoredKeyFiles::IsSupportFolder(const struct stat& st) const {
  return std::any_of(support_ids_.begin(), support_ids_.end(), [&](const auto& id) {
    return st.st_dev == id.first && st.st_ino == id.second;
  });
}

}  // namespace vusk::config
