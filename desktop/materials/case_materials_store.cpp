// The material store's folders and the file primitives every material writer uses.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "desktop/materials/case_materials.h"
#include "desktop/materials/material_private_replace_unix.h"
#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/write_all.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// Buffer size for copying, hashing and reading, so copying and hashing do not hold a whole
// material in memory.
constexpr size_t kChunk = 65536;

// Device and inode together identify a file whatever its name, which is how a replaced file or
// folder is noticed.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Mode 0600 whatever the creation mask did, then the data to disk.
Status SealFile(int fd, const std::string& name) {
  if (::fchmod(fd, 0600) != 0) return fileutil::OsError("chmod", name, errno);
  // Callers flush the data before a rename gives the file its final name, so that name should not
  // lead to missing data after a crash.
  if (::fsync(fd) != 0) return fileutil::OsError("fsync", name, errno);
  return Ok();
}

// Fails if anything already has the name, even a symbolic link. A caller that gets a descriptor
// therefore knows the file is its own and may delete it when a later step fails.
Result<UniqueFd> CreateExclusive(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fileutil::OsError("create", name, errno);
  return fd;
}

}  // namespace

std::string trimMaterialSpace(std::string_view text) { return std::string(TrimSpace(text)); }

// The length must match exactly; upper and lower case digits are both accepted.
bool caseMaterialHex(std::string_view text, size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A passed deadline counts as a cancellation.
bool caseMaterialCancelled(const Error& error) { return error.Has(kCanceledCode) || error.Has(kDeadlineCode); }

// The new error is built from the texts alone, one per line.
Error joinCaseMaterialErrors(const std::vector<Error>& errors) {
  std::vector<std::string> lines;
  for (const Error& e : errors) lines.push_back(e.Text());
  return Error::New(Join(lines, "\n"));
}

std::string caseMaterialLocalTime() {
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  const auto whole = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The zone offset is passed in minutes: 28800 seconds east of UTC become 480. The time itself
  // was cut to whole seconds above.
  return FormatRFC3339Nano(whole, static_cast<int>(tm.tm_gmtoff / 60));
}

// Opens the case folder first, then 案件材料 inside it, then the working folders inside that, each
// through the handle of its parent. The first failure returns, and the partly filled store is
// released with what it holds.
Result<std::unique_ptr<caseMaterialStore>> openCaseMaterialStore(std::string_view case_path,
                                                                 const caseMaterialImportHooks& hooks) {
  auto store = std::make_unique<caseMaterialStore>();
  store->casePath = fileutil::CleanPath(case_path);
  store->hooks = hooks;
  store->caseRoot = VUSK_TRY(openPinnedCaseMaterialRoot(store->casePath));
  struct Step {
    caseMaterialPinnedDir* dir;
    const char* name;
    const char* label;
  };
  // Must come before the loop, whose folders are all opened through this handle.
  auto materials = VUSK_TRY(ensurePinnedCaseMaterialDirectory(store->caseRoot.get(), store->casePath, "", "案件材料",
                                                               "案件材料", hooks));
  store->materials = {materials.relativePath, materials.absolutePath, std::move(materials.handle)};
  const Step steps[] = {{&store->raw, "原始材料", "原始材料"},
                        {&store->parsed, "解析结果", "解析结果"},
                        {&store->staging, ".import-staging", "导入暂存"},
                        {&store->quarantine, ".import-quarantine", "失败隔离"},
                        {&store->recovery, ".import-recovery", "恢复回执"}};
  for (const Step& s : steps) {
    // The parent's relative path is passed along because verifyPinnedDirectory later looks each
    // folder up from the case root by its stored relative path.
    auto d = VUSK_TRY(ensurePinnedCaseMaterialDirectory(store->materials.root.get(), store->materials.absolute,
                                                        store->materials.relative, s.name, s.label, hooks));
    *s.dir = {d.relativePath, d.absolutePath, std::move(d.handle)};
  }
  return store;
}

// Checks that the folder's path still leads to the directory held open since the store was set up.
// Writes go through the handle, so without this check files could land in a folder that has been
// moved away.
Status verifyPinnedDirectory(const caseMaterialStore* store, const caseMaterialPinnedDir& dir, std::string_view label) {
  if (store == nullptr || !store->caseRoot.valid() || !dir.root.valid()) return Error::New("案件材料目录句柄不可用");
  const std::string replaced = std::string(label) + "已被替换，拒绝继续";
  struct stat by_path {};
  // A symbolic link put in the folder's place is not followed; it fails the directory test and
  // counts as a replacement.
  if (::fstatat(store->caseRoot.get(), dir.relative.c_str(), &by_path, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(by_path.st_mode)) {
    return Error::New(replaced);
  }
  // Opening the dot through the handle reaches the held directory itself, wherever its name points
  // by now.
  UniqueFd self(::openat(dir.root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.valid()) return Error::New(std::string(label) + "句柄不可用");
  struct stat held {};
  if (::fstat(self.get(), &held) != 0 || !SameFile(held, by_path)) return Error::New(replaced);
  return Ok();
}

// Stops at the first folder that fails, whose label then appears in the error.
Status verifyImportDirectories(const caseMaterialStore& store) {
  VUSK_TRY(verifyPinnedDirectory(&store, store.materials, "案件材料目录"));
  VUSK_TRY(verifyPinnedDirectory(&store, store.raw, "原始材料目录"));
  VUSK_TRY(verifyPinnedDirectory(&store, store.parsed, "解析结果目录"));
  VUSK_TRY(verifyPinnedDirectory(&store, store.staging, "导入暂存目录"));
  return verifyPinnedDirectory(&store, store.quarantine, "失败隔离目录");
}

// Lists the names in the order the file system gives them, without the two dot entries; the result
// is not sorted.
Result<std::vector<std::string>> readCaseMaterialRootDirectory(int dir) {
  // A separate descriptor is opened because closedir closes the one it was given and reading moves
  // its position; the caller's handle is left as it was.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileutil::OsError("open", ".", errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fileutil::OsError("opendir", ".", err);
  }
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fileutil::OsError("readdir", ".", err);
  return out;
}

Result<std::string> randomCaseMaterialName(std::string_view prefix) {
  return std::string(prefix) + VUSK_TRY(RandomHex(16));
}

// Opens a file only if it is an ordinary one within the size limit, and proves that the descriptor
// belongs to the file that was checked: the name is looked up before and after opening, and both
// must agree with it.
Result<openedCaseMaterialFile> openCaseMaterialRegularFile(int dir, const std::string& name, uint64_t max,
                                                           bool allow_empty) {
  struct stat before {};
  if (::fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return fileutil::OsError("stat", name, errno);
  // The limit itself is allowed; an empty file passes only when the caller permits it.
  auto bounded = [&](const struct stat& st) {
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max && (allow_empty || st.st_size > 0);
  };
  if (!bounded(before)) return Error::New("案件材料文件不是安全的受限普通文件");
  openedCaseMaterialFile out;
  // Without O_NONBLOCK, a named pipe put there after the first check could block the open;
  // O_NOCTTY keeps a terminal from becoming the process's own.
  out.fd = UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!out.fd.valid()) return fileutil::OsError("open", name, errno);
  struct stat again {};
  // If the file is swapped between the check and the open, the first lookup differs from the
  // descriptor; if it is swapped just after, the second one does.
  if (::fstat(out.fd.get(), &out.st) != 0 || ::fstatat(dir, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(again.st_mode) || !bounded(out.st) || !SameFile(before, out.st) || !SameFile(again, out.st)) {
    return Error::New("案件材料文件在打开时发生变化");
  }
  return out;
}

// Hashes from the start whatever the descriptor's position, and on success leaves it at the start
// again for the next reader.
Result<std::string> hashCaseMaterialFile(int fd, uint64_t max) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fileutil::OsError("seek", "material", errno);
  Sha256Stream sha;
  std::string buf(kChunk, '\0');
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileutil::OsError("read", "material", errno);
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Counted while reading, because the file can grow after its size was checked.
    if (total > max) return Error::New("待核验材料超过安全上限");
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return fileutil::OsError("seek", "material", errno);
  return sha.Hex();
}

namespace {

// The copy, exclusive and sealed; its folder flushed only when the copy is the file's final place.
Status CopyExclusive(int source, int dir, const std::string& name, std::string_view label,
                     const caseMaterialImportHooks& hooks, bool sync) {
  // Accepts a valid final name, or one beginning with a full stop, as temporary files may have.
  if (!validCompletedCaseMaterialName(name) && (name.empty() || name[0] != '.')) {
    return Error::New("案件材料目标名称无效");
  }
  // The same source can be copied twice, when placeCaseMaterialFileWholeRoot falls back to writing
  // in place, so each copy starts from the beginning.
  if (::lseek(source, 0, SEEK_SET) < 0) return fileutil::OsError("seek", "source", errno);
  VUSK_TRY(hooks.authorize());
  // A failure here returns directly, without the cleanup below: the name may belong to a file that
  // was there before.
  UniqueFd out = VUSK_TRY(CreateExclusive(dir, name));
  // Used only once the file has been created here; it closes the copy and then removes it, so a
  // failed copy leaves no partial file.
  auto fail = [&](Error e) -> Status {
    out = UniqueFd();
    ::unlinkat(dir, name.c_str(), 0);
    return e;
  };
  std::string buf(kChunk, '\0');
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(source, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileutil::OsError("read", "source", errno));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The total is checked before the block is written, so the copy does not grow past the limit.
    if (total > kMaxCaseMaterialSourceBytes) return fail(Error::New("文件超过 200MB 限制"));
    if (Status w = fileutil::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), name); !w.ok()) {
      return fail(w.error());
    }
  }
  if (Status s = SealFile(out.get(), name); !s.ok()) return fail(s.error());
  // The descriptor is released first so that it is not closed a second time. Closing is checked
  // because some file systems report a failed write only then.
  if (::close(out.release()) != 0) return fail(fileutil::OsError("close", name, errno));
  if (!sync) return Ok();
  if (Status s = syncCaseMaterialDirectory(dir, label, hooks); !s.ok()) return fail(s.error());
  return Ok();
}

}  // namespace

