// Kernel notice of every write and attribute change made to the bound audit log, so that an
// append can tell whether anyone else changed the file between its checks, which file status
// alone cannot show (a same-length edit just before this writer's own write leaves no trace in
// the size or the time stamps). Internal to the package.
//
// The kernel merges a notice into the previous queued one when both are identical, so counting
// notices of one file cannot tell one change from two. This writer therefore writes through a
// handle of its own, opened through a second name that is removed at once: the directory, which
// is watched without its removed children, reports every change made through the log's name and
// none of this writer's. A single such notice is an outside change, however many merged into it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace vusk::sessionaudit::detail {

class ChangeWatch {
 public:
  ChangeWatch() = default;
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Starts watching the open file `file_fd`, named `name` in the open directory `dir_fd`, and
  // opens this writer's handle. Fails when the kernel or the file system refuses (no watch left,
  // no hard links); the caller then checks by reading the whole file instead.
  Status Start(int dir_fd, int file_fd, const std::string& name);
  void Stop();
  bool Active() const { return fd_ >= 0; }
  // The handle this writer's own writes go through while active.
  int Writer() const { return writer_fd_; }

  struct Seen {
    int64_t outside = 0;  // changes made through the log's name: never this writer's
    int64_t file = 0;     // changes of the file by any handle, this writer's included
    bool lost = false;    // notices were dropped (a full queue), or the file was deleted or moved
  };
  // What was noticed since the last call; after a loss the caller checks the whole file.
  Result<Seen> Take();

 private:
  int fd_ = -1;
  int writer_fd_ = -1;
  int file_wd_ = -1;
  int dir_wd_ = -1;
  std::string name_;
};

}  // namespace vusk::sessionaudit::detail
