#include "internal/tool/builtin/parallel_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/fileutil/oserror.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::builtin {
namespace {

using fileutil::UniqueFd;

// A folder still to read: its name below an open parent (kept open by the folders waiting on
// it), or the root when there is no parent.
struct Pending {
  std::shared_ptr<UniqueFd> parent;
  std::string name;
  std::string path;
};

class Walk {
 public:
  Walk(const Context& ctx, const ParallelVisitFunc& visit) : ctx_(ctx), visit_(visit) {}

  Status Run(const std::string& root) {
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Ok();  // passed over like any folder that cannot be read
    auto root_fd = std::make_shared<UniqueFd>(fd);
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    // The root's entries are read on this thread, which then joins the others.
    ReadFolder(0, root_fd, root);
    Finished();
    bool more;
    {
      std::lock_guard lock(mu_);
      more = !pending_.empty();
    }
    if (more) {
      const size_t threads = parallelWalkThreads();
      std::vector<std::jthread> pool;
      for (size_t t = 1; t < threads; ++t) {
        try {
          pool.emplace_back([this, t] { Work(t); });
        } catch (const std::system_error&) {
          break;  // the others share the work
        }
      }
      Work(0);
    }
    if (auto err = ctx_.Err()) return *err;
    return Ok();
  }

 private:
  void Work(size_t thread) {
    for (;;) {
      Pending next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !pending_.empty() || active_ == 0 || stop_; });
        if (stop_ || pending_.empty()) return;
        // The first folder in walk order: the threads work at the front of one walk, so a search
        // that needs only the first part of the tree in that order finds it first, and the open
        // parents stay few (those of the folders at the front).
        std::pop_heap(pending_.begin(), pending_.end(), LaterInWalk);
        next = std::move(pending_.back());
        pending_.pop_back();
        ++active_;
      }
      const int fd = openat(next.parent->get(), next.name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      next.parent.reset();
      if (fd >= 0) ReadFolder(thread, std::make_shared<UniqueFd>(fd), next.path);
      Finished();
    }
  }

  void Finished() {
    std::lock_guard lock(mu_);
    if (--active_ == 0 || stop_) cv_.notify_all();
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

  // Reports the entries of the open folder and queues its subfolders.
  void ReadFolder(size_t thread, const std::shared_ptr<UniqueFd>& fd, const std::string& dir) {
    if (ctx_.Done() || stopped_.load(std::memory_order_relaxed)) return Stop();
    const int own = dup(fd->get());
    if (own < 0) return;
    DIR* d = fdopendir(own);
    if (d == nullptr) {
      close(own);
      return;
    }
    std::vector<Pending> below;
    while (dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      std::string path = joinPath(dir, name);
      const Visit v = visit_(thread, path, name, is_dir);
      if (v == Visit::kStop) {
        stopped_ = true;
        break;
      }
      if (v == Visit::kContinue && is_dir) below.push_back({fd, std::string(name), std::move(path)});
    }
    closedir(d);
    if (stopped_) return Stop();
    if (below.empty()) return;
    std::lock_guard lock(mu_);
    for (Pending& p : below) {
      pending_.push_back(std::move(p));
      std::push_heap(pending_.begin(), pending_.end(), LaterInWalk);
    }
    cv_.notify_all();
  }

  static bool LaterInWalk(const Pending& a, const Pending& b) { return walkOrderLess(b.path, a.path); }

  const Context& ctx_;
  const ParallelVisitFunc& visit_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::vector<Pending> pending_;  // a heap: the first in walk order on top
  size_t active_ = 0;  // folders being read; none with none pending: the walk is done
  bool stop_ = false;
};

}  // namespace

size_t parallelWalkThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores == 0 ? 1 : cores, 1, 8);
}

Status walkBelowParallel(const Context& ctx, const std::string& root, const ParallelVisitFunc& visit) {
  Walk walk(ctx, visit);
  return walk.Run(root);
}

bool walkOrderLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // The end of a component comes before any byte of a longer name.
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace vusk::builtin
