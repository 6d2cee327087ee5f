// Folders, the lock, safe joins, the index file and the archive moves of the memory store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/memory/store.h"
#include "internal/memory/store_internal.h"

namespace vusk::memory::detail {
namespace {

// ReadIndexFile drops this line when it comes first and WriteIndexFile puts it back; if the two
// used different texts, each rewrite would push another title into the hand-written part.
constexpr std::string_view kIndexTitle = "# Memory";

Error Escapes(std::string_view name) { return Error::New(fmt::format("memory path escapes store: {}", name)); }

// "YYYYMMDD-HHMMSS.mmm" in UTC.
std::string ArchiveStamp(SystemTime t) {
  // One count of milliseconds feeds both parts of the stamp, so they cannot disagree: 5123 ms
  // gives second 5 and the suffix ".123".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The padded widths give 8 + 1 + 6 + 1 + 3 = 19 characters for a four-digit year, so archive
  // names sort by time as plain text.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Opens an existing folder entry of `dir_fd` as a folder, never through a link.
Result<fileutil::UniqueFd> OpenDirAt(int dir_fd, const std::string& name, const std::string& shown) {
  // With O_NOFOLLOW a link standing in for the folder makes the open fail instead of leading the
  // caller to the link's target.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fileutil::OsError("open", shown, errno);
  return fileutil::UniqueFd(fd);
}

// Adds owner rights to the file and both folders so that a rename refused for want of them can
// be repeated; entries that cannot be looked up are left alone.
void RepairOwnerWrite(int dir_fd, const std::string& file, int archive_fd) {
  struct stat st {};
  // A link is looked at itself, not its target, and fails S_ISREG, so its mode is left alone. For
  // a regular file the other bits stay: 0444 becomes 0644.
  if (::fstatat(dir_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    ::fchmodat(dir_fd, file.c_str(), (st.st_mode & 07777) | 0600, 0);
  }
  // A rename changes the entries of both folders, so both need owner write and search rights; 0550
  // becomes 0750. Failures are ignored here because the caller's second rename reports what is
  // still wrong.
  for (int fd : {dir_fd, archive_fd}) {
    if (::fstat(fd, &st) == 0) ::fchmod(fd, (st.st_mode & 07777) | 0700);
  }
}

// Renames `file` of `dir_fd` to the first free archive name of `archive_fd`; an existing name is
// never replaced (the check and the rename are one step). "" when the source vanished.
Result<std::string> MoveToArchive(int dir_fd, int archive_fd, const std::string& file, const std::string& stem,
                                  const std::string& shown_dir) {
  // Allows one repair per call; a rename still refused afterwards is returned as an error rather
  // than tried forever.
  bool repaired = false;
  // The names tried are stem.md, stem-1.md, stem-2.md and so on, moving on only when the name is
  // taken.
  for (int n = 0;; ++n) {
    const std::string dest = n == 0 ? stem + ".md" : fmt::format("{}-{}.md", stem, n);
    if (::renameat2(dir_fd, file.c_str(), archive_fd, dest.c_str(), RENAME_NOREPLACE) == 0) return dest;
    // Kept at once, since the calls made by RepairOwnerWrite overwrite errno.
    const int err = errno;
    if (err == EEXIST) continue;
    if (err == ENOENT) return std::string();
    if ((err == EACCES || err == EPERM) && !repaired) {
      RepairOwnerWrite(dir_fd, file, archive_fd);
      repaired = true;
      // Cancels the loop's ++n so that the same name is tried again: n goes from 0 to -1 and back
      // to 0.
      --n;
      continue;
    }
    return fileutil::OsError2("rename", shown_dir + "/" + file, shown_dir + "/" + kArchiveDir + "/" + dest, err);
  }
}

}  // namespace

std::string AbsOf(std::string_view p) { return fileutil::CleanPath(config::AbsPath(p)); }

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t pos = 0;;) {
    const size_t nl = text.find('\n', pos);
    lines.emplace_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) return lines;
    pos = nl + 1;
  }
}

// Walks up to the nearest existing ancestor, then creates downwards. If only /a exists, /a/b/c
// collects /a/b/c and /a/b, and the reverse loop makes /a/b first. Folders that already exist keep
// their mode.
Status MakeDirs(const std::string& dir, mode_t mode) {
  const std::string abs = config::AbsPath(dir);
  std::vector<std::string> missing;
  for (std::string p = abs; p != "/" && p != "."; p = fileutil::Dir(p)) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      // stat follows links, so a link to a folder counts as a folder, while a plain file in the
      // way stops the walk before anything is created.
      if (!S_ISDIR(st.st_mode)) return fileutil::OsError("mkdir", p, ENOTDIR);
      break;
    }
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create the same folder between the stat above and this call, so EEXIST
    // is not a failure.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return fileutil::OsError("mkdir", *it, errno);
  }
  return Ok();
}

// The lock is taken on the path of the folder's index file, so callers naming the same folder
// contend for the same lock.
Result<config::FileLock> LockDir(const std::string& dir) {
  return config::FileLock::Acquire(config::JoinPath({dir, kIndexFile}), config::kDefaultFileLockTimeout,
                                   kPrivateDirMode);
}

Result<std::string> SafeJoin(std::string_view base, std::string_view name) {
  if (base.empty()) return Error::New("memory store unavailable (no user config dir)");
  // Cleaning first brings hidden climbs to the front: "a/../../b" becomes "../b" and is refused,
  // while "a/../b" becomes "b" and passes.
  const std::string cleaned = fileutil::CleanPath(name);
  if (name.empty() || name.front() == '/' || cleaned == ".." || cleaned.rfind("../", 0) == 0) return Escapes(name);
  const std::string abs_base = config::AbsPath(base);
  const std::string joined = config::AbsPath(config::JoinPath({abs_base, name}));
  const auto rel = fileutil::RelPath(abs_base, joined);
  // Checks the joined result as well. "a/.." gets through the first test because it cleans to ".",
  // but it names the base itself and not something beneath it.
  if (!rel || !fileutil::IsBelow(*rel) || *rel == ".") return Escapes(name);
  return joined;
}