// Writes straight under the final name, so the file can be seen there while it is still
// incomplete; placeCaseMaterialFileWholeRoot avoids that where it can.
Status copyCaseMaterialFileToRoot(int source, int dir, const std::string& name, std::string_view label,
                                  const caseMaterialImportHooks& hooks) {
  return CopyExclusive(source, dir, name, label, hooks, true);
}

// Copies to a temporary name and then gives the finished file its final name without replacing
// anything. Three ways are tried in turn: exclusive rename, hard link, and a direct exclusive
// copy.
Status placeCaseMaterialFileWholeRoot(int source, int dir, const std::string& name, const std::string& temp,
                                     std::string_view label, const caseMaterialImportHooks& hooks) {
  // The prefix is required because the next step deletes whatever has the temporary name.
  if (!validCompletedCaseMaterialName(name) || !temp.starts_with(kCaseMaterialTempPrefix)) {
    return Error::New("案件材料目标名称无效");
  }
  // A temporary file of this name is only ever this transaction's own, left by a kill.
  if (::unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT) return fileutil::OsError("remove", temp, errno);
  // No folder flush yet: only the final name has to last, and the folder is flushed after the
  // rename.
  VUSK_TRY(CopyExclusive(source, dir, temp, label, hooks, false));
  // Asked again because copying a large file takes time and permission may have ended meanwhile.
  VUSK_TRY(hooks.authorize());
  int err = 0;
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    // Folders whose file system has no exclusive rename (some network and FUSE mounts) still
    // get the file whole through a second link.
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
      // A link also fails when the name is taken, so an existing file is kept here as well. On
      // success the temporary name is just a second link and is removed.
      err = ::linkat(dir, temp.c_str(), dir, name.c_str(), 0) == 0 ? 0 : errno;
      if (err == 0) ::unlinkat(dir, temp.c_str(), 0);
    }
  }
  if (err != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    // No link either (FAT): the file is written in place, as exclusively as before.
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS) {
      // Copies from the source again, as the temporary file has just been deleted. A name that is
      // already taken does not come here; it is reported as an error below.
      return copyCaseMaterialFileToRoot(source, dir, name, label, hooks);
    }
    return fileutil::OsError2("rename", temp, name, err);
  }
  // If this flush fails, the error is returned while the file stays under its final name.
  return syncCaseMaterialDirectory(dir, label, hooks);
}

