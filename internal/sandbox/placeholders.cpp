#include "internal/sandbox/placeholders.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"
#include "internal/sandbox/resolve.h"

namespace vusk::sandbox::internal {
namespace {

// How long a command waits for another one making or removing placeholders of its root.
constexpr auto kLockWait = std::chrono::seconds(2);

// Marks a placeholder as this program's, so that the command that removes it later (maybe in
// another process) never takes the user's own empty file or folder of the same name for one.
constexpr char kPlaceholderMark[] = "user.vusk.placeholder";

void MarkAsPlaceholder(int fd) { (void)fsetxattr(fd, kPlaceholderMark, "1", 1, 0); }

bool MarkedAsPlaceholder(const std::string& path) {
  return lgetxattr(path.c_str(), kPlaceholderMark, nullptr, 0) >= 0;
}

bool Absent(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether this call made the placeholder (nothing was there).
bool Make(const Place& place) {
  if (!Absent(place.path)) return false;
  if (place.kind == Place::Kind::kDir) {
    if (mkdir(place.path.c_str(), 0755) != 0) return false;
    const int fd = open(place.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      MarkAsPlaceholder(fd);
      close(fd);
    }
    return true;
  }
  int fd = open(place.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  MarkAsPlaceholder(fd);
  size_t done = 0;
  while (done < place.placeholder.size()) {
    ssize_t n = write(fd, place.placeholder.data() + done, place.placeholder.size() - done);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) done += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

// Whether the file at `place` is still its placeholder (a regular file holding just that).
bool StillPlaceholder(const Place& place) {
  int fd = open(place.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<size_t>(st.st_size) == place.placeholder.size();
  if (same && !place.placeholder.empty()) {
    std::string text(place.placeholder.size(), '\0');
    same = read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
           text == place.placeholder;
  }
  close(fd);
  return same;
}

// Removes a placeholder still as made: one this hold made, or one marked as a placeholder by
// another command (a file system without user attributes leaves those of others in place).
void Remove(const Place& place, bool made_here) {
  if (place.keep) return;
  if (!made_here && !MarkedAsPlaceholder(place.path)) return;
  if (place.kind == Place::Kind::kDir) {
    (void)rmdir(place.path.c_str());  // only when still empty
  } else if (StillPlaceholder(place)) {
    (void)unlink(place.path.c_str());
  }
}

// What git takes for a repository folder (its placeholder, an empty folder, is none).
bool IsRepository(const std::string& git) {
  struct stat st;
  return Stat(git + "/HEAD", st, false) == 0 && Stat(git + "/objects", st) == 0 &&
         S_ISDIR(st.st_mode);
}

bool LockShared(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

std::vector<Place> ProtectedPlaces(const std::string& top) {
  using Kind = Place::Kind;
  std::vector<Place> out = {
      {top + "/.vusk", Kind::kDir, "", true},
      {top + "/vusk.toml", Kind::kFile, "", false},
      // A list of no tool servers: every reader of the file (another run in this workspace
      // while the command runs, or after a run killed before it removed its placeholders)
      // takes the placeholder for an empty list, never for a broken file.
      {top + "/.mcp.json", Kind::kFile, "{}\n", false},
  };
  const std::string git = top + "/.git";
  struct stat st;
  const int err = Stat(git, st);
  struct stat link;
  const bool absent = err != 0 && Stat(git, link, false) == ENOENT;
  if (err != 0 && !absent) return out;  // a dangling link: bound as is
  if (absent || (S_ISDIR(st.st_mode) && !IsRepository(git))) {
    // No repository: a command must not make one whose configuration git later runs.
    out.push_back({git, Kind::kDir, "", false});
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.push_back({git, Kind::kFile, "", true});  // a link to a repository elsewhere
    return out;
  }
  // Everything git reads as configuration or runs; a commondir of "." names the repository
  // itself, as if there were none.
  out.push_back({git + "/config", Kind::kFile, "", true});
  out.push_back({git + "/commondir", Kind::kFile, ".\n", false});
  out.push_back({git + "/config.worktree", Kind::kFile, "", false});
  for (const char* dir : {"/hooks", "/info", "/worktrees", "/modules"}) {
    out.push_back({git + dir, Kind::kDir, "", true});
  }
  // What git makes itself; the settings placeholders' names are bound over it (masks.h).
  out.push_back({git + "/info/exclude", Kind::kFile, "", true});
  return out;
}

std::string PlaceHold::Signature(const Spec& spec) {
  std::string out;
  if (!spec.GuardSettings) return out;
  for (const std::string& root : spec.WriteRoots) {
    const std::string top = Real(root);
    out += top + "\n";
    if (top.empty()) continue;
    for (const Place& place : ProtectedPlaces(top)) {
      out += place.path + (place.kind == Place::Kind::kDir ? "/\n" : "\n");
    }
  }
  return out;
}

bool PlaceHold::Covers(const Spec& spec) const {
  return spec.WriteRoots == write_roots_ && Signature(spec) == signature_;
}

Result<std::shared_ptr<PlaceHold>> PlaceHold::Take(const Spec& spec) {
  std::shared_ptr<PlaceHold> hold(new PlaceHold());
  hold->write_roots_ = spec.WriteRoots;
  hold->signature_ = Signature(spec);
  if (!spec.GuardSettings) return hold;
  std::vector<std::string> seen;
  for (const std::string& root : spec.WriteRoots) {
    const std::string top = Real(root);
    if (top.empty() || std::find(seen.begin(), seen.end(), top) != seen.end()) continue;
    seen.push_back(top);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;  // not a folder: nothing is bound there
    if (!LockShared(fd)) {
      close(fd);
      return Error::New("sandbox: " + top + " is locked by another command; try again");
    }
    Root held{fd, ProtectedPlaces(top), {}};
    bool made_any = false;
    for (const Place& place : held.places) {
      held.made.push_back(Make(place));
      made_any = made_any || held.made.back();
    }
    // The plan looks at the places again: the new ones must be seen.
    if (made_any) Made();
    hold->roots_.push_back(std::move(held));
  }
  return hold;
}

PlaceHold::~PlaceHold() {
  for (Root& root : roots_) {
    // Alone on this root: no other command has its placeholders bound.
    if (flock(root.fd, LOCK_EX | LOCK_NB) == 0) {
      for (size_t i = root.places.size(); i-- > 0;) Remove(root.places[i], root.made[i]);
    }
    close(root.fd);
  }
}

}  // namespace vusk::sandbox::internal