std::string IndexLineSlug(std::string_view line) {
  // "](" + one or more characters other than ")" + ".md)"; the first such place counts.
  for (size_t start = line.find("]("); start != std::string_view::npos; start = line.find("](", start + 1)) {
    const size_t from = start + 2;
    const size_t close = line.find(')', from);
    // Without a ")" after this place there is none after a later one either, so the search can
    // end.
    if (close == std::string_view::npos) return {};
    // In "- [Old](old.md)" the target is 6 characters long and loses 3 for ".md", leaving "old". A
    // bare "(.md)" has exactly 3 and is passed over, as its slug would be empty.
    if (close - from > 3 && line.substr(close - 3, 3) == ".md") return std::string(line.substr(from, close - 3 - from));
  }
  return {};
}

Result<IndexFile> ReadIndexFile(const std::string& dir) {
  IndexFile out;
  auto text = fileutil::ReadRegularFile(config::JoinPath({dir, kIndexFile}),
                                        {.max_bytes = kMaxMemoryFileBytes, .follow_links = false});
  if (!text.ok()) {
    // ENOENT alone counts as empty. Any other failure must reach the caller, who would otherwise
    // write a new index over lines it never saw.
    if (fileutil::ErrnoOf(text.error()) == ENOENT) return out;
    return text.error();
  }
  std::vector<std::string> other;
  bool first = true;
  for (std::string& line : SplitLines(*text)) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the very first line can be the title; the same text further down is kept as a
    // hand-written line.
    const bool title = first && TrimSpace(line) == kIndexTitle;
    first = false;
    if (title) continue;
    if (std::string slug = IndexLineSlug(line); !slug.empty()) {
      out.lines[slug] = std::move(line);
    } else {
      other.push_back(std::move(line));
    }
  }
  // Blank lines at either end of the hand-written part are the file's own layout, not content.
  size_t b = 0, e = other.size();
  while (b < e && TrimSpace(other[b]).empty()) ++b;
  while (e > b && TrimSpace(other[e - 1]).empty()) --e;
  // WriteIndexFile adds its own blank line before this part, and SplitLines yields an empty last
  // line for the final break, so keeping the outer blanks would make the file grow at each
  // rewrite.
  out.other.assign(other.begin() + static_cast<std::ptrdiff_t>(b), other.begin() + static_cast<std::ptrdiff_t>(e));
  return out;
}

Status WriteIndexFile(const std::string& dir, const IndexFile& index) {
  std::string text = std::string(kIndexTitle) + "\n\n";
  for (const auto& [slug, line] : index.lines) text += line + "\n";
  if (!index.other.empty()) {
    text += "\n";
    for (const std::string& line : index.other) text += line + "\n";
  }
  return fileutil::AtomicWriteFile(config::JoinPath({dir, kIndexFile}), text, kPrivateFileMode);
}

Result<std::string> ArchiveInDir(const std::string& dir, const std::string& name) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::string();
    return fileutil::OsError("open", dir, errno);
  }
  fileutil::UniqueFd dir_fd(raw);
  const std::string file = name + ".md";
  struct stat st {};
  // Looked up before the archive folder is made, so a name without a file does not leave an empty
  // .archive behind.
  if (::fstatat(dir_fd.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::string();
    return fileutil::OsError("lstat", dir + "/" + file, errno);
  }
  // EEXIST also covers a file or link of that name; OpenDirAt then refuses it.
  if (::mkdirat(dir_fd.get(), kArchiveDir, kPrivateDirMode) != 0 && errno != EEXIST) {
    return fileutil::OsError("mkdir", dir + "/" + kArchiveDir, errno);
  }
  fileutil::UniqueFd archive_fd = VUSK_TRY(OpenDirAt(dir_fd.get(), kArchiveDir, dir + "/" + kArchiveDir));
  const std::string stem = ArchiveStamp(std::chrono::system_clock::now()) + "-" + name;
  const std::string dest = VUSK_TRY(MoveToArchive(dir_fd.get(), archive_fd.get(), file, stem, dir));
  // The file was there at the lookup but gone by the rename, which counts as nothing to archive.
  if (dest.empty()) return std::string();
  return SafeJoin(dir, std::string(kArchiveDir) + "/" + dest);
}

Result<std::string> RemoveActiveMemoryInDir(const std::string& dir, const std::string& name) {
  if (TrimSpace(dir).empty()) return std::string();
  struct stat st {};
  // A folder that does not exist holds neither file nor index line, so no lock is taken. Other
  // stat errors are left for the steps below to report.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  auto lock = VUSK_TRY(LockDir(dir));
  // The file moves before the index is read. If the index step then fails, the error is returned
  // with the file already archived; a repeated call finds no file but still drops the leftover
  // line.
  const std::string archived = VUSK_TRY(ArchiveInDir(dir, name));
  IndexFile index = VUSK_TRY(ReadIndexFile(dir));
  // A line without a file is dropped too. When there was neither file nor line, the index is not
  // touched.
  if (!archived.empty() || index.lines.count(name) != 0) {
    index.lines.erase(name);
    VUSK_TRY(WriteIndexFile(dir, index));
  }
  return archived;
}

}  // namespace vusk::memory::detail
