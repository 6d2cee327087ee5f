/*
 * Holds one process-wide pair of callbacks behind a mutex and runs each write between them. The
 * question about the project comes before the write, because afterwards its files have already
 * changed.
 */
#include "internal/config/project_writes.h"

#include <mutex>
#include <utility>

namespace vusk::config {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

ProjectWriteWatch& Watch() {
  static ProjectWriteWatch watch;
  return watch;
}

}  // namespace

void SetProjectWriteWatch(ProjectWriteWatch watch) {
  std::lock_guard lock(Mu());
  Watch() = std::move(watch);
}

Status WatchedProjectWrite(std::string_view path, const std::function<Status()>& write) {
  ProjectWriteWatch watch;
  {
    // Copied out so that the callbacks and the write run unlocked; a callback that set a new watch
    // would otherwise deadlock.
    std::lock_guard lock(Mu());
    watch = Watch();
  }
  const bool trusted = watch.trusted_before && watch.trusted_before(path);
  Status st = write();
  if (st.ok() && trusted && watch.written) watch.written(path);
  return st;
}

}  // namespace vusk::config
