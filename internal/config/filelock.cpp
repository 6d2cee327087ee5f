#include "internal/config/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/config/files.h"
#include "internal/config/paths.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::config {

struct FileLock::State {
  explicit State(std::string p) : lock_path(std::move(p)) {}
  const std::string lock_path;
  // Held by the owning thread for as long as it holds the flock; recursive so an owner can
  // lock again. `depth` and `fd` are touched only by the thread holding `mu`.
  std::recursive_timed_mutex mu;
  int depth = 0;
  int fd = -1;
};

namespace {

std::mutex registry_mu;  // guards Registry()
std::map<std::string, std::shared_ptr<FileLock::State>>& Registry() {
  static auto* registry = new std::map<std::string, std::shared_ptr<FileLock::State>>();
  return *registry;
}

std::shared_ptr<FileLock::State> StateFor(const std::string& lock_path) {
  std::lock_guard<std::mutex> guard(registry_mu);
  auto& slot = Registry()[lock_path];
  if (!slot) slot = std::make_shared<FileLock::State>(lock_path);
  return slot;
}

Error LockError(const std::string& lock_path, std::string_view reason) {
  return Error::New("lock " + lock_path + ": " + std::string(reason));
}

}  // namespace

namespace {

bool below(const std::string& dir, const std::string& path) {
  if (dir.empty()) return false;
  std::optional<std::string> rel = fileutil::RelPath(AbsPath(dir), path);
  return rel && fileutil::IsBelow(*rel);
}

}  // namespace

std::string lockPathFor(std::string_view path) {
  const std::string abs = AbsPath(path);
  const std::string state = userSupportDir();
  // The program's own folders keep the lock beside the file. Anywhere else (a project's
  // vusk.toml, its .mcp.json) a sibling would show in the user's repository: the lock goes to
  // the state folder, named by the file's absolute path.
  if (state.empty() || below(vuskHomeDir(), abs) || below(state, abs)) return abs + ".lock";
  return JoinPath({state, "locks", WorkspaceSlug(abs) + ".lock"});
}

Result<FileLock> FileLock::Acquire(std::string_view path, std::chrono::milliseconds timeout,
                                   mode_t dir_mode) {
  const std::string lock_path = lockPathFor(path);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto timed_out = [&] {
    return LockError(lock_path, "timed out after " + std::to_string(timeout.count()) + "ms");
  };
  std::shared_ptr<State> state = StateFor(lock_path);
  if (!state->mu.try_lock_until(deadline)) return timed_out();
  if (state->depth > 0) {
    ++state->depth;
    return FileLock(std::move(state));
  }
  // The file's folder is made as before, whether or not its lock lives there.
  const std::string file_dir = fileutil::Dir(AbsPath(path)), lock_dir = fileutil::Dir(lock_path);
  std::vector<std::pair<std::string, mode_t>> dirs = {{file_dir, dir_mode}};
  if (lock_dir != file_dir) dirs.emplace_back(lock_dir, 0700);
  for (const auto& [dir, mode] : dirs) {
    if (auto st = makeDirs(dir, mode); !st) {
      state->mu.unlock();
      return Error::Wrap("lock " + lock_path, std::move(st).error());
    }
  }
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    state->mu.unlock();
    return LockError(lock_path, fileutil::ErrnoText(err));
  }
  // flock has no time-out of its own: poll the non-blocking form until the deadline.
  auto pause = std::chrono::milliseconds(2);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      state->mu.unlock();
      return err == EWOULDBLOCK ? timed_out() : LockError(lock_path, fileutil::ErrnoText(err));
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
  state->fd = fd;
  state->depth = 1;
  return FileLock(std::move(state));
}

FileLock::FileLock(FileLock&& other) noexcept : state_(std::move(other.state_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

const std::string& FileLock::lock_path() const {
  static const std::string empty;
  return state_ ? state_->lock_path : empty;
}

void FileLock::Release() {
  if (!state_) return;
  if (--state_->depth == 0) {
    close(state_->fd);  // closing the only descriptor drops the flock
    state_->fd = -1;
  }
  state_->mu.unlock();
  state_.reset();
}

}  // namespace vusk::config
