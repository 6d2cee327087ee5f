/*
 * Asks the operating system about the terminal and the standard streams through plain POSIX calls,
 * with no state kept between them. A failed size query falls back to a fixed value.
 */
#include "internal/cli/terminal_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/home_path.h"

namespace vusk::cli {

bool isTTY(int fd) { return isatty(fd) == 1; }

bool isInteractive() { return isTTY(STDIN_FILENO) && isTTY(STDOUT_FILENO); }

void holdStandardStreams() {
  // Ascending order matters: with 0 and 2 closed, 0 is filled first, so the open for 2 returns 2.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken, which is `fd` itself.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) close(null);
  }
}

Result<std::string> readStdin(size_t limit) {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0 || S_ISCHR(st.st_mode)) return std::string();
  std::string out;
  char buf[1 << 16];
  while (out.size() <= limit) {
    // One byte beyond the limit is enough to tell the cases apart: with a limit of 10, ten bytes
    // pass and an eleventh gives the error, even if it is whitespace.
    ssize_t n = read(STDIN_FILENO, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit) return Error::New("standard input is longer than " + std::to_string(limit) + " bytes");
  return std::string(TrimSpace(out));
}

int termHeight(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return 24;
  return ws.ws_row;
}

int termWidth(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col;
}

std::string displayPath(std::string_view path) { return fileutil::ShortenHome(path, config::userHomeDir()); }

}  // namespace vusk::cli
