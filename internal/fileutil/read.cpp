/*
 * Opens files by path under optional limits on links and on the root they must stay in, then reads
 * them up to a byte cap. OpenRegularFile turns the options into a Target, and OpenAt hands that to
 * the kernel, through openat when nothing is restricted and openat2 otherwise. The file is opened
 * twice, first to look at its kind and then to read, with CheckRegular after both. ReadAllCapped
 * works on any descriptor and trusts no reported size for its limit.
 */
#include "internal/fileutil/read.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::fileutil {
namespace {

// Size of the stack buffer and so the most one read call asks for.
constexpr std::size_t kChunk = 64 * 1024;

// Where and how a path is resolved.
struct Target {
  // Owns the descriptor that `dirfd` repeats as a plain number, so the root stays open as long as
  // the Target lives. OpenBeneath leaves it empty because its root belongs to the caller.
  UniqueFd root;  // open root when resolving beneath one
  int dirfd = AT_FDCWD;
  std::string rel;  // the path handed to the kernel
  // RESOLVE_* flags for openat2; zero selects plain openat.
  std::uint64_t resolve = 0;
};

Error LinkRefused(const std::string& shown) {
  return Error::New("open " + shown + ": a symbolic link on the path is not followed",
                    kLinkRefused);
}

Error OutsideRoot(const std::string& shown, const std::string& root) {
  return Error::New("open " + shown + ": resolves outside " + root, kOutsideRoot);
}

// The part of `path` beneath `root` (both absolute), or nullopt when it is not beneath it.
std::optional<std::string> BeneathPart(const std::string& path, const std::string& root) {
  // The path as written is tried first so that its ".." reach the kernel, which resolves them
  // against the real folders. With root "/r", "/r/sub/../a" gives "sub/../a"; "/x/../r/a" matches
  // only once cleaned and gives "a".
  for (const std::string& p : {path, CleanPath(path)}) {
    if (p == root) return std::string(".");
    // The added slash keeps "/ab" from counting as beneath "/a". The root "/" already ends in one.
    std::string prefix = root == "/" ? root : root + "/";
    if (p.rfind(prefix, 0) == 0) {
      // "/r//sub" leaves "/sub" here. The extra slash must go, since RESOLVE_BENEATH refuses an
      // absolute path.
      std::string rest = p.substr(prefix.size());
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? std::string(".") : rest;
    }
  }
  return std::nullopt;
}

Result<UniqueFd> OpenAt(const Target& t, int flags, const std::string& shown,
                        const std::string& root) {
  if (t.resolve == 0) {
    int fd = ::openat(t.dirfd, t.rel.c_str(), flags);
    if (fd < 0) return OsError("open", shown, errno);
    return UniqueFd(fd);
  }
  // Zeroed as a whole because openat2 rejects a nonzero mode when no file is being created.
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = t.resolve;
  long fd;
  // EAGAIN: a rename raced the resolution; a few retries, not a spin.
  int tries = 0;
  do {
    fd = ::syscall(SYS_openat2, t.dirfd, t.rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < 64);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // Saved before the messages below are built, as allocation may change errno.
  int err = errno;
  // Kernels before 5.6 (or a filter that hides openat2) cannot resolve safely: refuse rather
  // than follow links.
  if (err == ENOSYS) {
    return Error::New("open " + shown + ": safe path resolution (openat2) is not available",
                      kLinkRefused);
  }
  // Without RESOLVE_NO_SYMLINKS an ELOOP means too many links in a row, so it falls through and
  // keeps its errno.
  if (err == ELOOP && (t.resolve & RESOLVE_NO_SYMLINKS) != 0) return LinkRefused(shown);
  if (err == EXDEV && (t.resolve & RESOLVE_BENEATH) != 0) return OutsideRoot(shown, root);
  return OsError("open", shown, err);
}

// Judges the open descriptor, not the name, so the answer holds for the very file that is later
// read. fstat also works on an O_PATH descriptor.
Status CheckRegular(int fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return OsError("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error::New(
        "open " + shown + ": is " + std::string(FileKindName(st.st_mode)) + ", not a regular file",
        kNotRegularFile);
  }
  return Ok();
}

}  // namespace

