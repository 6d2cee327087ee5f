#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/fileutil/oserror.h"
#include "internal/migration/rescue_internal.h"

namespace vusk::migration::detail {

namespace fs = std::filesystem;

std::string CleanAbs(const std::string& p) {
  if (p.empty()) return "";
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  std::string out = abs.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<int64_t> CopyFileIfMissing(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return int64_t{0};
    return fileutil::OsError("open", source, errno);
  }
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return int64_t{0};
  }
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) {
    ::close(in);
    return Error::New("mkdir " + fs::path(target).parent_path().string() + ": " + ec.message());
  }
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    if (e == EEXIST) return int64_t{0};
    return fileutil::OsError("open", target, e);
  }
  char buf[65536];
  std::optional<Error> failure;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = fileutil::OsError("read", source, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = fileutil::OsError("write", target, errno);
        break;
      }
      off += w;
    }
    if (failure) break;
  }
  ::close(in);
  if (::close(out) != 0 && !failure) failure = fileutil::OsError("close", target, errno);
  if (failure) {
    ::unlink(target.c_str());
    return *failure;
  }
  return int64_t{1};
}

Result<int64_t> CopyMissingTree(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return fileutil::OsError("lstat", source, errno);
  }
  if (S_ISREG(st.st_mode)) return CopyFileIfMissing(source, target);
  if (!S_ISDIR(st.st_mode)) return int64_t{0};
  int64_t count = 0;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return Error::New("mkdir " + target + ": " + ec.message());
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
