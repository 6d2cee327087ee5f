/*
 * Writes tool output into private folders so that a reader finds no file or a whole one. SaveSpill
 * and CloneSpillFiles share their steps: InspectDir tells a real folder from a link, MakeDirs
 * creates a missing one, ReadExisting reads without following a link, and WritePrivateAtomic
 * writes under a temporary name and renames. The folder on disk is the only state, so a repeated
 * save recognises its earlier file by name and content.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utf8proc.h>

#include "internal/artifact/artifact.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::artifact {
namespace {

constexpr size_t kSafeNameBytes = 48;

// Goes by Unicode category, so letters and decimal digits of other scripts stay, while combining
// marks, dots and slashes do not. A name made of kept runes and dashes therefore holds no path
// separator.
bool KeptInName(int32_t rune) {
  if (rune == '-' || rune == '_') return true;
  if (rune < 0) return false;
  switch (utf8proc_category(rune)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

enum class DirState { kOk, kMissing, kNotDir };

// lstat without following a link: a link or a non-folder is refused by the callers.
Result<DirState> InspectDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return DirState::kMissing;
    return fileutil::OsError("lstat", dir, errno);
  }
  return S_ISDIR(st.st_mode) ? DirState::kOk : DirState::kNotDir;
}

Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New("mkdir " + dir + ": " + ec.message());
  // The folder was made with the process's default mode, so it gets 0700 here, before a file goes
  // in.
  if (::chmod(dir.c_str(), 0700) != 0) return fileutil::OsError("chmod", dir, errno);
  return Ok();
}

// Reads a regular file that is not a link, at most `cap` bytes; nullopt when it does not exist.
Result<std::optional<std::string>> ReadExisting(const std::string& path, size_t cap) {
  // O_NOFOLLOW makes open fail on a link, and O_NONBLOCK keeps a FIFO without a writer from
  // hanging the call before fstat can refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fileutil::OsError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("open " + path + ": not a regular file");
  }
  std::string data;
  char buf[65536];
  // Reads until the size passes cap, so the result can be longer than cap by up to one buffer;
  // callers take that as "file too big". With cap 5 and a 5-byte file, a second read returns 0 and
  // ends the loop.
  while (data.size() <= cap) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fileutil::OsError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

// Wraps each failure in its own message; removes the temporary file after every failure.
struct PrivateWriteTexts {
  // Wraps its failure in every case, so it must be set; in the five fields after it, null hands
  // the cause on unwrapped.
  const char* create;
  const char* secure;
  const char* write;
  const char* sync;
  const char* close;
  const char* commit;
};

Status WritePrivateAtomic(const std::string& dir, const std::string& name, std::string_view data,
                          const char* temp_prefix, const PrivateWriteTexts& texts) {
  // The temporary file sits in the target folder because rename can't cross file systems. mkostemp
  // fills in the six X's in tmpl itself, so tmpl is the real path afterwards.
  std::string tmpl = (std::filesystem::path(dir) / (std::string(temp_prefix) + "XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::Wrap(texts.create, fileutil::OsError("create", tmpl, errno));
  // Callers build the cause as an argument, so errno is read before close and unlink in here can
  // change it.
  auto fail = [&](const char* what, Error cause) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    if (what == nullptr) return cause;
    return Error::Wrap(what, std::move(cause));
  };
  if (::fchmod(fd, 0600) != 0) return fail(texts.secure, fileutil::OsError("chmod", tmpl, errno));
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(texts.write, fileutil::OsError("write", tmpl, errno));
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(texts.sync, fileutil::OsError("fsync", tmpl, errno));
  int rc = ::close(fd);
  // On Linux close gives up the descriptor even when it reports an error; -1 keeps fail from
  // closing a number that another thread may have been given since.
  fd = -1;
  if (rc != 0) return fail(texts.close, fileutil::OsError("close", tmpl, errno));
  std::string target = (std::filesystem::path(dir) / name).string();
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    return fail(texts.commit, fileutil::OsError2("rename", tmpl, target, errno));
  }
  return Ok();
}

}  // namespace

std::string SafeName(std::string_view name) {
  std::string_view in = TrimSpace(name);
  std::string out;
  // The limit is tested between runes, so no character is split and the result may run past 48: 47
  // ASCII bytes and one 3-byte letter give 50. Each refused rune, not each byte, becomes one dash.
  for (size_t pos = 0; pos < in.size() && out.size() < kSafeNameBytes;) {
    auto [rune, len] = DecodeRune(in, pos);
    if (KeptInName(rune)) {
      out.append(in.substr(pos, static_cast<size_t>(len)));
    } else {
      out.push_back('-');
    }
    pos += static_cast<size_t>(len);
  }
  size_t b = out.find_first_not_of('-');
  // Reached for blank input and for input that became all dashes.
  if (b == std::string::npos) return "unknown";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string SpillFileName(std::string_view tool_name, std::string_view call_id,
                          std::string_view content) {
  return SafeName(tool_name) + "-" + SafeName(call_id) + "-" +
         sessionaudit::Sha256Hex(content).substr(0, 12) + ".txt";
}

Result<std::string> SaveSpill(const tool::CallContext& ctx, std::string_view tool_name,
                              std::string_view call_id, std::string_view content) {
  std::string dir(TrimSpace(ctx.spill_dir));
  if (dir.empty()) return Error::New("tool output spill directory is unavailable");
  auto state = InspectDir(dir);
  if (!state.ok()) return Error::Wrap("inspect spill directory", std::move(state).error());
  if (*state == DirState::kMissing) {
    if (auto made = MakeDirs(dir); !made.ok()) {
      return Error::Wrap("create spill directory", std::move(made).error());
    }
    // Looked at again because create_directories also accepts a link to a folder.
    state = InspectDir(dir);
    if (!state.ok()) return Error::Wrap("inspect spill directory", std::move(state).error());
  }
  if (*state != DirState::kOk) return Error::New("spill path is not a regular directory: " + dir);
  // A folder that was already there may have a wider mode, so it is set on each save.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Error::Wrap("secure spill directory", fileutil::OsError("chmod", dir, errno));
  }
  std::string name = SpillFileName(tool_name, call_id, content);
  std::string target = (std::filesystem::path(dir) / name).string();
  auto existing = ReadExisting(target, content.size());
  if (!existing.ok()) return Error::Wrap("inspect existing spill", std::move(existing).error());
  // Other content under this name is no error: it falls through and is replaced by the rename. A
  // link under the name has already failed in ReadExisting.
  if (existing->has_value() && **existing == content) return target;
  VUSK_TRY(WritePrivateAtomic(dir, name, content, ".spill-",
                              {"create spill file", "secure spill file", "write spill file",
                               "sync spill file", "close spill file", "commit spill file"}));
  return target;
}

namespace {

Status CheckSourceDir(const std::string& src) {
  auto state = InspectDir(src);
  if (!state.ok()) return Error::Wrap("inspect source spill directory", std::move(state).error());
  if (*state == DirState::kMissing) return Error::New("source spill directory is missing: " + src);
  if (*state != DirState::kOk) return Error::New("source spill path is not a regular directory: " + src);
  return Ok();
}

Status PrepareDestinationDir(const std::string& dst) {
  auto state = InspectDir(dst);
  if (state.ok() && *state == DirState::kMissing) {
    if (auto made = MakeDirs(dst); !made.ok()) {
      return Error::Wrap("create destination spill directory", std::move(made).error());
    }
    state = InspectDir(dst);
  }
  // Catches a failure of the first look as well as of the one after MakeDirs.
  if (!state.ok()) {
    return Error::Wrap("inspect destination spill directory", std::move(state).error());
  }
  if (*state != DirState::kOk) {
    return Error::New("destination spill path is not a regular directory: " + dst);
  }
  if (::chmod(dst.c_str(), 0700) != 0) {
    return Error::Wrap("secure destination spill directory", fileutil::OsError("chmod", dst, errno));
  }
  return Ok();
}

// Spill files are bounded by what a tool may print; a cap keeps a planted huge file out of memory.
constexpr size_t kMaxCloneBytes = size_t{256} << 20;

}  // namespace

Status CloneSpillFiles(const std::string& src, const std::string& dst,
                       const std::vector<std::string>& names) {
  if (names.empty()) return Ok();
  VUSK_TRY(CheckSourceDir(src));
  VUSK_TRY(PrepareDestinationDir(dst));
  std::set<std::string> done;
  for (const auto& name : names) {
    // filename() drops folders, so "../x" gives "x" and differs from the name. Empty, "." and ".."
    // come back unchanged and need their own tests.
    if (name.empty() || name == "." || name == ".." ||
        std::filesystem::path(name).filename().string() != name) {
      return Error::New("invalid spill file name: " + Quote(name));
    }
    if (!done.insert(name).second) continue;
    std::string entry = (std::filesystem::path(src) / name).string();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      return Error::Wrap("inspect spill entry " + entry, fileutil::OsError("lstat", entry, errno));
    }
    if (!S_ISREG(st.st_mode)) return Error::New("spill entry is not a regular file: " + entry);
    auto data = ReadExisting(entry, kMaxCloneBytes);
    if (!data.ok()) return Error::Wrap("read spill entry " + entry, std::move(data).error());
    // lstat has just seen the file, so it was removed in between.
    if (!data->has_value()) {
      return Error::New("read spill entry " + entry + ": no such file or directory");
    }
    // The cap is 256 << 20 = 268435456 bytes; ReadExisting stops soon after passing it, which is
    // what makes this test work.
    if ((*data)->size() > kMaxCloneBytes) {
      return Error::New("read spill entry " + entry + ": file too large");
    }
    VUSK_TRY(WritePrivateAtomic(dst, name, **data, ".clone-",
                                {"create cloned spill file", nullptr, nullptr, nullptr, nullptr,
                                 "commit cloned spill file"}));
  }
  return Ok();
}

}  // namespace vusk::artifact