// For files that must not exist yet. The content goes directly under the final name, and the file
// is removed again if any step after its creation fails.
Status writeCaseMaterialFileNoReplaceRoot(int dir, const std::string& name, std::string_view bytes, uint64_t max,
                                          std::string_view label, const caseMaterialImportHooks& hooks) {
  if (bytes.size() > max) return Error::New("案件材料文件超过安全上限");
  VUSK_TRY(hooks.authorize());
  UniqueFd out = VUSK_TRY(CreateExclusive(dir, name));
  Status st = fileutil::WriteAll(out.get(), bytes, name);
  // Each step runs only if those before it succeeded, so the status holds the first error.
  if (st.ok()) st = SealFile(out.get(), name);
  if (st.ok() && ::close(out.release()) != 0) st = fileutil::OsError("close", name, errno);
  if (st.ok()) st = syncCaseMaterialDirectory(dir, label, hooks);
  if (!st.ok()) {
    // Closes the file if an early step failed; after a close the descriptor has already been
    // released and this does nothing.
    out = UniqueFd();
    ::unlinkat(dir, name.c_str(), 0);
  }
  return st;
}

// Replaces a file's content as a whole: the bytes are written, sealed and closed under a temporary
// name first, and until the final replacement the old file is not touched.
Status writeCaseMaterialFileAtomicRoot(int dir, const std::string& name, std::string_view bytes, uint64_t max,
                                       std::string_view label, const caseMaterialImportHooks& hooks) {
  if (bytes.size() > max) return Error::New("案件材料文件超过安全上限");
  VUSK_TRY(hooks.authorize());
  std::string tmp;
  UniqueFd out;
  for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
    tmp = VUSK_TRY(randomCaseMaterialName(kCaseMaterialTempPrefix));
    out = UniqueFd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name that is already taken is worth another try; other errors would come back each
    // time. After 16 attempts the function gives up.
    if (!out.valid() && errno != EEXIST) return fileutil::OsError("create", tmp, errno);
  }
  if (!out.valid()) return Error::New("无法分配安全的材料临时文件");
  auto drop = [&](Error e) -> Status {
    out = UniqueFd();
    ::unlinkat(dir, tmp.c_str(), 0);
    return e;
  };
  if (Status s = fileutil::WriteAll(out.get(), bytes, tmp); !s.ok()) return drop(s.error());
  if (Status s = SealFile(out.get(), tmp); !s.ok()) return drop(s.error());
  if (::close(out.release()) != 0) return drop(fileutil::OsError("close", tmp, errno));
  // The last moment to refuse: the old file is still in place and only the temporary one has to
  // go.
  if (Status s = hooks.authorize(); !s.ok()) return drop(s.error());
  if (Status s = replacePrivateMaterialFileAt(dir, tmp, name); !s.ok()) return drop(s.error());
  // A failure here is reported although the replacement has already taken place.
  return syncCaseMaterialDirectory(dir, label, hooks);
}

