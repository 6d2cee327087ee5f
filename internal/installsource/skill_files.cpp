/*
 * Reads skill files from disk, parses skill text and copies skill folders, returning each failure
 * as an error that names what it concerns. A scan goes from scanSkillRoot through ScanDir to
 * readSkillFile, which reads a bounded regular file and passes its text to parseSkillContent; text
 * from elsewhere can enter at that last step. Scans and copies carry one set of counters through
 * their recursion, so the limits hold for the whole tree and not per folder. For installing,
 * MakeStaging creates a folder beside the target, which can be filled with copyDir or writeNewFile
 * and then moved into place with RenameNoReplace.
 */
#include "internal/installsource/skill_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/frontmatter/frontmatter.h"
#include "internal/installsource/errors.h"
#include "internal/skill/skill.h"

namespace vusk::installsource {
namespace {

// Breadth of a scan: a folder tree with more entries than this is not a skill source.
constexpr size_t kMaxScanEntries = 100000;

// Takes the error number as an argument so that callers capture errno right after the failing
// call, before another call can change it.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Owns one descriptor and closes it on every return path, ignoring the result of close. Writers
// that need that result take the descriptor back with release() and close it themselves.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Result<std::vector<std::string>> SortedEntries(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return SysError("open", dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    // Following these two would make the recursive callers loop or climb out of the tree.
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  // readdir gives no particular order; sorting makes scans and copies run the same way each time,
  // including where a limit is hit.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Join(const std::string& dir, const std::string& name) {
  // Avoids "//name" when the folder is the file system root.
  return dir == "/" ? "/" + name : dir + "/" + name;
}

struct Scan {
  std::string root;
  bool strict = false;
  std::vector<SkillCandidate> found;
  // Counts each entry looked at, skipped ones included, across all folders of the scan.
  size_t visited = 0;
};

// The depth is that of dir itself, with the root at 0. A subfolder that cannot be listed or a
// limit that is passed ends the whole scan, while a file that does not parse as a skill is left
// out.
Status ScanDir(Scan& s, const std::string& dir, int depth) {
  std::vector<std::string> names = VUSK_TRY(SortedEntries(dir));
  for (const std::string& name : names) {
    if (++s.visited > kMaxScanEntries) {
      return KindError(Kind::kInvalidManifest, fmt::format("too many entries under {}; limit is {}",
                                                           s.root, kMaxScanEntries));
    }
    const std::string path = Join(dir, name);
    const int entry_depth = depth + 1;
    struct stat st;
    // lstat reports a link as a link, so it counts as neither folder nor regular file below; links
    // are thus skipped and cannot lead the scan in circles. An entry that has vanished since the
    // listing is skipped as well.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (entry_depth > kMaxSkillScanDepth || EqualFold(name, ".git")) continue;
      VUSK_TRY(ScanDir(s, path, entry_depth));
      continue;
    }
    // Comes after the folder branch and before the Markdown test. Once the limit is reached, a
    // further folder is still entered, but the next entry that is not a folder ends the scan.
    if (s.found.size() >= kMaxSkillScanCount) {
      return KindError(Kind::kInvalidManifest, fmt::format("too many skills under {}; limit is {}",
                                                           s.root, kMaxSkillScanCount));
    }
    if (!S_ISREG(st.st_mode) || !EqualFold(PathExtension(name), ".md")) continue;
    if (EqualFold(name, "SKILL.md")) {
      // A SKILL.md in the root would make the root itself the skill, and its RootPath would then
      // lie above the folder being scanned.
      if (depth == 0 || depth > kMaxSkillScanDepth) continue;
      auto c = readSkillFile(path, fileutil::Base(dir), s.strict, false);
      if (!c.ok()) continue;
      // The skill is the folder, not the file: for kit/a/SKILL.md, SourcePath becomes kit/a and
      // RootPath becomes kit. A loose kit/notes.md keeps its own path as SourcePath and has kit as
      // RootPath.
      c->IsDir = true;
      c->SourcePath = dir;
      c->RootPath = fileutil::Dir(dir);
      s.found.push_back(std::move(c).value());
      continue;
    }
    const std::string stem = name.substr(0, name.size() - PathExtension(name).size());
    auto c = readSkillFile(path, stem, s.strict, false);
    if (!c.ok()) continue;
    c->RootPath = dir;
    s.found.push_back(std::move(c).value());
  }
  return Ok();
}

