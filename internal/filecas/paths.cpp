// Paths, identities and version strings of the guard.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/filecas/internal.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"

namespace vusk::filecas::internal {

Error Refusal(std::string_view code, std::string_view sentence) {
  return Error::New(fmt::format("{}: {}", code, sentence), std::string(code));
}

std::string Clean(std::string_view path) { return fileutil::CleanPath(path); }
std::string Dir(std::string_view path) { return fileutil::Dir(path); }
std::string Base(std::string_view path) { return fileutil::Base(path); }

Result<std::string> Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return fileutil::OsError("getwd", "", errno);
  return Clean(std::string(buffer) + "/" + std::string(path));
}

Result<std::string> CanonicalPath(std::string_view path) {
  const std::string absolute = VUSK_TRY(Absolute(path));
  std::string current = absolute;
  std::vector<std::string> tail;  // components below `current`, outermost first at the back
  while (true) {
    if (std::optional<std::string> resolved = fileutil::RealPath(current)) {
      std::string out = std::move(*resolved);
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out += "/" + *it;
      return Clean(out);
    }
    std::string parent = Dir(current);
    if (parent == current) return absolute;
    tail.push_back(Base(current));
    current = parent;
  }
}

std::string FileIdentity(const struct stat& st) {
  return fmt::format("file:{}:{}", static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino));
}

Result<std::string> DirectoryIdentity(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fileutil::OsError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New(path + " is not a directory");
  return FileIdentity(st);
}

namespace {

// Case-folded, so one absent name is one key however it is spelt; a name that is not UTF-8 keeps
// its bytes, so two such names never share a key.
std::string NameKey(std::string_view name) {
  return IsValidUtf8(name) ? ToLower(name) : std::string(name);
}

}  // namespace

Result<std::string> AbsentIdentity(const std::string& canonical) {
  std::string below = Base(canonical);
  std::string ancestor = Dir(canonical);
  while (true) {
    struct stat st {};
    if (stat(ancestor.c_str(), &st) == 0) {
      return "absent:" + FileIdentity(st) + ":" + NameKey(below);
    }
    if (errno != ENOENT) return fileutil::OsError("stat", ancestor, errno);
    std::string parent = Dir(ancestor);
    if (parent == ancestor) return "absent:path:" + canonical;
    below = Base(ancestor) + "/" + below;
    ancestor = parent;
  }
}

// Files past this size are known by their identity, size, mode and time alone: hashing a
// disk image or a recording that read_file is asked to page through would take minutes and
// could not be stopped, and no tool replaces a file that large (fileutil/read.h).
constexpr uint64_t kHashedVersionBytes = fileutil::kMaxWholeFileBytes;

bool HashedVersion(const struct stat& st) {
  return static_cast<uint64_t>(st.st_size) <= kHashedVersionBytes;
}

std::string VersionString(std::string_view sha256_hex, const struct stat& st) {
  const int64_t mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (!HashedVersion(st)) {
    return fmt::format("size:{};mode:{:o};mtime:{}", static_cast<int64_t>(st.st_size),
                       st.st_mode & 0777, mtime_ns);
  }
  return fmt::format("sha256:{};size:{};mode:{:o};mtime:{}", sha256_hex,
                     static_cast<int64_t>(st.st_size), st.st_mode & 0777, mtime_ns);
}

Result<State> SnapshotOpenFile(int fd, const std::string& name) {
  struct stat before {};
  if (fstat(fd, &before) != 0) return fileutil::OsError("stat", name, errno);
  if (!S_ISREG(before.st_mode)) return Error::New(name + " is not a regular file");
  Sha256Stream digest;
  std::vector<char> buffer(1 << 16);
  // Never past the size seen first: a file that keeps growing while it is read has changed, and
  // is not read for as long as it grows. Kernel files that say they are empty (/proc) are read
  // up to a cap.
  constexpr uint64_t kEmptySayingFileCap = 16u << 20;
  const uint64_t expected = static_cast<uint64_t>(before.st_size);
  const uint64_t limit = expected > 0 ? expected : kEmptySayingFileCap;
  const bool hashed = HashedVersion(before);
  uint64_t total = hashed ? 0 : expected;
  while (hashed && total <= limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - total + 1));
    ssize_t n = read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileutil::OsError("read", name, errno);
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    digest.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  struct stat after {};
  if (fstat(fd, &after) != 0) return fileutil::OsError("stat", name, errno);
  if (total > limit || (expected > 0 && total != expected) || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return Refusal(kChangedDuringReadCode, name + " changed while its version was being read");
  }
  State state;
  state.Key = FileIdentity(after);
  state.Exists = true;
  state.Version = VersionString(digest.Hex(), after);
  state.Mode = after.st_mode & 0777;
  return state;
}

Result<std::string> RandomHex() { return vusk::RandomHex(12); }

Status CheckAllowed(const GuardContext& ctx, const std::string& canonical) {
  const auto& roots = ctx.allowed_roots();
  if (roots.empty()) return Ok();
  const std::string path = Clean(canonical);
  for (const auto& root_text : roots) {
    const std::string root = Clean(root_text);
    // The lexical relative path from root to path must not climb out of the root; a relative
    // root has no relative path to an absolute one.
    if (root.front() != '/') continue;
    if (path == root || root == "/" || path.rfind(root + "/", 0) == 0) return Ok();
  }
  return Refusal(kVersionConflictCode,
                 "canonical write target " + Quote(canonical) + " escaped its allowed roots");
}

}  // namespace vusk::filecas::internal
