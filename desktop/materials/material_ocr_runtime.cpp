// The OCR runtime folder: handle-confined directories, the embedded runtime files written in
// atomically, and the ready marker.
#include "desktop/materials/material_ocr_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/write_all.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// This value is both set on new files and demanded exactly when they are read back. If it changes,
// files already on disk with the former mode are refused with an error, not rewritten.
constexpr mode_t kRuntimeFileMode = 0644;
constexpr char kMarker[] = ".runtime-ready";

// Serialises the writers of the runtime's files (source, marker) within the process.
std::mutex& runtimeFilesMu() {
  // The mutex is not recursive. The source writer, the marker writer and the marker remover hold
  // it for their whole body, so none of them may call another.
  static std::mutex mu;
  return mu;
}

// An inode number is unique only within one device, so both fields are needed. Equality says it is
// the same entry and nothing about its contents or mode.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Puts the further errors on lines of their own below the first. The result is built from text
// alone, so callers test for absence before joining.
Error Joined(Error first, const std::vector<Error>& more) {
  std::string text = first.Text();
  for (const Error& e : more) text += "\n" + e.Text();
  return Error::New(text);
}

// Nothing, or the failure of a status query of `name` in `dir` without following links.
Status StatAt(int dir, const std::string& name, struct stat& st) {
  // A link is described as itself, which is what allows the S_ISLNK tests of the callers to see
  // it.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fileutil::OsError("stat", name, errno);
  return Ok();
}

// Only ENOENT counts as absence. A failure such as EACCES stays an error, so an entry that cannot
// be examined is not taken for one that may be created.
bool Absent(const Error& e) { return fileutil::ErrnoOf(e) == ENOENT; }

}  // namespace

// Yields path text only and looks at nothing on disk. Callers clean their own argument before
// comparing it with this result.
Result<std::string> materialOCRRuntimeRoot() {
  const std::string home = config::userHomeDir();
  if (home.empty()) return Error::New("无法确定当前用户的主目录");
  return fileutil::CleanPath(home + "/.vusk/material-ocr");
}

