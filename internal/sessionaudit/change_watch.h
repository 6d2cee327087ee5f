// Kernel notice of every write and attribute change made to the bound audit log by anyone, this
// writer included, so that an append can tell whether someone else changed the file between its
// checks, which file status alone cannot show (a same-length edit just before this writer's own
// write leaves no trace in the size or the time stamps). Internal to the package.
//
// Each change is watched twice, on the file and as a child of its directory. The kernel merges
// a change into the previous queued notice when the two are identical, so with one watch an
// outside write right before this writer's own would be counted once; the directory's notice
// always sits between two notices of the file, and nothing merges.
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

  // Starts watching the open file `file_fd`, named `name` in the open directory `dir_fd`.
  // Fails when the kernel refuses (no instance or watch left); the caller then checks by
  // reading the whole file instead.
  Status Start(int dir_fd, int file_fd, std::string name);
  void Stop();
  bool Active() const { return fd_ >= 0; }

  struct Seen {
    int64_t changes = 0;  // notices of changes to the file
    bool lost = false;    // the kernel dropped notices (a full queue) or the file was deleted or moved
  };
  // What was noticed since the last call; after a loss the caller checks the whole file.
  Result<Seen> Take();
  // Notices one write or attribute change of this writer's own produces.
  static constexpr int64_t kNoticesPerChange = 2;

 private:
  int fd_ = -1;
  int file_wd_ = -1;
  int dir_wd_ = -1;
  std::string name_;
};

}  // namespace vusk::sessionaudit::detail
