#include "internal/selfreplace/selfreplace.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>

#include "internal/fileutil/atomic.h"

namespace vusk::selfreplace {
namespace {

constexpr int64_t kMaxBinary = int64_t{512} << 20;

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

std::string EntryName(archive_entry* entry) {
  const char* utf8 = archive_entry_pathname_utf8(entry);
  const char* raw = utf8 != nullptr ? utf8 : archive_entry_pathname(entry);
  return raw != nullptr ? raw : "";
}

Result<std::string> ReadEntry(archive* a, archive_entry* entry) {
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > kMaxBinary)
    return Error::New("executable in archive is larger than " + std::to_string(kMaxBinary) + " bytes");
  std::string out;
  char buf[1 << 16];
  while (true) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    // An empty executable would leave the user without a working program.
    if (n == 0 && out.empty()) return Error::New("executable in archive is empty");
    if (n == 0) return out;
    if (n < 0) return Error::New(archive_error_string(a) ? archive_error_string(a) : "archive read error");
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > kMaxBinary)
      return Error::New("executable in archive is larger than " + std::to_string(kMaxBinary) + " bytes");
  }
}

}  // namespace

Result<std::string> extractBinary(std::string_view data, std::string_view archiveName,
                                  std::string_view binaryName) {
  const bool zip = archiveName.ends_with(".zip");
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return Error::New(archive_error_string(a.get()) ? archive_error_string(a.get()) : "not an archive");
  const std::string suffix = "/" + std::string(binaryName);
  // Only a regular file: a link or device entry named like the executable is never installed.
  auto wanted = [&](archive_entry* entry, const std::string& name) {
    return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
           (name == binaryName || name.ends_with(suffix));
  };
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)
      return Error::New(archive_error_string(a.get()) ? archive_error_string(a.get()) : "archive error");
    std::string name = EntryName(entry);
    if (wanted(entry, name)) return ReadEntry(a.get(), entry);
  }
  return Error::New("\"" + std::string(binaryName) + "\" not found in " + (zip ? "zip archive" : "archive"));
}

namespace {

// A complete, flushed new file beside its target, not yet renamed over it.
struct Staged {
  std::string tmp, path, dir;
};

Result<std::string> ResolveTarget(const std::string& given) {
  std::string path = given;
  if (path.empty()) path = VUSK_TRY(runningExecutable());
  if (char* real = realpath(path.c_str(), nullptr)) {
    path = real;
    free(real);
  }
  return path;
}

// Temporary names of a target's new files: "." + name + ".new-" + random + ".tmp". Each
// update stages under a name of its own, so two updates at once (the desktop's updater and a
// `vusk upgrade`) never remove or rename each other's half-written file; what a killed update
// left is swept once it has stood untouched for a while.
std::string TempPrefix(const std::string& base) { return "." + base + ".new-"; }

Result<Staged> Stage(std::string_view newBin, const std::string& given) {
  Staged s;
  s.path = VUSK_TRY(ResolveTarget(given));
  const size_t slash = s.path.rfind('/');
  s.dir = slash == std::string::npos ? "." : s.path.substr(0, slash);
  const std::string base = s.path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string prefix = TempPrefix(base);
  (void)fileutil::SweepStaleTemps(s.dir, prefix);
  // Earlier versions staged under "." + name + ".new" alone; one a killed update left goes too.
  const std::string legacy = s.dir + "/." + base + ".new";
  if (struct stat st {}; lstat(legacy.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                         st.st_mtime < time(nullptr) - fileutil::kStaleTempAge.count()) {
    unlink(legacy.c_str());
  }
  // Created exclusively, so nothing already there, a link included, is ever written through.
  std::random_device random;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    s.tmp = s.dir + "/" + prefix + std::to_string(random()) + std::to_string(random()) + ".tmp";
    fd = open(s.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error::Wrap("write temp", Errno(s.tmp));
  auto abandon = [&](Error e) {
    close(fd);
    unlink(s.tmp.c_str());
    return Error::Wrap("write temp", std::move(e));
  };
  for (size_t off = 0; off < newBin.size();) {
    ssize_t n = write(fd, newBin.data() + off, newBin.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon(Errno(s.tmp));
    off += static_cast<size_t>(n);
  }
  if (fchmod(fd, 0755) != 0 || fsync(fd) != 0) return abandon(Errno(s.tmp));
  if (close(fd) != 0) {
    unlink(s.tmp.c_str());
    return Error::Wrap("write temp", Errno(s.tmp));
  }
  return s;
}

Status Commit(const Staged& s) {
  if (rename(s.tmp.c_str(), s.path.c_str()) != 0) {
    Error e = Errno(s.path);
    unlink(s.tmp.c_str());
    return Error::Wrap("rename", std::move(e));
  }
  // The rename is what makes the new program the installed one: it must survive a crash too.
  (void)fileutil::SyncDirectory(s.dir);
  return Ok();
}

}  // namespace

Result<std::string> runningExecutable() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return Error::Wrap("locate executable", Error::New("cannot find executable path"));
  return std::string(self, static_cast<size_t>(n));
}

Status replaceBinary(std::string_view newBin, const std::string& given) {
  Staged s = VUSK_TRY(Stage(newBin, given));
  return Commit(s);
}

Status replaceBinaries(const std::vector<Replacement>& replacements) {
  std::vector<Staged> staged;
  for (const Replacement& r : replacements) {
    auto s = Stage(r.bytes, r.path);
    if (!s.ok()) {
      for (const Staged& done : staged) unlink(done.tmp.c_str());
      return std::move(s).error();
    }
    staged.push_back(std::move(*s));
  }
  for (size_t i = 0; i < staged.size(); ++i) {
    if (Status ok = Commit(staged[i]); !ok.ok()) {
      for (size_t j = i + 1; j < staged.size(); ++j) unlink(staged[j].tmp.c_str());
      if (i == 0) return ok;
      std::string replaced;
      for (size_t j = 0; j < i; ++j) replaced += (j ? ", " : "") + staged[j].path;
      return Error::WithCause(ok.error().Text() + " (already replaced: " + replaced + ")", ok.error());
    }
  }
  return Ok();
}

}  // namespace vusk::selfreplace
