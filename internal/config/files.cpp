#include "internal/config/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "internal/config/paths.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::config {

namespace {

// What tells one version of a file from another without reading it.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileIdentity Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The configuration files are read many times per process (each component loads the settings
// again): their bytes are kept and read again only when the file's identity changed. Only small
// files are kept.
class ReadCache {
 public:
  static constexpr size_t kMaxKeptBytes = 1 << 20;

  static ReadCache& Get() {
    static ReadCache* cache = new ReadCache();  // never destroyed: used until the very end
    return *cache;
  }

  std::optional<std::string> Find(const std::string& key, const FileIdentity& id) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(key);
    if (it == kept_.end() || !(it->second.id == id)) return std::nullopt;
    return it->second.text;
  }
  void Keep(const std::string& key, const FileIdentity& id, const std::string& text) {
    if (text.size() > kMaxKeptBytes) return;
    std::lock_guard lock(mu_);
    kept_[key] = {id, text};
  }

 private:
  struct Kept {
    FileIdentity id;
    std::string text;
  };
  std::mutex mu_;
  std::map<std::string, Kept> kept_;
};

}  // namespace

Result<std::optional<std::string>> readFileIfExists(const std::string& path, size_t max_bytes,
                                                    const fileutil::ReadOptions& how) {
  fileutil::ReadOptions opts = how;
  opts.max_bytes = max_bytes > 0 ? max_bytes : fileutil::kMaxWholeFileBytes;
  // Beneath a root, a relative path counts from that root; ours count from the working folder.
  const std::string target = opts.beneath.empty() ? path : AbsPath(path);
  const std::string key = target + '\0' + (opts.follow_links ? "1" : "0") + opts.beneath + '\0' +
                          std::to_string(opts.max_bytes);
  // A file whose identity (device, inode, size, times) is that of the one read before is that
  // file, which passed every check then: one look at it stands for opening it again. Anything
  // else is opened with every check.
  struct stat seen {};
  const bool there = ::fstatat(AT_FDCWD, target.c_str(), &seen, opts.follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  // Nothing there: that one look is the whole answer, as an open would only say the same (a
  // missing credentials file is asked for by every lookup of a key). Beneath a root it is so for
  // a file right in the root, whose own name is all an open beneath it would resolve.
  if (!there && errno == ENOENT &&
      (opts.beneath.empty() || fileutil::Dir(target) == fileutil::CleanPath(AbsPath(opts.beneath)))) {
    return std::optional<std::string>();
  }
  if (there && S_ISREG(seen.st_mode)) {
    if (std::optional<std::string> kept = ReadCache::Get().Find(key, FileIdentity::Of(seen))) return kept;
  }
  Result<fileutil::UniqueFd> fd = fileutil::OpenRegularFile(target, opts);
  if (!fd.ok()) {
    if (fileutil::ErrnoOf(fd.error()) == ENOENT) return std::optional<std::string>();
    return std::move(fd).error();
  }
  struct stat st {};
  const bool known = ::fstat(fd->get(), &st) == 0;
  if (known) {
    if (std::optional<std::string> kept = ReadCache::Get().Find(key, FileIdentity::Of(st))) {
      return kept;
    }
  }
  Result<std::string> text = fileutil::ReadAllCapped(fd->get(), opts.max_bytes, target);
  if (!text.ok()) return std::move(text).error();
  if (known) ReadCache::Get().Keep(key, FileIdentity::Of(st), *text);
  return std::optional<std::string>(std::move(*text));
}

fileutil::ReadOptions projectFileReadOptions(const std::string& path) {
  return {.follow_links = false, .beneath = fileutil::Dir(path)};
}

Result<SaveTarget> readSaveTarget(const std::string& path, size_t max_bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return SaveTarget{};
    return fileutil::OsError("lstat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return Error::New(path + " is a link; a save does not replace it");
  if (!S_ISREG(st.st_mode)) {
    return Error::New(path + " is " + std::string(fileutil::FileKindName(st.st_mode)) +
                      ", not a regular file");
  }
  SaveTarget target;
  target.mode = st.st_mode & 0777;
  target.text = VUSK_TRY(readFileIfExists(path, max_bytes));
  // Gone between the look and the read: another writer replaced it; nothing to keep.
  if (!target.text) target.mode = 0;
  return target;
}

Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Ok() : fileutil::OsError("mkdir", dir, ENOTDIR);
  }
  VUSK_TRY(makeDirs(fileutil::Dir(dir), mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fileutil::OsError("mkdir", dir, errno);
  }
  return Ok();
}

}  // namespace vusk::config
