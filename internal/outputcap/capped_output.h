// The output buffer of a shell command (the shell tool's and the user's "!" lines): bounded in
// memory and on disk however much a command prints. Up to head + tail bytes are kept whole; past that the head and
// the latest tail stay in memory, and the output goes to a private spill file named in a note.
// The spill file too keeps only a fixed head and tail (a few MiB each), with a note in place
// of what it left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vusk::outputcap {

// How much of the output a spill file keeps from its start and from its end.
inline constexpr size_t kSpillKeepBytes = size_t{4} << 20;

class CappedOutput {
 public:
  CappedOutput(size_t head_bytes, size_t tail_bytes, std::string spill_dir,
               size_t spill_keep_bytes = kSpillKeepBytes);
  ~CappedOutput();
  CappedOutput(const CappedOutput&) = delete;
  CappedOutput& operator=(const CappedOutput&) = delete;

  // Called from the reading task only.
  void Write(std::string_view chunk);
  // The kept text, with the note in place of the middle when something was left out. Once the
  // output is over: it also puts the spill file in order.
  std::string Text();
  // Whether something was left out of Text().
  bool Cut() const { return total_ > head_cap_ + tail_cap_; }
  // After Text(): the spill file when it holds the output in full or, past the disk limit,
  // its first and last `SpillKeptEachEnd()` bytes; "" when there is none or a write failed.
  std::string SpillFile() const { return spill_whole_ ? spill_path_ : std::string(); }
  // 0 when the spill file is the whole output.
  uint64_t SpillKeptEachEnd() const { return spilled_ > 2 * spill_keep_ ? spill_keep_ : 0; }

 private:
  void StartSpill();
  void Spill(std::string_view data);
  void SealSpill();

  const size_t head_cap_;
  const size_t tail_cap_;
  const std::string spill_dir_;
  const uint64_t spill_keep_;
  std::string head_;
  std::string tail_;  // the latest bytes, at most 2 * tail_cap_ before trimming
  uint64_t total_ = 0;
  int spill_fd_ = -1;
  std::string spill_path_;
  bool spill_failed_ = false;
  // The file holds the first spill_keep_ bytes, then a ring of the latest spill_keep_ bytes.
  uint64_t spilled_ = 0;
  bool sealed_ = false;
  // Every byte went to the file (or, past the limit, its kept start and end did).
  bool spill_whole_ = false;
};

}  // namespace vusk::outputcap