std::string_view FileKindName(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "an unknown kind of file";
  }
}

Result<UniqueFd> OpenRegularFile(const std::string& path, const ReadOptions& opts) {
  Target t;
  t.rel = path;
  std::string root;
  if (!opts.beneath.empty()) {
    root = CleanPath(opts.beneath);
    if (!path.empty() && path.front() == '/') {
      // Serves only the textual comparison with `path`; the root itself is opened by its given
      // name. In folder "/w", the root "." becomes "/w/." and then "/w".
      std::string abs_root = root;
      if (abs_root.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return OsError("getcwd", root, errno);
        abs_root = CleanPath(std::string(cwd) + "/" + root);
      }
      auto rest = BeneathPart(path, abs_root);
      // An absolute path that does not lie under the root by its text is refused before anything
      // is opened. A ".." or a link that leaves the root is found later, by the kernel.
      if (!rest) return OutsideRoot(path, root);
      t.rel = *rest;
    }
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return OsError("open", root, errno);
    t.root = UniqueFd(fd);
    t.dirfd = fd;
    t.resolve |= RESOLVE_BENEATH;
  }
  if (!opts.follow_links) t.resolve |= RESOLVE_NO_SYMLINKS;
  // An empty path counts as a missing file, as it does for open(2).
  if (t.rel.empty()) return OsError("open", path, ENOENT);

  // Look at the kind through a descriptor that opens nothing, so a device or FIFO is never opened.
  {
    UniqueFd probe = VUSK_TRY(OpenAt(t, O_PATH | O_CLOEXEC, path, root));
    VUSK_TRY(CheckRegular(probe.get(), path));
  }
  // O_NONBLOCK matters if a FIFO took the name after the probe: the open returns at once and the
  // next check refuses it. O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd = VUSK_TRY(OpenAt(t, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, path, root));
  // The name may have been replaced between the two opens.
  VUSK_TRY(CheckRegular(fd.get(), path));
  return fd;
}

Result<UniqueFd> OpenBeneath(int root_fd, const std::string& rel, int flags,
                             const std::string& shown) {
  Target t;
  t.dirfd = root_fd;
  t.rel = rel.empty() ? std::string(".") : rel;
  t.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // openat2 refuses O_PATH with any flag beyond the few it honours.
  if ((flags & O_PATH) == 0) flags |= O_NOCTTY;
  return OpenAt(t, flags | O_CLOEXEC, shown, "the workspace");
}

Result<std::string> ReadAllCapped(int fd, std::size_t max_bytes, std::string_view name) {
  std::string shown(name);
  auto too_large = [&] {
    return Error::New("read " + shown + ": larger than " + std::to_string(max_bytes) + " bytes",
                      kFileTooLarge);
  };
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Turns away an oversized regular file before any byte is read. Pipes and devices have no
    // useful size and rely on the loop below, as does a file that grows meanwhile.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[kChunk];
  for (;;) {
    // One byte past the cap tells "exactly the cap" from "more".
    const std::size_t left = max_bytes - out.size();
    // With a cap of 100 and 100 bytes held, `left` is 0 and one byte is asked for: end of file
    // returns the text, a byte makes 101 and fails. The sum is taken only when `left` is below the
    // buffer size, so it cannot wrap even for a cap of SIZE_MAX.
    ssize_t n = ::read(fd, buf, left >= sizeof buf ? sizeof buf : left + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", shown, errno);
    }
    if (n == 0) return out;
    // Checked before the append, so `out` never exceeds the cap and the subtraction above cannot
    // go below zero.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> ReadRegularFile(const std::string& path, const ReadOptions& opts) {
  UniqueFd fd = VUSK_TRY(OpenRegularFile(path, opts));
  return ReadAllCapped(fd.get(), opts.max_bytes, path);
}

}  // namespace vusk::fileutil
