/*
 * Reads and writes size-limited JSON files inside a case folder without following links out of it.
 * Each operation starts from a pinned root, cleans the relative location, opens the parent
 * directory beneath the root and then addresses the file by its base name through that handle.
 * Reads compare the file's state before and after; writes go through a temporary file, fsync and
 * rename. The root and parent are checked again around these steps, so a folder swapped midway
 * ends in an error. Parent directories must exist before a write, which
 * ensureCasePrivateJSONDirectory can arrange.
 */
#include "desktop/cases/case_private_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "internal/base/random.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// Forces RandomSuffix onto its process id branch, so that the fallback can be exercised.
std::atomic<bool> g_random_fails{false};

bool RealDirectory(const struct stat& st) { return S_ISDIR(st.st_mode); }
// Identity alone would miss a rewrite in place, so size and modification time, down to the
// nanosecond, must match as well.
bool SameContent(const struct stat& a, const struct stat& b) {
  return sameCaseDirectory(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// 16 hex digits from the random source, or of the process id when it fails.
std::string RandomSuffix() {
  if (!g_random_fails.load()) {
    if (auto hex = RandomHex(8); hex.ok()) return *hex;
  }
  char buf[17];
  // Process id 4660 gives "0000000000001234"; the 17th byte of the buffer is the terminator.
  std::snprintf(buf, sizeof buf, "%016" PRIx64, static_cast<uint64_t>(::getpid()));
  return buf;
}

// Accepts one JSON value and ignores what follows, to tell trailing content from a damaged value.
struct AcceptAll {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(int64_t) { return true; }
  bool number_unsigned(uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(std::vector<uint8_t>&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  // Returning false stops the parser, and sax_parse then reports the value as damaged.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// When missing is true the handle was not opened and must not be used.
struct openedParent {
  UniqueFd handle;
  std::string dir;   // "." when the file lies in the case folder itself
  std::string name;  // base name of the location
  bool missing = false;
};

// Checks each directory on the way without following links, then opens the last one and proves it
// is the one examined. An absent directory is reported through missing rather than as an error,
// since a reader treats it as "no file yet".
Result<openedParent> openPinnedCasePrivateParent(const pinnedCaseMaterialRoot& root, const std::string& rel) {
  openedParent out;
  out.dir = fileutil::Dir(rel);
  out.name = fileutil::Base(rel);
  const Error unreadable = Error::New("案件私有数据目录不可安全读取");
  auto examine = [&](const std::string& prefix, struct stat* st) -> Result<bool> {
    if (::fstatat(root.root(), prefix.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return unreadable;
    }
    if (S_ISLNK(st->st_mode) || !RealDirectory(*st)) return unreadable;
    return true;
  };
  struct stat st {};
  if (out.dir != ".") {
    // For "a/b/c" this loop examines "a" and "a/b"; the call after it examines "a/b/c" itself and
    // leaves that directory's state in st for the comparison below.
    for (size_t at = out.dir.find('/'); at != std::string::npos; at = out.dir.find('/', at + 1)) {
      if (!VUSK_TRY(examine(out.dir.substr(0, at), &st))) {
        out.missing = true;
        return out;
      }
    }
  }
  if (!VUSK_TRY(examine(out.dir, &st))) {
    out.missing = true;
    return out;
  }
  // Beneath the root and through no link at all, whatever changed since the examination.
  auto opened = fileutil::OpenBeneath(root.root(), out.dir, O_RDONLY | O_DIRECTORY, out.dir);
  if (!opened.ok()) return unreadable;
  out.handle = std::move(*opened);
  struct stat dot {};
  // Between the examination and the open, the name may have come to mean another directory;
  // comparing the handle with st detects this.
  if (::fstat(out.handle.get(), &dot) != 0 || !RealDirectory(dot) || !sameCaseDirectory(dot, st)) {
    return Error::New("案件私有数据目录在读取期间发生变化");
  }
  return out;
}

// The handle keeps pointing at the same directory even after a rename, so the path is looked up
// again and must still lead to it. Otherwise work through the handle would land outside the
// expected location.
Status validatePinnedCasePrivateParent(const pinnedCaseMaterialRoot& root, const openedParent& parent) {
  struct stat at_path {}, dot {};
  if (::fstatat(root.root(), parent.dir.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(at_path.st_mode) ||
      !RealDirectory(at_path) || ::fstat(parent.handle.get(), &dot) != 0 || !RealDirectory(dot) ||
      !sameCaseDirectory(at_path, dot)) {
    return Error::New("案件私有数据目录在操作期间发生变化");
  }
  return Ok();
}

// write may take only part of the bytes, so the loop continues from what is done; a signal just
// repeats the call, and zero progress counts as failure to avoid looping forever.
Status WriteAll(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::New("案件私有数据写入失败");
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

void setCasePrivateJSONRandomFailsForTesting(bool fails) { g_random_fails.store(fails); }

Result<std::string> cleanCasePrivateJSONRelative(std::string_view relative) {
  const Error invalid = Error::New("案件私有数据位置无效");
  if (relative.empty() || relative.find('\0') != std::string_view::npos || relative.front() == '/') return invalid;
  std::string cleaned = fileutil::CleanPath(relative);
  // Checked after cleaning, because "a/../../b" shows its escape only as "../b". The root itself
  // is refused too, as it names no file.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return invalid;
  return cleaned;
}

// Returns false when the file or its parent directory is absent, true once decode has accepted the
// value, and an error otherwise.
Result<bool> readCasePrivateJSONPinned(const pinnedCaseMaterialRoot& root, std::string_view relative,
                                       int64_t limit, const casePrivateJSONDecoder& decode) {
  if (limit <= 0) return Error::New("案件私有数据大小限制无效");
  const std::string rel = VUSK_TRY(cleanCasePrivateJSONRelative(relative));
  VUSK_TRY(root.validateCurrentPath());
  openedParent parent = VUSK_TRY(openPinnedCasePrivateParent(root, rel));
  if (parent.missing) {
    VUSK_TRY(root.validateCurrentPath());
    return false;
  }
  struct stat st {};
  // Only ENOENT means absent, and only if the parent is still in place. After another failure st
  // stays zeroed, so the regular-file test below refuses it.
  if (::fstatat(parent.handle.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    VUSK_TRY(validatePinnedCasePrivateParent(root, parent));
    VUSK_TRY(root.validateCurrentPath());
    return false;
  }
  if (!S_ISREG(st.st_mode)) return Error::New("案件私有数据不是可安全读取的普通文件");
  if (st.st_size > limit) return Error::New("案件私有数据超过安全大小限制");
  VUSK_TRY(validatePinnedCasePrivateParent(root, parent));
  const Error changed = Error::New("案件私有数据在读取期间发生变化");
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place; O_NOFOLLOW
  // refuses a link put there.
  UniqueFd file(::openat(parent.handle.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return changed;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !sameCaseDirectory(opened, st)) return changed;
  std::string bytes;
  char buf[16384];
  while (static_cast<int64_t>(bytes.size()) <= limit) {
    // Reads at most one byte past the limit: with a limit of 100, a 101st byte proves the file too
    // large without loading the rest. This matters when the file grows after the size check above.
    const size_t want = std::min<int64_t>(sizeof buf, limit + 1 - static_cast<int64_t>(bytes.size()));
    const ssize_t n = ::read(file.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("案件私有数据读取失败");
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(bytes.size()) > limit) return Error::New("案件私有数据超过安全大小限制");
  struct stat after {};
  // A writer active during the loop could leave a mix of old and new bytes, so the content is
  // dropped if the file's state moved.
  if (::fstat(file.get(), &after) != 0 || !SameContent(after, opened)) return changed;
  auto value = json::Parse(bytes);
  if (!value.ok()) {
    AcceptAll sax;
    // Non-strict parsing stops after the first value: `{"a":1} x` passes here and is reported as
    // trailing content, while `{"a":` is reported as damaged.
    if (nlohmann::json::sax_parse(bytes, &sax, nlohmann::json::input_format_t::json, /*strict=*/false)) {
      return Error::New("案件私有数据 JSON 含有多余内容");
    }
    return Error::New("案件私有数据 JSON 损坏");
  }
  if (!decode(*value).ok()) return Error::New("案件私有数据 JSON 损坏");
  // This can still fail after decode has run, so whatever decode stored counts only when the call
  // returns true.
  VUSK_TRY(root.validateCurrentPath());
  return true;
}

Result<bool> readCasePrivateJSON(std::string_view folder, std::string_view relative, int64_t limit,
                                 const casePrivateJSONDecoder& decode) {
  auto root = pinCaseMaterialRoot(folder);
  if (!root.ok()) return Error::New("案件目录不可安全读取");
  return readCasePrivateJSONPinned(*root, relative, limit, decode);
}

Status writeCasePrivateJSONPinned(const pinnedCaseMaterialRoot& root, std::string_view relative, int64_t limit,
                                  const json::Value& value) {
  const std::string rel = VUSK_TRY(cleanCasePrivateJSONRelative(relative));
  auto encoded = json::Write(value, {.indent = "  ", .trailing_newline = true});
  if (!encoded.ok()) return Error::New("案件私有数据无法编码");
  // Checked before touching the disk, on the indented text with its newline, which is what a later
  // read measures.
  if (static_cast<int64_t>(encoded->size()) > limit) return Error::New("案件私有数据超过安全大小限制");
  VUSK_TRY(root.validateCurrentPath());
  openedParent parent = VUSK_TRY(openPinnedCasePrivateParent(root, rel));
  if (parent.missing) return fileutil::OsError("open", parent.dir, ENOENT);
  const int dir = parent.handle.get();
  struct stat before {};
  // Remembers whether the target existed, because the check before the rename must find the same
  // situation.
  bool existed = true;
  if (::fstatat(dir, parent.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Error::New("案件私有数据状态不可确认");
    existed = false;
  } else if (!S_ISREG(before.st_mode)) {
    return Error::New("案件私有数据不是可安全替换的普通文件");
  }
  std::string tmp;
  UniqueFd out;
  for (int attempt = 0; attempt < 32 && !out.valid(); ++attempt) {
    tmp = "." + parent.name + ".vusk-" + RandomSuffix() + ".tmp";
    // O_EXCL makes a name collision fail instead of reusing the file, and only that failure is
    // retried. The file lies in the target's own directory so that the rename stays within one
    // file system.
    out = UniqueFd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() && errno != EEXIST) break;
  }
  if (!out.valid()) return Error::New("案件私有数据临时文件创建失败");
  bool renamed = false;
  // Removes the temporary file on every early return below. It refers to the renamed flag, so
  // setting that after the rename disarms it, and it is destroyed before parent, whose handle it
  // uses.
  struct RemoveTemp {
    int dir;
    const std::string& tmp;
    const bool& renamed;
    ~RemoveTemp() {
      if (!renamed) ::unlinkat(dir, tmp.c_str(), 0);
    }
  } remove_temp{dir, tmp, renamed};
  VUSK_TRY(WriteAll(out.get(), *encoded));
  // The bytes must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(out.get()) != 0) return Error::New("案件私有数据同步失败");
  // release() hands the descriptor over first, so the destructor does not close it a second time.
  if (::close(out.release()) != 0) return Error::New("案件私有数据关闭失败");
  VUSK_TRY(validatePinnedCasePrivateParent(root, parent));
  struct stat now {};
  const bool exists_now = ::fstatat(dir, parent.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  // A target that appeared, vanished or changed since the first look stops the write, so another
  // writer's result seen here is not overwritten. For an absent target, an error other than ENOENT
  // also counts as a change.
  const bool unchanged = existed ? exists_now && S_ISREG(now.st_mode) && SameContent(now, before)
                                 : !exists_now && errno == ENOENT;
  if (!unchanged) return Error::New("案件私有数据在写入期间发生变化");
  if (::renameat(dir, tmp.c_str(), dir, parent.name.c_str()) != 0) return Error::New("案件私有数据替换失败");
  renamed = true;
  UniqueFd self(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. An error from here on does not mean the old content is still
  // there: the new file is already in place.
  if (!self.valid() || ::fsync(self.get()) != 0) return Error::New("案件私有数据目录同步失败");
  return root.validateCurrentPath();
}

Status writeCasePrivateJSON(std::string_view folder, std::string_view relative, int64_t limit,
                            const json::Value& value) {
  auto root = pinCaseMaterialRoot(folder);
  if (!root.ok()) return Error::New("案件目录不可安全写入");
  return writeCasePrivateJSONPinned(*root, relative, limit, value);
}

// Creates the missing directories of chain from the root downwards with mode 0700 and accepts
// existing ones, so it can be repeated.
Status ensureCasePrivateJSONDirectory(const pinnedCaseMaterialRoot& root, std::string_view chain) {
  const std::string rel = VUSK_TRY(cleanCasePrivateJSONRelative(chain));
  VUSK_TRY(root.validateCurrentPath());
  std::string prefix;
  // For "a/b" the first round handles "a" and moves start to 2, the second handles "a/b" and moves
  // it to 4, past the length 3, which ends the loop.
  for (size_t start = 0; start <= rel.size();) {
    const size_t slash = std::min(rel.find('/', start), rel.size());
    const std::string element = rel.substr(start, slash - start);
    const std::string parent = prefix.empty() ? "." : prefix;
    prefix = prefix.empty() ? element : prefix + "/" + element;
    start = slash + 1;
    struct stat st {};
    bool created = false;
    if (::fstatat(root.root(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      VUSK_TRY(root.validateCurrentPath());
      auto up = fileutil::OpenBeneath(root.root(), parent, O_PATH | O_DIRECTORY, parent);
      if (!up.ok() || ::mkdirat(up->get(), element.c_str(), 0700) != 0) {
        return Error::New("案件私有数据目录创建失败");
      }
      created = true;
      // Fills st for the new directory, so the link and type test below covers created and
      // existing ones alike.
      if (::fstatat(root.root(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::New("案件私有数据目录不可安全使用");
      }
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Error::New("案件私有数据目录不可安全使用");
    if (created) {
      // A new directory is an entry in its parent, so the parent is synced for it to survive a
      // crash.
      UniqueFd up(::openat(root.root(), parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!up.valid()) return Error::New("案件私有数据目录父级不可安全同步");
      if (::fsync(up.get()) != 0 || ::close(up.release()) != 0) return Error::New("案件私有数据目录父级同步失败");
    }
  }
  return root.validateCurrentPath();
}

}  // namespace vusk::desktop
