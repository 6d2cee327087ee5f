/*
 * Stores the time of a note as decimal seconds in an extended attribute of the folder and compares
 * it with the clock later. The path forms open the folder and pass its descriptor to the At forms,
 * which leave closing to their caller. Every failure while reading counts as not fresh.
 */
#include "internal/fileutil/folder_note.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <charconv>

namespace vusk::fileutil {

namespace {

std::string AttributeName(std::string_view name) { return "user.vusk." + std::string(name); }

int64_t Now() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// With O_NOFOLLOW and O_DIRECTORY a link or a plain file in the folder's place fails to open.
int OpenFolder(const std::string& dir) { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

bool FolderNoteFreshAt(int dir_fd, std::string_view name, std::chrono::seconds max_age) {
  // A 64-bit decimal takes at most 20 characters; a longer value makes fgetxattr fail, and the
  // note counts as stale.
  char value[24];
  const ssize_t n = fgetxattr(dir_fd, AttributeName(name).c_str(), value, sizeof value);
  if (n <= 0) return false;
  int64_t then = 0;
  const auto [end, ec] = std::from_chars(value, value + n, then);
  // The whole value must be a number: "12x" parses as 12 but stops early and is refused.
  if (ec != std::errc() || end != value + n) return false;
  const int64_t now = Now();
  // A note from the future (a clock set back) is no evidence of anything.
  return then <= now && now - then < max_age.count();
}

bool FolderNoteFresh(const std::string& dir, std::string_view name, std::chrono::seconds max_age) {
  const int fd = OpenFolder(dir);
  if (fd < 0) return false;
  const bool fresh = FolderNoteFreshAt(fd, name, max_age);
  close(fd);
  return fresh;
}

void SetFolderNoteAt(int dir_fd, std::string_view name) {
  const std::string stamp = std::to_string(Now());
  (void)fsetxattr(dir_fd, AttributeName(name).c_str(), stamp.data(), stamp.size(), 0);
}

void SetFolderNote(const std::string& dir, std::string_view name) {
  const int fd = OpenFolder(dir);
  if (fd < 0) return;
  SetFolderNoteAt(fd, name);
  close(fd);
}

void ClearFolderNote(const std::string& dir, std::string_view name) {
  const int fd = OpenFolder(dir);
  if (fd < 0) return;
  (void)fremovexattr(fd, AttributeName(name).c_str());
  close(fd);
}

}  // namespace vusk::fileutil
