/*
 * Copies old memory files into a destination root and counts the files it creates.
 * CopyLegacyMemoryRoot picks the places to look in, CopyMissingTree recurses from there down to
 * regular files, and CopyFileIfMissing copies one file through a temporary one in the target's own
 * folder. Counts add up on the way back, while the first error ends the walk and replaces the
 * count. Files copied by then stay, and since an existing target counts as 0, a later call carries
 * on with the rest.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/migration/rescue_internal.h"
#include "internal/store/private_files.h"

namespace vusk::migration::detail {

namespace fs = std::filesystem;

std::string CleanAbs(const std::string& p) {
  if (p.empty()) return "";
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  // The cleaning is textual: "/a/b/../c/" becomes "/a/c/" and then "/a/c". Links are not resolved,
  // so a folder and a link to it compare as different.
  std::string out = abs.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// Copies land under this prefix first; one left by a run that died is swept by a later run.
constexpr std::string_view kCopyTempPrefix = ".migrate-";

Status CopyAll(int in, int out, const std::string& source, const std::string& temp) {
  char buf[65536];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileutil::OsError("read", source, errno);
    if (n == 0) return Ok();
    total += static_cast<size_t>(n);
    // Checked before the chunk is written and counted from the bytes read, so a file that grows
    // during the copy is stopped too.
    if (total > fileutil::kMaxWholeFileBytes) {
      return Error::New("read " + source + ": larger than " + std::to_string(fileutil::kMaxWholeFileBytes) +
                        " bytes");
    }
    // write() may take fewer bytes than asked: with n = 100 and a first result of 60, the next
    // call sends the remaining 40.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fileutil::OsError("write", temp, errno);
      off += w;
    }
  }
}

}  // namespace

Result<int64_t> CopyFileIfMissing(const std::string& source, const std::string& target) {
  // Non-blocking: a FIFO under a legacy name must not hang every start.
  fileutil::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ENOENT) return int64_t{0};
    return fileutil::OsError("open", source, errno);
  }
  struct stat st {};
  // Checked on the open descriptor, so the type belongs to the very file read later. open()
  // follows links, so a link to a regular file passes.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return int64_t{0};
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0) return int64_t{0};
  const std::string dir = fs::path(target).parent_path().string();
  VUSK_TRY(store::MakePrivateDirs(dir));
  fileutil::SweepStaleTemps(dir, kCopyTempPrefix);
  // The copy is whole before it takes the target's name, and never replaces a file that came
  // meanwhile: a run that dies half way leaves no half file that a later run would keep.
  std::string temp = (fs::path(dir) / (std::string(kCopyTempPrefix) + "XXXXXX.tmp")).string();
  // The 4 is the length of ".tmp". mkostemps fills in the X's in place, so temp holds the real
  // name for the unlink and rename below.
  fileutil::UniqueFd out(::mkostemps(temp.data(), 4, O_CLOEXEC));
  if (!out.valid()) return fileutil::OsError("open", temp, errno);
  auto fail = [&](Error e) -> Result<int64_t> {
    ::unlink(temp.c_str());
    return e;
  };
  if (::fchmod(out.get(), 0600) != 0) return fail(fileutil::OsError("chmod", temp, errno));
  if (auto s = CopyAll(in.get(), out.get(), source, temp); !s.ok()) return fail(s.error());
  if (::fsync(out.get()) != 0) return fail(fileutil::OsError("sync", temp, errno));
  // Closed by hand because a destructor can't return a late write error; release() gives up
  // ownership, so the descriptor isn't closed twice.
  if (::close(out.release()) != 0) return fail(fileutil::OsError("close", temp, errno));
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved first because unlink may change errno. EEXIST means the target appeared after the
    // lstat above, which counts as 0 just like finding it there.
    const int err = errno;
    ::unlink(temp.c_str());
    if (err == EEXIST) return int64_t{0};
    return fileutil::OsError2("rename", temp, target, err);
  }
  (void)fileutil::SyncDirectory(dir);
  return int64_t{1};
}

Result<int64_t> CopyMissingTree(const std::string& source, const std::string& target) {
  struct stat st {};
  // lstat sees a link as a link, which gives 0 below, so the walk doesn't follow links out of the
  // tree or round in circles.
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return fileutil::OsError("lstat", source, errno);
  }
  if (S_ISREG(st.st_mode)) return CopyFileIfMissing(source, target);
  if (!S_ISDIR(st.st_mode)) return int64_t{0};
  int64_t count = 0;
  VUSK_TRY(store::MakePrivateDirs(target));
  std::error_code ec;
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(source, ec)) names.push_back(e.path().filename());
  if (ec) return Error::New("open " + source + ": " + ec.message());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string from = (fs::path(source) / name).string(), to = (fs::path(target) / name).string();
    struct stat child {};
    if (::lstat(from.c_str(), &child) != 0) return fileutil::OsError("lstat", from, errno);
    if (S_ISDIR(child.st_mode) || S_ISREG(child.st_mode)) {
      auto n = CopyMissingTree(from, to);
      if (!n.ok()) return n;
      count += *n;
    }
  }
  return count;
}

Result<int64_t> CopyLegacyMemoryRoot(const std::string& root, const std::string& dest) {
  if (CleanAbs(root) == CleanAbs(dest)) return int64_t{0};
  int64_t count = 0;
  for (const char* file : {"BRIMLOW.md", "AGENTS.md", "CLAUDE.md"}) {
    count += VUSK_TRY(CopyFileIfMissing((fs::path(root) / file).string(), (fs::path(dest) / file).string()));
  }
  count += VUSK_TRY(CopyMissingTree((fs::path(root) / "memory").string(), (fs::path(dest) / "memory").string()));
  fs::path projects = fs::path(root) / "projects";
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) {
    // A root without projects is normal and keeps the count so far; another failure to open the
    // folder makes the whole call an error.
    if (ec == std::errc::no_such_file_or_directory) return count;
    return Error::New("open " + projects.string() + ": " + ec.message());
  }
  std::vector<std::string> names;
  for (const auto& e : it) {
    std::error_code e2;
    if (e.is_directory(e2)) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    count += VUSK_TRY(CopyMissingTree((projects / name / "memory").string(),
                                      (fs::path(dest) / "projects" / name / "memory").string()));
  }
  return count;
}

}  // namespace vusk::migration::detail