// A slash would let one call walk several components, while O_NOFOLLOW guards only the last. A
// zero byte would cut the name at c_str(): "a\0b" would be opened as "a".
bool validMaterialOCRLeafName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<materialOCRDirectory> openPinnedMaterialOCRDirectory(std::string_view path) {
  const std::string clean = fileutil::CleanPath(path);
  struct stat before {};
  if (::lstat(clean.c_str(), &before) != 0) return fileutil::OsError("stat", clean, errno);
  if (S_ISLNK(before.st_mode) || !S_ISDIR(before.st_mode)) return Error::New("OCR 运行时路径不是安全目录：" + clean);
  // O_DIRECTORY and O_NOFOLLOW make the open itself fail if the last component has meanwhile
  // become a file or a link.
  materialOCRDirectory dir{clean, UniqueFd(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
  struct stat after {};
  // A real directory put in place between lstat and open passes the flags, but its inode differs
  // from the one recorded in `before`, so it is refused here. A failed open gives the same
  // message.
  if (!dir.root.valid() || ::fstat(dir.root.get(), &after) != 0 || !S_ISDIR(after.st_mode) ||
      !SameFile(before, after)) {
    return Error::New("OCR 运行时目录在打开时发生变化：" + clean);
  }
  return dir;
}

// Examines the name, creates it if asked, opens it, confirms its identity and only then deals with
// its mode. The child holds its own descriptor, so it stays usable after the parent is closed.
Result<materialOCRDirectory> openMaterialOCRChildDirectory(const materialOCRDirectory& parent, std::string_view name,
                                                           bool create, bool private_dir) {
  if (!validMaterialOCRLeafName(name)) return Error::New("OCR 运行时子目录名无效");
  const std::string leaf(name);
  struct stat before {};
  if (auto st = StatAt(parent.root.get(), leaf, before); !st.ok()) {
    if (!create || !Absent(st.error())) return std::move(st).error();
    // EEXIST is accepted because another process may have created the entry since the query.
    // Whatever is there then passes through the same tests as an older entry.
    if (::mkdirat(parent.root.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
      return fileutil::OsError("mkdir", leaf, errno);
    }
    // The first query failed and left nothing usable in `before`, so it is filled again for the
    // type and identity tests below.
    VUSK_TRY(StatAt(parent.root.get(), leaf, before));
  }
  if (S_ISLNK(before.st_mode) || !S_ISDIR(before.st_mode)) return Error::New("OCR 运行时子路径不是安全目录：" + leaf);
  materialOCRDirectory child{parent.path + "/" + leaf,
                             UniqueFd(::openat(parent.root.get(), leaf.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
  struct stat after {};
  if (!child.root.valid() || ::fstat(child.root.get(), &after) != 0 || !S_ISDIR(after.st_mode) ||
      !SameFile(before, after)) {
    return Error::New("OCR 运行时子目录在打开时发生变化：" + leaf);
  }
  // Without `private_dir` the mode is neither changed nor examined, even for a directory just
  // created.
  if (!private_dir) return child;
  // The mode is set and read through the opened directory itself, never through the name.
  std::vector<Error> failures;
  UniqueFd self(::openat(child.root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat mode {};
  if (!self.valid()) {
    failures.push_back(fileutil::OsError("open", child.path, errno));
  } else {
    // This also tightens an existing directory: one at 0755 becomes 0700 with `create`, but is
    // refused below without it. The query follows the change so that it reads the resulting mode.
    if (create && ::fchmod(self.get(), 0700) != 0) failures.push_back(fileutil::OsError("chmod", child.path, errno));
    if (::fstat(self.get(), &mode) != 0) failures.push_back(fileutil::OsError("stat", child.path, errno));
  }
  if (!failures.empty()) return Joined(failures.front(), {failures.begin() + 1, failures.end()});
  // The mask includes the setuid, setgid and sticky bits, so 02700 is refused just as 0750 is.
  if ((mode.st_mode & 07777) != 0700) return Error::New("OCR 运行时私有目录权限不安全：" + child.path);
  return child;
}

Result<materialOCRDirectory> openMaterialOCRRuntime(bool create) {
  const std::string home = config::userHomeDir();
  if (home.empty()) return Error::New("无法确定当前用户的主目录");
  // The home folder must be a real directory, but its mode is not examined; exact 0700 applies to
  // the two levels below. Both intermediate handles may close on return, since the result has its
  // own.
  materialOCRDirectory home_dir = VUSK_TRY(openPinnedMaterialOCRDirectory(home));
  materialOCRDirectory product =
      VUSK_TRY_CTX(openMaterialOCRChildDirectory(home_dir, ".vusk", create, true), "打开私有 OCR 配置目录");
  return VUSK_TRY_CTX(openMaterialOCRChildDirectory(product, "material-ocr", create, true), "打开私有 OCR 运行目录");
}

Result<materialOCRDirectory> openExistingMaterialOCRRuntimePath(std::string_view path) {
  auto root = materialOCRRuntimeRoot();
  // The argument is only compared. The folder is then opened afresh from the home directory, not
  // from the caller's text.
  if (!root.ok() || fileutil::CleanPath(path) != *root) return Error::New("OCR 运行时目录不是当前用户的私有目录");
  return openMaterialOCRRuntime(false);
}

Result<std::string> readMaterialOCRRuntimeFile(int dir, std::string_view name, mode_t perm, uint64_t limit) {
  if (!validMaterialOCRLeafName(name)) return Error::New("OCR 运行时文件名无效");
  const std::string leaf(name);
  struct stat before {};
  VUSK_TRY(StatAt(dir, leaf, before));
  if (S_ISLNK(before.st_mode) || !S_ISREG(before.st_mode)) return Error::New("OCR 运行时文件不是安全普通文件：" + leaf);
  // Refuses an oversized file before any of it is read. The loop repeats the test because the file
  // may grow after this query.
  if (static_cast<uint64_t>(before.st_size) > limit) return Error::New("OCR 运行时文件超过安全上限：" + leaf);
  // O_NONBLOCK keeps the open from hanging if a FIFO has replaced the file since the query; the
  // type test on the descriptor then refuses it.
  UniqueFd fd(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fileutil::OsError("open", leaf, errno);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !S_ISREG(after.st_mode) || !SameFile(before, after)) {
    return Error::New("OCR 运行时文件在打开时发生变化：" + leaf);
  }
  // The mode must match exactly, not merely be strict enough: a 0600 file is refused where 0644 is
  // expected.
  if ((after.st_mode & 0777) != perm) return Error::New("OCR 运行时文件权限不安全：" + leaf);
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileutil::OsError("read", leaf, errno);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Tested after each block, so memory exceeds the limit by at most one buffer before the read
    // is abandoned.
    if (bytes.size() > limit) return Error::New("OCR 运行时文件超过安全上限：" + leaf);
  }
  return bytes;
}

// Success means the name is free or was a regular file that could be opened. Size, mode and
// contents are not judged here.
Status preflightMaterialOCRRuntimeTarget(int dir, std::string_view name) {
  if (!validMaterialOCRLeafName(name)) return Error::New("OCR 运行时文件名无效");
  const std::string leaf(name);
  struct stat before {};
  if (auto st = StatAt(dir, leaf, before); !st.ok()) {
    if (Absent(st.error())) return Ok();
    return std::move(st).error();
  }
  if (S_ISLNK(before.st_mode) || !S_ISREG(before.st_mode)) return Error::New("OCR 运行时目标不是安全普通文件：" + leaf);
  std::vector<Error> failures;
  UniqueFd fd(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat after {};
  bool same = false;
  if (!fd.valid()) {
    failures.push_back(fileutil::OsError("open", leaf, errno));
  } else if (::fstat(fd.get(), &after) != 0) {
    failures.push_back(fileutil::OsError("stat", leaf, errno));
  } else {
    same = S_ISREG(after.st_mode) && SameFile(before, after);
  }
  // Closed by hand so that a failure can be reported; release() gives up ownership first, so the
  // descriptor is not closed twice.
  if (fd.valid() && ::close(fd.release()) != 0) failures.push_back(fileutil::OsError("close", leaf, errno));
  if (!same || !failures.empty()) return Joined(Error::New("OCR 运行时目标在打开时发生变化：" + leaf), failures);
  return Ok();
}

// Creates nothing and does not look at the mode; a missing directory is success.
Status preflightMaterialOCRRuntimeDirectory(int dir, std::string_view name) {
  if (!validMaterialOCRLeafName(name)) return Error::New("OCR 运行时目录名无效");
  const std::string leaf(name);
  struct stat before {};
  if (auto st = StatAt(dir, leaf, before); !st.ok()) {
    if (Absent(st.error())) return Ok();
    return std::move(st).error();
  }
  if (S_ISLNK(before.st_mode) || !S_ISDIR(before.st_mode)) return Error::New("OCR 运行时目标不是安全目录：" + leaf);
  UniqueFd fd(::openat(dir, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat after {};
  if (!fd.valid()) return Joined(Error::New("OCR 运行时目录在打开时发生变化：" + leaf), {fileutil::OsError("open", leaf, errno)});
  if (::fstat(fd.get(), &after) != 0 || !S_ISDIR(after.st_mode) || !SameFile(before, after)) {
    return Error::New("OCR 运行时目录在打开时发生变化：" + leaf);
  }
  return Ok();
}

Result<materialOCRTempFile> createMaterialOCRRuntimeTemp(int dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    materialOCRTempFile tmp;
    tmp.name = std::string(prefix) + VUSK_TRY(RandomHex(12)) + ".tmp";
    // O_EXCL turns a name already in use into EEXIST, and the loop draws a new one. Any other
    // error ends the attempts at once.
    tmp.fd = UniqueFd(::openat(dir, tmp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The caller takes over the file on disk as well as the descriptor; closing the latter does
    // not remove the former.
    if (tmp.fd.valid()) return tmp;
    if (errno != EEXIST) return fileutil::OsError("create", tmp.name, errno);
  }
  return Error::New("无法创建唯一 OCR 运行时临时文件");
}

Status writeEmbeddedRuntimeFileAt(int dir, std::string_view name, std::string_view content, mode_t perm) {
  // The spare byte lets a slightly longer file be read and found different. For 100 bytes of
  // content the limit is 101: a differing file of 100 or 101 bytes is replaced, one of 102 is an
  // error and stays.
  auto existing = readMaterialOCRRuntimeFile(dir, name, perm, content.size() + 1);
  if (existing.ok() && *existing == content) return Ok();
  // Only a missing file may continue to the write. A link, a wrong mode or an oversized file ends
  // here untouched.
  if (!existing.ok() && !Absent(existing.error())) return std::move(existing).error();
  VUSK_TRY(preflightMaterialOCRRuntimeTarget(dir, name));
  materialOCRTempFile tmp = VUSK_TRY(createMaterialOCRRuntimeTemp(dir, ".halvane-ocr-"));
  bool renamed = false;
  // The temporary never outlives a failed replacement.
  struct Cleanup {
    int dir;
    const std::string& name;
    bool& renamed;
    // The guard is declared after `tmp` and so destroyed before it, which keeps the reference to
    // the name valid.
    ~Cleanup() {
      if (!renamed) ::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{dir, tmp.name, renamed};
  VUSK_TRY(fileutil::WriteAll(tmp.fd.get(), content, tmp.name));
  // The file was created 0600, and creation modes are also cut by the umask. fchmod is not, so the
  // exact mode that the later read demands is reached.
  if (::fchmod(tmp.fd.get(), perm) != 0) return fileutil::OsError("chmod", tmp.name, errno);
  // The data is flushed before the rename, so that after a crash the final name does not point at
  // contents that were not yet stored.
  if (::fsync(tmp.fd.get()) != 0) return fileutil::OsError("sync", tmp.name, errno);
  if (::close(tmp.fd.release()) != 0) return fileutil::OsError("close", tmp.name, errno);
  // Repeated because the target may have changed while the temporary was being written.
  VUSK_TRY(preflightMaterialOCRRuntimeTarget(dir, name));
  const std::string leaf(name);
  // Both names lie in one directory, so the rename is atomic: a reader sees the old file or the
  // new one, not a partial one.
  if (::renameat(dir, tmp.name.c_str(), dir, leaf.c_str()) != 0) {
    return fileutil::OsError2("rename", tmp.name, leaf, errno);
  }
  // From here the temporary name no longer exists, so the guard must leave it alone even if the
  // check below fails.
  renamed = true;
  ::fsync(dir);
  // Reads the file back through its final name, so success means that contents and mode were seen
  // in place.
  auto again = readMaterialOCRRuntimeFile(dir, name, perm, content.size() + 1);
  if (again.ok() && *again == content) return Ok();
  std::vector<Error> why;
  if (!again.ok()) why.push_back(std::move(again).error());
  return Joined(Error::New("OCR 运行时文件原子替换校验失败"), why);
}

// A missing file is an error here, unlike in the preflight functions. Nothing is repaired.
Status materialOCRRuntimeFileCurrent(int dir, std::string_view name, std::string_view content) {
  const std::string bytes = VUSK_TRY(readMaterialOCRRuntimeFile(dir, name, kRuntimeFileMode, content.size() + 1));
  if (bytes != content) return Error::New(std::string(name) + " differs from the program's copy");
  return Ok();
}

Status ensureMaterialOCRManagedDirectories(const materialOCRDirectory& runtime) {
  // The top-level names are all examined before the first is created, so a bad "cache" stops the
  // call before ".venv" is made.
  for (const char* name : {".venv", "models", "ocr-cache", "python", "cache"}) {
    VUSK_TRY(preflightMaterialOCRRuntimeDirectory(runtime.root.get(), name));
  }
  for (const char* name : {".venv", "ocr-cache", "python", "cache"}) {
    VUSK_TRY(openMaterialOCRChildDirectory(runtime, name, true, true));
  }
  // These handles are kept because the nested directories are opened through them.
  materialOCRDirectory models = VUSK_TRY(openMaterialOCRChildDirectory(runtime, "models", true, true));
  materialOCRDirectory paddlex = VUSK_TRY(openMaterialOCRChildDirectory(models, "paddlex", true, true));
  VUSK_TRY(openMaterialOCRChildDirectory(models, "huggingface", true, true));
  for (const char* name : {"temp", "locks", "func_ret"}) {
    VUSK_TRY(openMaterialOCRChildDirectory(paddlex, name, true, true));
  }
  return Ok();
}

// Walks the same tree as ensureMaterialOCRManagedDirectories but creates nothing and changes no
// mode; a missing directory is an error. A directory added to one function must be added to the
// other.
Status validateMaterialOCRStatusDirectories(const materialOCRDirectory& runtime) {
  for (const char* name : {".venv", "ocr-cache", "python", "cache"}) {
    VUSK_TRY(openMaterialOCRChildDirectory(runtime, name, false, false));
  }
  materialOCRDirectory models = VUSK_TRY(openMaterialOCRChildDirectory(runtime, "models", false, false));
  materialOCRDirectory paddlex = VUSK_TRY(openMaterialOCRChildDirectory(models, "paddlex", false, false));
  VUSK_TRY(openMaterialOCRChildDirectory(models, "huggingface", false, false));
  for (const char* name : {"temp", "locks", "func_ret"}) {
    VUSK_TRY(openMaterialOCRChildDirectory(paddlex, name, false, false));
  }
  return Ok();
}

Result<materialOCRSource> ensureMaterialOCRSource() {
  std::lock_guard lock(runtimeFilesMu());
  materialOCRDirectory runtime = VUSK_TRY(openMaterialOCRRuntime(true));
  // Both targets are examined before either is written, so an unusable requirements.txt is found
  // while ocr_agent.py is still unchanged.
  VUSK_TRY(preflightMaterialOCRRuntimeTarget(runtime.root.get(), "ocr_agent.py"));
  VUSK_TRY(preflightMaterialOCRRuntimeTarget(runtime.root.get(), "requirements.txt"));
  VUSK_TRY(ensureMaterialOCRManagedDirectories(runtime));
  VUSK_TRY(writeEmbeddedRuntimeFileAt(runtime.root.get(), "ocr_agent.py", embeddedMaterialOCRScript(), kRuntimeFileMode));
  VUSK_TRY(writeEmbeddedRuntimeFileAt(runtime.root.get(), "requirements.txt", embeddedMaterialOCRRequirements(),
                                      kRuntimeFileMode));
  // Only path text is returned; the folder's handle closes with this function.
  return materialOCRSource{runtime.path, runtime.path + "/ocr_agent.py"};
}

std::string materialOCRRuntimeFingerprint() {
  Sha256Stream sha;
  sha.Update(embeddedMaterialOCRScript());
  // The zero byte marks where the script ends: "ab" with "c" and "a" with "bc" would otherwise
  // hash alike. The length is given because a bare "\0" literal would convert to an empty view.
  sha.Update(std::string_view("\0", 1));
  sha.Update(embeddedMaterialOCRRequirements());
  return sha.Hex();
}

// Does not examine the installation, so the caller must have completed it first. The folder must
// already exist. A marker from another script or list has the same length and is therefore
// replaced.
Status writeMaterialOCRReadyMarker(std::string_view root) {
  std::lock_guard lock(runtimeFilesMu());
  materialOCRDirectory runtime = VUSK_TRY(openExistingMaterialOCRRuntimePath(root));
  return writeEmbeddedRuntimeFileAt(runtime.root.get(), kMarker, materialOCRRuntimeFingerprint() + "\n",
                                    kRuntimeFileMode);
}

Status removeMaterialOCRReadyMarker(std::string_view root) {
  std::lock_guard lock(runtimeFilesMu());
  materialOCRDirectory runtime = VUSK_TRY(openExistingMaterialOCRRuntimePath(root));
  struct stat st {};
  if (auto s = StatAt(runtime.root.get(), kMarker, st); !s.ok()) {
    // Removing an absent marker succeeds, so the call can be repeated.
    if (Absent(s.error())) return Ok();
    return std::move(s).error();
  }
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return Error::New("OCR 运行时就绪标记不是安全普通文件");
  if (::unlinkat(runtime.root.get(), kMarker, 0) != 0) return fileutil::OsError("remove", kMarker, errno);
  ::fsync(runtime.root.get());
  return Ok();
}

bool materialOCRModelsReadyAt(int dir) {
  // Any failure to read, including a wrong mode or a link, simply means not ready.
  auto bytes = readMaterialOCRRuntimeFile(dir, kMarker, kRuntimeFileMode, kMaxMaterialOCRMarkerBytes);
  // Trimming drops the newline the writer adds. A change to the script or the list changes the
  // fingerprint, so an older marker stops matching.
  return bytes.ok() && TrimSpace(*bytes) == materialOCRRuntimeFingerprint();
}

bool materialOCRModelsReady(std::string_view path) {
  auto root = materialOCRRuntimeRoot();
  // The user's own runtime path is opened with the 0700 tests on both levels; another path is only
  // pinned. No lock is taken, because the marker is replaced by rename.
  auto dir = root.ok() && fileutil::CleanPath(path) == *root ? openMaterialOCRRuntime(false)
                                                              : openPinnedMaterialOCRDirectory(path);
  return dir.ok() && materialOCRModelsReadyAt(dir->root.get());
}

}  // namespace vusk::desktop
