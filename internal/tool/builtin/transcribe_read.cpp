// Reading the audio file beneath the workspace.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/fileutil/path.h"
#include "internal/tool/builtin/transcribe.h"

namespace vusk::builtin {
namespace {

Error Fail(std::string_view what) { return Error::New("transcribe_audio: " + std::string(what)); }

// Owns one descriptor, so each early return in the functions below closes it. A negative value
// means nothing is held, and close is skipped. Copies are deleted because two owners would close
// the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `rel` beneath `dir_fd`; no symbolic link is followed on the way and nothing outside is
// reached. With AT_FDCWD the path is opened as it stands, without following a final link.
int OpenBeneath(int dir_fd, const std::string& rel, int flags) {
  if (dir_fd == AT_FDCWD) return open(rel.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  // The kernel applies both rules while it walks the path, so a directory swapped for a link
  // midway makes the call fail. A final link is the exception when O_PATH is set: the descriptor
  // then stands for the link itself, and ReadChecked turns it away as not a regular file.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

Result<std::string> readBoundedAudio(int fd, off_t size) {
  if (static_cast<uint64_t>(size) > kMaxTranscribeAudioBytes) {
    return Fail("audio file exceeds the 200 MB limit");
  }
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[1 << 16];
  while (out.size() <= kMaxTranscribeAudioBytes) {
    // Asks for at most one byte past the limit, which tells a full file from one that grew after
    // fstat. With exactly kMaxTranscribeAudioBytes read, want is 1: a read of 0 ends the loop and
    // the file is accepted, a read of 1 makes the check below refuse it.
    size_t want = std::min(sizeof buf, kMaxTranscribeAudioBytes + 1 - out.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("audio file could not be read");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > kMaxTranscribeAudioBytes) return Fail("audio file exceeds the 200 MB limit");
  return out;
}

// The checks of one path inside `dir_fd`: a regular file, opened as the one examined.
Result<std::string> ReadChecked(int dir_fd, const std::string& rel) {
  // O_PATH yields a handle to examine without opening the file for reading, so a FIFO cannot block
  // here. The handle stays open until the return, which keeps the inode number from being reused
  // before the comparison below.
  Fd probe(OpenBeneath(dir_fd, rel, O_PATH));
  if (probe.get() < 0) return Fail("audio file is unavailable");
  struct stat before {};
  if (fstat(probe.get(), &before) != 0) return Fail("audio file is unavailable");
  if (!S_ISREG(before.st_mode)) return Fail("audio file must be a regular file");
  Fd file(OpenBeneath(dir_fd, rel, O_RDONLY));
  if (file.get() < 0) return Fail("audio file is unavailable");
  struct stat after {};
  if (fstat(file.get(), &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    return Fail("audio file changed while opening");
  }
  return readBoundedAudio(file.get(), after.st_size);
}

}  // namespace

Result<AudioFile> readAudioFile(const std::string& workDir, const std::string& path) {
  std::string p(path);
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.erase(0, 1);
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.pop_back();
  if (p.empty()) return Fail("file_path is required");
  if (workDir.empty()) {
    AudioFile out;
    out.bytes = VUSK_TRY(ReadChecked(AT_FDCWD, p));
    out.name = fileutil::Base(fileutil::CleanPath(p));
    return out;
  }
  std::string dir = workDir;
  // RelPath below relates this to an absolute audio path, so a relative workspace is first
  // anchored at the process's current directory.
  if (dir.front() != '/') {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) return Fail("workspace is unavailable");
    dir = std::string(buf) + "/" + dir;
  }
  dir = fileutil::CleanPath(dir);
  std::string rel = fileutil::CleanPath(p);
  if (rel.front() == '/') {
    auto r = fileutil::RelPath(dir, rel);
    if (!r) return Fail("audio path is outside the current workspace");
    rel = *r;
  }
  // A path that climbs out is stopped here, before the file system is asked: "dir/../../x.wav" has
  // been cleaned to "../x.wav".
  if (!fileutil::IsBelow(rel)) return Fail("audio path is outside the current workspace");
  Fd root(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Fail("workspace is unavailable");
  AudioFile out;
  out.bytes = VUSK_TRY(ReadChecked(root.get(), rel));
  out.name = fileutil::Base(rel);
  return out;
}

}  // namespace vusk::builtin
