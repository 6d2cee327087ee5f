#include "internal/sandbox/trial_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/config/files.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::sandbox::trial {
namespace {

constexpr size_t kMaxFileBytes = 64 * 1024;

// A small file of the kernel's (one line), or "-" when it cannot be read. The kernel's own
// files under /proc are read as they are, with one capped read: no look at what kind of file it
// is, which a user's file would need.
std::string KernelValue(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return "-";
  char buf[4096];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return "-";
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string Identity(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_mode) + ":" +
         // The change time too: a file rewritten in place with its old size and time set back.
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// Everything of the key but the options: the runner's file, the boot, the user, the namespaces
// and the kernel's settings; "" when part of it cannot be read.
std::string HostPart(const std::string& runner_path, const std::string& boot_id_file) {
  struct stat runner {}, user_ns {}, mount_ns {};
  if (stat(runner_path.c_str(), &runner) != 0 || stat("/proc/self/ns/user", &user_ns) != 0 ||
      stat("/proc/self/ns/mnt", &mount_ns) != 0) {
    return "";
  }
  const std::string boot = KernelValue(boot_id_file);
  if (boot == "-") return "";
  std::string key = "vusk sandbox trial 2\n";
  key += "runner " + Identity(runner) + "\n";
  key += "boot " + boot + "\n";
  key += "user " + std::to_string(getuid()) + ":" + std::to_string(geteuid()) + "\n";
  key += "namespaces " + std::to_string(user_ns.st_ino) + ":" + std::to_string(mount_ns.st_ino) + "\n";
  for (const char* setting : {"/proc/sys/kernel/unprivileged_userns_clone",
                              "/proc/sys/user/max_user_namespaces",
                              "/proc/sys/kernel/apparmor_restrict_unprivileged_userns"}) {
    key += std::string(setting) + " " + KernelValue(setting) + "\n";
  }
  return key;
}

std::string WithOptions(std::string key, const std::vector<std::string>& argv) {
  if (key.empty()) return "";
  for (const std::string& arg : argv) {
    key += "arg ";
    for (char c : arg) key += c == '\n' ? ' ' : c;
    key += "\n";
  }
  return key;
}

}  // namespace

std::string Key(const std::vector<std::string>& argv) {
  // Looked at once per process: each trial this key serves (the runner's, the overlays') is
  // itself made or found once per process, at its start.
  static const std::string host = HostPart(std::string(kBwrapPath), "/proc/sys/kernel/random/boot_id");
  return WithOptions(host, argv);
}

std::string KeyWith(const std::vector<std::string>& argv, const std::string& runner_path,
                    const std::string& boot_id_file) {
  return WithOptions(HostPart(runner_path, boot_id_file), argv);
}

bool Kept(const std::string& file, const std::string& key) {
  if (file.empty() || key.empty()) return false;
  // Not through a link, never blocking on a FIFO, capped: the file is only ever ours.
  Result<std::string> text =
      fileutil::ReadRegularFile(file, {.max_bytes = kMaxFileBytes, .follow_links = false});
  return text.ok() && *text == key;
}

void Keep(const std::string& file, const std::string& key) {
  if (file.empty() || key.empty() || key.size() > kMaxFileBytes) return;
  // Renamed into place whole but not flushed: a file cut short by a crash matches no key, and
  // the next run makes its trial again.
  const std::string dir = fileutil::Dir(file);
  if (!config::makeDirs(dir, 0700).ok()) return;
  const std::string tmp = file + "." + std::to_string(getpid()) + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  const bool closed = close(fd) == 0;
  if (!written || !closed || !fileutil::ReplaceFile(tmp, file).ok()) unlink(tmp.c_str());
}

std::string File() {
  const std::string dir = config::CacheDir();
  if (dir.empty() || !config::makeDirs(dir, 0700).ok()) return "";
  return dir + "/sandbox-trial";
}

}  // namespace vusk::sandbox::trial
