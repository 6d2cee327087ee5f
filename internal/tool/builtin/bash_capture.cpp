/*
 * Collects a command's output in two strings: the head fills first and never changes afterwards,
 * and later bytes go to a tail that is trimmed from the front. The moment the total exceeds both
 * caps, a spill file is opened and given everything held so far; later chunks are written to it as
 * they arrive. Text() joins the pieces.
 */
#include "internal/tool/builtin/bash_capture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vusk::builtin {
namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Drops continuation bytes at the start, so the kept tail begins on a whole character.
std::string_view FromCharStart(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && i < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return text.substr(i);
}

}  // namespace

CappedOutput::CappedOutput(size_t head_bytes, size_t tail_bytes, std::string spill_dir)
    : head_cap_(head_bytes), tail_cap_(tail_bytes), spill_dir_(std::move(spill_dir)) {}

CappedOutput::~CappedOutput() {
  if (spill_fd_ >= 0) close(spill_fd_);
}

void CappedOutput::StartSpill() {
  if (spill_dir_.empty() || spill_failed_) return;
  std::error_code ec;
  std::filesystem::create_directories(spill_dir_, ec);
  // mkostemp replaces the six X in place, so afterwards this string holds the file's real name.
  std::string path = spill_dir_ + "/bash-output-XXXXXX";
  int fd = ec ? -1 : mkostemp(path.data(), O_CLOEXEC);  // 0600
  if (fd < 0) {
    spill_failed_ = true;
    return;
  }
  spill_fd_ = fd;
  spill_path_ = path;
  // At this point nothing has been trimmed yet, so head and tail together are the whole output to
  // date.
  WriteAll(spill_fd_, head_);
  WriteAll(spill_fd_, tail_);
}

void CappedOutput::Write(std::string_view chunk) {
  total_ += chunk.size();
  if (spill_fd_ >= 0) WriteAll(spill_fd_, chunk);
  if (head_.size() < head_cap_) {
    size_t take = std::min(head_cap_ - head_.size(), chunk.size());
    head_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
  }
  if (chunk.empty()) return;
  // The chunk must be in the tail before StartSpill copies it, and the trim must come after, or
  // the file would miss bytes.
  if (spill_fd_ < 0 && total_ > head_cap_ + tail_cap_) {
    // The first byte is about to be left out of memory: from now on everything is spilled.
    tail_.append(chunk);
    StartSpill();
  } else {
    tail_.append(chunk);
  }
  // Trimming only at twice the cap means an erase moves one cap's worth of bytes after at least
  // that many new ones arrived, not on each chunk.
  if (tail_.size() > 2 * tail_cap_) tail_.erase(0, tail_.size() - tail_cap_);
}

std::string CappedOutput::Text() const {
  if (total_ <= head_cap_ + tail_cap_) return head_ + tail_;
  std::string_view tail(tail_);
  if (tail.size() > tail_cap_) tail.remove_prefix(tail.size() - tail_cap_);
  tail = FromCharStart(tail);
  // With caps of 8 and 8 and 36 bytes written, this gives 36 - 8 - 8 = 20. Bytes dropped by
  // FromCharStart count as omitted too.
  uint64_t omitted = total_ - head_.size() - tail.size();
  std::string note = "\n[... " + std::to_string(omitted) + " bytes of output omitted";
  if (!spill_path_.empty()) note += "; the full output is in " + spill_path_;
  note += " ...]\n";
  return head_ + note + std::string(tail);
}

}  // namespace vusk::builtin