// write may take fewer bytes than offered, so the loop goes on from what was accepted; an
// interrupted call is repeated from the same offset.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  for (size_t off = 0; off < data.size();) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return SysError("write", path, errno);
    off += static_cast<size_t>(w);
  }
  return Ok();
}

Status CopyFile(const std::string& from, const std::string& to, uint64_t* total) {
  // The entry may have been replaced since CopyTree looked at it. A link now fails to open, a pipe
  // does not block, and the fstat below judges the very file that will be read.
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return SysError("open", from, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return SysError("stat", from, errno);
  if (!S_ISREG(st.st_mode)) return Ok();  // swapped for something else since the listing
  auto over = [] {
    return KindError(Kind::kInvalidManifest,
                     fmt::format("skill directory exceeds {} bytes", kMaxSkillCopyBytes));
  };
  // Checked before the destination is created, so a file already known to be too large leaves
  // nothing behind.
  if (*total + static_cast<uint64_t>(st.st_size) > kMaxSkillCopyBytes) return over();
  // O_EXCL makes an existing destination an error instead of overwriting it. The copy gets 0644
  // less the umask, whatever the mode of the source.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return SysError("create", to, errno);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", from, errno);
    if (n == 0) break;
    *total += static_cast<uint64_t>(n);
    if (*total > kMaxSkillCopyBytes) return over();  // the file grew while it was copied
    VUSK_TRY(WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), to));
  }
  // Closed by hand because some file systems report a failed write only at close; the destructor
  // would lose that error.
  if (::close(out.release()) != 0) return SysError("close", to, errno);
  return Ok();
}

struct CopyCount {
  uint64_t bytes = 0;
  size_t entries = 0;
};

// The folder to must already exist, as just its subfolders are created here. An error stops the
// copy and leaves what was already written, so cleaning up is left to the caller.
Status CopyTree(const std::string& from, const std::string& to, CopyCount* count) {
  std::vector<std::string> names = VUSK_TRY(SortedEntries(from));
  for (const std::string& name : names) {
    const std::string src = Join(from, name);
    const std::string dst = Join(to, name);
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return SysError("lstat", src, errno);
    // A .git folder comes out as neither a folder nor a regular file, so the next line skips it
    // together with links, pipes and devices, and none of them count towards the limit.
    const bool dir = S_ISDIR(st.st_mode) && !EqualFold(name, ".git");
    if (!dir && !S_ISREG(st.st_mode)) continue;
    if (++count->entries > kMaxSkillCopyEntries) {
      return KindError(Kind::kInvalidManifest, fmt::format("skill directory has more than {} entries",
                                                           kMaxSkillCopyEntries));
    }
    if (dir) {
      if (::mkdir(dst.c_str(), 0755) != 0) return SysError("mkdir", dst, errno);
      VUSK_TRY(CopyTree(src, dst, count));
    } else {
      VUSK_TRY(CopyFile(src, dst, &count->bytes));
    }
  }
  return Ok();
}

}  // namespace

// A file above the limit is an error, not a shortened result. O_NONBLOCK keeps the open from
// hanging on a pipe, which the check for a regular file then refuses.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit, bool follow_links) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return SysError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(fmt::format("read {}: not a regular file", path));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after each block of up to 64 KiB, so memory use stays within the limit plus one block
    // even if the file is growing. A file of exactly the limit passes.
    if (out.size() > limit) {
      return Error::New(fmt::format("read {}: larger than {} bytes", path, limit));
    }
  }
  return out;
}

