/*
 * Turns a sandbox spec and the user's home folder into path lists and bubblewrap arguments that
 * decide what a command sees as read-only, writable or private. Paths from the spec's write roots
 * go through Real first, so links and repeated roots fold into one entry. PlaceholderExcludes
 * looks at files on disk, so it finds placeholders only once PlaceHold::Take has made them.
 * AddPrivateCache picks its mount by a probe that OverlaysWork runs through RunnerSucceeds at most
 * once per process.
 */
#include "internal/sandbox/masks.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <dirent.h>

#include "internal/base/context.h"
#include "internal/base/sha256.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"
#include "internal/proc/proc.h"
#include "internal/sandbox/placeholders.h"
#include "internal/sandbox/resolve.h"
#include "internal/sandbox/trial_cache.h"

namespace vusk::sandbox::internal {
namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return Stat(path, st, false) == 0 && S_ISDIR(st.st_mode);
}

void AddOnce(std::vector<std::string>& out, const std::string& path) {
  if (!path.empty() && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
}

// Whether bubblewrap can mount an overlay here (kernels and builds differ); probed once, and a
// success kept across runs under the trial's conditions (trial_cache.h), since the probe costs
// a sandbox of its own.
bool OverlaysWork() {
  static std::once_flag once;
  static bool works = false;
  std::call_once(once, [] {
    // The root is bound read-only, so the write to /usr succeeds only if the overlay is really
    // mounted; it lands in the overlay's tmpfs, leaving the host's /usr unchanged.
    const std::vector<std::string> args = {
        "--unshare-user", "--disable-userns", "--cap-drop", "ALL", "--unshare-pid",
        "--ro-bind", "/", "/", "--overlay-src", "/usr", "--tmp-overlay", "/usr",
        "--", "/bin/sh", "-c", "echo x > /usr/.vusk-overlay-probe"};
    // A success kept by an earlier run under the same conditions saves starting a sandbox.
    const std::string trial_file = trial::File();
    // An empty name stays empty; adding the suffix would give "-overlay", a file in the working
    // directory.
    const std::string file = trial_file.empty() ? "" : trial_file + "-overlay";
    const std::string key = trial::Key(args);
    if (trial::Kept(file, key)) {
      works = true;
      return;
    }
    works = RunnerSucceeds(args);
    // A failure is remembered for this process only, so the next run probes again.
    if (works) trial::Keep(file, key);
  });
  return works;
}

}  // namespace

bool RunnerSucceeds(const std::vector<std::string>& args) {
  proc::Command cmd{std::string(kBwrapPath)};
  cmd.args = args;
  cmd.stdin_mode = proc::Stdio::kNull;
  cmd.stdout_mode = proc::Stdio::kNull;
  cmd.stderr_mode = proc::Stdio::kNull;
  proc::SetProcessGroupKill(&cmd);
  if (!cmd.Start().ok()) return false;
  auto timed = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<proc::ExitStatus> status = Error::New("not run");
  {
    // The handle's life ends with this block, before `timed.second()` is called; kept longer, that
    // call could run KillTree on a command already waited for.
    auto kill_on_timeout = timed.first.OnCancel([&cmd] { proc::KillTree(&cmd); });
    status = cmd.Wait();
  }
  timed.second();
  return status.ok() && status->Success();
}

std::vector<std::string> RunSettingPlaces(const Spec& spec) {
  std::vector<std::string> out;
  if (!spec.GuardSettings) return out;
  for (const std::string& root : spec.WriteRoots) {
    const std::string top = Real(root);
    if (top.empty() || !IsDir(top)) continue;
    for (const Place& place : ProtectedPlaces(top)) AddOnce(out, Real(place.path));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> PlaceholderExcludes(const Spec& spec) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string cache = config::CacheDir();
  if (cache.empty() || !spec.GuardSettings) return out;
  for (const std::string& root : spec.WriteRoots) {
    const std::string top = Real(root);
    if (top.empty() || !IsDir(top + "/.git/objects")) continue;
    std::string names;
    for (const Place& place : ProtectedPlaces(top)) {
      struct stat st;
      // A settings placeholder: a file of the placeholder's size at the top of the work tree.
      if (place.kind != Place::Kind::kFile || place.keep || fileutil::Dir(place.path) != top ||
          Stat(place.path, st, false) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<size_t>(st.st_size) != place.placeholder.size()) {
        continue;
      }
      // The leading slash ties the pattern to the top of the work tree: "/vusk.toml" does not hide
      // sub/vusk.toml.
      names += "/" + fileutil::Base(place.path) + "\n";
    }
    if (names.empty()) continue;
    const std::string exclude = top + "/.git/info/exclude";
    auto mine = fileutil::ReadRegularFile(exclude, {.max_bytes = 1u << 20});
    // The added newline keeps an unterminated last rule from running into the first name. The
    // names come last because git lets the last matching pattern decide.
    const std::string text = (mine.ok() ? *mine + "\n" : std::string()) + names;
    const std::string file = cache + "/sandbox/exclude-" + Sha256Hex(top).substr(0, 16);
    // Every command of a session asks for it: written (and flushed) only when it changes.
    auto written = fileutil::ReadRegularFile(file, {.max_bytes = text.size()});
    if (!written.ok() || *written != text) {
      (void)mkdir((cache + "/sandbox").c_str(), 0700);
      // Without a complete file nothing is bound for this root, and git there keeps the
      // repository's own excludes.
      if (!fileutil::AtomicWriteFile(file, text, 0600).ok()) continue;
    }
    out.emplace_back(file, exclude);
  }
  return out;
}

bool IsHomeName(std::string_view name) {
  for (const char* login : kHomeRunNames) {
    if (name == login) return true;
  }
  return false;
}

void AddHomeGuard(std::vector<std::string>& argv, const std::string& home) {
  // Must come before the entries' binds: bubblewrap mounts in argument order, so a later read-only
  // bind of the home folder would cover them. If the folder cannot be listed, all of it stays
  // read-only.
  argv.insert(argv.end(), {"--ro-bind", home, home});
  DIR* dir = opendir(home.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> entries;
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || IsHomeName(name)) continue;
    struct stat st;
    const std::string path = home + "/" + std::string(name);
    // A link stays a link: where it points is writable or not on its own.
    if (lstat(path.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
    entries.push_back(path);
  }
  closedir(dir);
  // readdir gives no fixed order; sorting makes the same folder yield the same arguments.
  std::sort(entries.begin(), entries.end());
  // The "try" form skips an entry deleted since the listing, where a plain bind would stop the
  // sandbox from starting.
  for (const std::string& path : entries) argv.insert(argv.end(), {"--bind-try", path, path});
}

std::vector<std::string> BuildCacheDirs() {
  std::vector<std::string> out;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return out;
  for (const char* rel : {".cache", ".npm", ".cargo", "go"}) {
    const std::string real = Real(std::string(home) + "/" + rel);
    if (!real.empty() && IsDir(real)) AddOnce(out, real);
  }
  return out;
}

void AddPrivateCache(std::vector<std::string>& argv, const std::string& dir) {
  if (OverlaysWork()) {
    // `dir` is both lower layer and mount point, so the command reads the existing cache and sees
    // its own writes. Unlike the bind below, this form does not tolerate a missing `dir`.
    argv.insert(argv.end(), {"--overlay-src", dir, "--tmp-overlay", dir});
  } else {
    argv.insert(argv.end(), {"--ro-bind-try", dir, dir});
  }
}

}  // namespace vusk::sandbox::internal
