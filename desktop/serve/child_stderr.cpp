/*
 * A reader thread copies what arrives on the descriptor to this process's own standard error and
 * keeps the last line that is not blank. lastLine waits until the reader has left its loop or the
 * wait is over, then returns what is kept by then. stop raises a flag that the reader tests
 * between polls, and joins it.
 */
#include "desktop/serve/child_stderr.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

// A line longer than this is a flood, not a reason: only its start is kept.
constexpr size_t kLineCap = 2048;

std::string WithoutErrorHead(std::string_view line) {
  line = TrimSpace(line);
  for (std::string_view head : {std::string_view("错误："), std::string_view("error:")}) {
    if (line.starts_with(head)) return std::string(TrimSpace(line.substr(head.size())));
  }
  return std::string(line);
}

}  // namespace

// thread_ is declared last in the class, so the mutex, the condition variable and the flags exist
// before run() touches them.
ChildStderr::ChildStderr(int fd) : thread_([this, fd] { run(fd); }) {}

ChildStderr::~ChildStderr() { stop(); }

void ChildStderr::stop() {
  stopping_ = true;
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::string ChildStderr::lastLine(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [this] { return closed_; });
  // Shown on the page: a line cut at the cap, or bytes of another encoding, are made valid.
  return ToValidUtf8(WithoutErrorHead(last_));
}

void ChildStderr::run(int fd) {
  char buf[4096];
  std::string line;
  auto finish = [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  };
  while (!stopping_) {
    pollfd pfd{fd, POLLIN, 0};
    // The 200 ms limit lets a silent pipe notice stopping_.
    const int r = ::poll(&pfd, 1, 200);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(STDERR_FILENO, buf + off, static_cast<size_t>(n - off));
      // A failed write gives up the copy of this chunk; its lines are still scanned below.
      if (w <= 0) break;
      off += w;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        if (line.size() < kLineCap) line += buf[i];
        continue;
      }
      if (!TrimSpace(line).empty()) {
        std::lock_guard lock(mu_);
        last_ = line;
      }
      line.clear();
    }
  }
  // A last line without a line end counts too.
  if (!TrimSpace(line).empty()) {
    std::lock_guard lock(mu_);
    last_ = line;
  }
  finish();
}

}  // namespace vusk::desktop