// The name is checked in both modes; strict adds that description and body must not be blank. The
// source text is used in messages and as the initial SourcePath.
Result<SkillCandidate> parseSkillContent(std::string_view text, std::string_view fallback,
                                         std::string_view source, bool strict) {
  std::string content;
  content.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Turns CRLF into LF, so "a\r\nb" becomes "a\nb"; a carriage return on its own is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    content.push_back(text[i]);
  }
  // Drops a UTF-8 byte order mark, which would otherwise stand before the opening line of the
  // frontmatter.
  if (content.rfind("\xEF\xBB\xBF", 0) == 0) content.erase(0, 3);
  frontmatter::Document doc = frontmatter::Split(content);
  std::string name(TrimSpace(doc.meta["name"]));
  if (name.empty()) name = std::string(TrimSpace(fallback));
  if (!skill::IsValidName(name)) {
    return KindError(Kind::kInvalidManifest,
                     fmt::format("skill {} at {} has an invalid name", Quote(name), source));
  }
  SkillCandidate c;
  c.Name = name;
  c.Description = collapseSpaces(doc.meta["description"]);
  if (strict && c.Description.empty()) {
    return KindError(
        Kind::kInvalidManifest,
        fmt::format("skill {} at {} is missing description frontmatter", Quote(name), source));
  }
  if (strict && TrimSpace(doc.body).empty()) {
    return KindError(Kind::kInvalidManifest,
                     fmt::format("skill {} at {} has an empty body", Quote(name), source));
  }
  c.SourcePath = std::string(source);
  // Holds the whole normalized text, frontmatter included. The move comes last, after the final
  // use of doc, which was split from this string.
  c.Content = std::move(content);
  return c;
}

Result<SkillCandidate> readSkillFile(const std::string& path, std::string_view fallback,
                                     bool strict, bool follow_links) {
  std::string text = VUSK_TRY(ReadRegularFile(path, kMaxSkillFileBytes, follow_links));
  return parseSkillContent(text, fallback, path, strict);
}

Result<std::vector<SkillCandidate>> scanSkillRoot(const std::string& root, bool strict) {
  Scan s{.root = root, .strict = strict};
  VUSK_TRY(ScanDir(s, root, 0));
  // The scan finds skills in path order, and the stable sort keeps that order among equal names.
  std::stable_sort(
      s.found.begin(), s.found.end(),
      [](const SkillCandidate& a, const SkillCandidate& b) { return a.Name < b.Name; });
  return std::move(s.found);
}

Status copyDir(const std::string& source, const std::string& dest) {
  CopyCount count;
  return CopyTree(source, dest, &count);
}

Status writeNewFile(const std::string& path, std::string_view content) {
  // Fails if anything is already at the path, even a dangling link, so existing content is not
  // overwritten.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return SysError("create", path, errno);
  VUSK_TRY(WriteAll(fd.get(), content, path));
  if (::close(fd.release()) != 0) return SysError("close", path, errno);
  return Ok();
}

Result<std::string> MakeStaging(const std::string& target) {
  // Placed in the target's own parent folder so that the later rename normally stays within one
  // file system. For /s/review the template is /s/.review.staging-XXXXXX, and mkdtemp replaces the
  // X characters in place, so tmpl ends up holding the real path.
  std::string tmpl = Join(fileutil::Dir(target), "." + fileutil::Base(target) + ".staging-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return SysError("mkdtemp", tmpl, errno);
  // mkdtemp creates the folder with mode 0700, which would stay with it after the rename and shut
  // out other users.
  if (::chmod(tmpl.c_str(), 0755) != 0) {
    // Saved first because the removal may change errno.
    int err = errno;
    (void)RemoveNoFollow(tmpl);
    return SysError("chmod", tmpl, err);
  }
  return tmpl;
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // The check and the move are one step in the kernel, so nothing can appear at the target in
  // between. An existing target makes it fail, even an empty folder that a plain rename would
  // replace.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return SysError("rename", to, errno);
  }
  return Ok();
}

Status RemoveNoFollow(const std::string& path) {
  // With an error code passed in, a failed removal is reported instead of thrown. A path that does
  // not exist counts as success.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links themselves, never what they name
  if (ec) return Error::New(fmt::format("remove {}: {}", path, ec.message()));
  return Ok();
}

// Looks at the entry itself, so a dangling link exists. ENOTDIR means that a parent in the path is
// not a folder, so nothing can be there; other failures, such as a denied search permission, are
// returned as errors and not as false.
Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return SysError("lstat", path, errno);
}

}  // namespace vusk::installsource