Result<std::string> marshalCaseMaterialJSON(const json::Value& value) {
  return json::Write(value, {.indent = "  ", .escape_html = true, .trailing_newline = true});
}

Status writeCaseMaterialJSONAtomicRoot(int dir, const std::string& name, const json::Value& value, uint64_t max,
                                       std::string_view label, const caseMaterialImportHooks& hooks) {
  // The size limit is applied to the finished text, so indentation and escapes count towards it.
  const std::string bytes = VUSK_TRY(marshalCaseMaterialJSON(value));
  return writeCaseMaterialFileAtomicRoot(dir, name, bytes, max, label, hooks);
}

Result<std::string> readCaseMaterialRootFile(int dir, const std::string& name, uint64_t max) {
  // An empty file is refused here, so a successful open means there was content to read.
  openedCaseMaterialFile f = VUSK_TRY(openCaseMaterialRegularFile(dir, name, max, false));
  std::string out;
  std::string buf(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(f.fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileutil::OsError("read", name, errno);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    // The size was checked at opening, but the file may have grown since.
    if (out.size() > max) return Error::New("案件材料文件超过安全上限");
  }
  return out;
}

// Accepts a single path element without blanks at its ends. Chinese and other non-ASCII names
// pass; length and encoding are not checked here.
bool validCompletedCaseMaterialName(std::string_view name) {
  if (name.empty() || TrimSpace(name) != name || name == "." || name == "..") return false;
  // The bytes must be unsigned: as signed values, those of a Chinese character would be negative
  // and count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

// Accepts one line of valid UTF-8 without blanks at its ends, counting the limit in characters,
// not bytes. An empty text is valid.
bool validCaseMaterialFailureMetadata(std::string_view text, size_t max_runes) {
  if (text.empty()) return true;
  if (TrimSpace(text) != text || !IsValidUtf8(text) || RuneCount(text) > max_runes) return false;
  for (size_t i = 0; i < text.size();) {
    const auto [r, n] = DecodeRune(text, i);
    // Refuses line breaks, tabs and the other control characters, including the range from 0x7f to
    // 0x9f.
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

// Turns a name from outside into one that can be stored: a:b?.pdf becomes a_b_.pdf, and
// ..report.pdf. becomes report.pdf.
std::string safeMaterialFileName(std::string_view name) {
  const std::string base = fileutil::Base(TrimSpace(name));
  std::string replaced;
  for (size_t i = 0; i < base.size();) {
    const auto [r, n] = DecodeRune(base, i);
    i += static_cast<size_t>(n);
    // A byte that is not valid UTF-8 becomes the replacement character, so the result can always
    // be decoded.
    if (r < 0) {
      AppendRune(replaced, 0xFFFD);
    } else if (r < 0x20 || r == 0x7f ||
               (r < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(r)) != std::string_view::npos)) {
      replaced += '_';
    } else {
      AppendRune(replaced, r);
    }
  }
  // Full stops and every kind of blank come off both ends, so the name check always accepts it.
  auto strip = [](int32_t r) { return r == '.' || IsSpace(static_cast<char32_t>(r)); };
  size_t begin = 0, end = replaced.size();
  while (begin < end) {
    const auto [r, n] = DecodeRune(replaced, begin);
    if (!strip(r)) break;
    begin += static_cast<size_t>(n);
  }
  while (end > begin) {
    // Steps back over UTF-8 continuation bytes to the start of the last character, so that a whole
    // character is tested and removed.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(replaced[start]) & 0xC0) == 0x80) --start;
    const auto [r, n] = DecodeRune(replaced, start);
    if (!strip(r)) break;
    end = start;
  }
  std::string out = replaced.substr(begin, end - begin);
  // A name made only of full stops and blanks has nothing left and gets the general name.
  return out.empty() ? "案件材料" : out;
}

// Shortens a name over the byte limit while keeping its extension, so the file type can still be
// recognized.
std::string storedCaseMaterialFileName(std::string_view name) {
  constexpr size_t kMaxExtensionBytes = 16;
  const std::string safe = safeMaterialFileName(name);
  if (safe.size() <= kMaxCaseMaterialNameBytes) return safe;
  // The extension counts only if the dot is not the first byte and at most 16 bytes remain, dot
  // included; otherwise the end of the name is cut like the rest.
  const size_t dot = safe.rfind('.');
  const std::string ext =
      dot != std::string::npos && dot > 0 && safe.size() - dot <= kMaxExtensionBytes ? safe.substr(dot) : "";
  // Room is left for the extension: four bytes less for .pdf. The loop then moves the cut back to
  // the start of a character, so none is split.
  size_t keep = kMaxCaseMaterialNameBytes - ext.size();
  while (keep > 0 && (static_cast<unsigned char>(safe[keep]) & 0xC0) == 0x80) --keep;
  // Once more through the cleaning: the cut may leave a blank or a full stop at the end.
  return safeMaterialFileName(safe.substr(0, keep) + ext);
}

// Takes the file name from a recorded path, but only if the path points directly into the
// quarantine folder and the name has the form of 64 hex digits, a hyphen and at least one more
// character.
Result<std::string> caseMaterialQuarantineName(std::string_view relative) {
  const std::string trimmed(TrimSpace(relative));
  const Error untrusted = Error::New("失败记录没有可信的本机隔离来源，请重新选择材料");
  // Comparing the path with its own cleaned form refuses detours through parent folders before the
  // folder itself is compared.
  if (trimmed.empty() || fileutil::CleanPath(trimmed) != trimmed || fileutil::Dir(trimmed) != "案件材料/.import-quarantine") {
    return untrusted;
  }
  const std::string name = fileutil::Base(trimmed);
  // The length is tested before the byte at position 64 is read; 65 bytes would be the digits and
  // hyphen with nothing after them.
  if (!validCompletedCaseMaterialName(name) || name.size() <= 65 || name[64] != '-' ||
      !caseMaterialHex(std::string_view(name).substr(0, 64), 64)) {
    return Error::New("隔离材料标识无效");
  }
  return name;
}

}  // namespace vusk::desktop
