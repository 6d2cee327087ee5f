// The shell tool's output buffer: bounded in memory however much a command prints (private to
// the shell tool). Up to head + tail bytes are kept whole; past that the head and the latest
// tail stay in memory, and the whole output goes to a private spill file named in a note.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vusk::builtin {

class CappedOutput {
 public:
  CappedOutput(size_t head_bytes, size_t tail_bytes, std::string spill_dir);
  ~CappedOutput();
  CappedOutput(const CappedOutput&) = delete;
  CappedOutput& operator=(const CappedOutput&) = delete;

  // Called from the reading task only.
  void Write(std::string_view chunk);
  // The kept text, with the note in place of the middle when something was left out.
  std::string Text() const;

 private:
  void StartSpill();

  const size_t head_cap_;
  const size_t tail_cap_;
  const std::string spill_dir_;
  std::string head_;
  std::string tail_;  // the latest bytes, at most 2 * tail_cap_ before trimming
  uint64_t total_ = 0;
  int spill_fd_ = -1;
  std::string spill_path_;
  bool spill_failed_ = false;
};

}  // namespace vusk::builtin
