/*
 * Keeps a command's output within fixed bounds, in memory and in an optional spill file. Write
 * fills a fixed head first and then a rolling tail; the spill starts in the Write that first takes
 * the total past both caps, while the two strings still hold every byte. From then on each chunk
 * also goes to the file, whose second half is a ring. Text comes last: it puts that ring in order,
 * then joins head, note and tail.
 */
#include "internal/outputcap/capped_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "internal/store/private_files.h"

namespace vusk::outputcap {
namespace {

// A short write moves both the data and the offset on, so the loop resumes where it stopped. A
// return of zero counts as failure, or the loop might never end.
bool WriteAllAt(int fd, std::string_view data, uint64_t at) {
  while (!data.empty()) {
    ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// Drops continuation bytes at the start, so the kept tail begins on a whole character.
std::string_view FromCharStart(std::string_view text) {
  // A UTF-8 character has at most three continuation bytes, so the scan stops there and text that
  // is not UTF-8 loses no more than that.
  size_t i = 0;
  while (i < text.size() && i < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return text.substr(i);
}

// A new 0600 file "bash-output-<random>.txt" in the open folder, made without following links.
int CreateSpillFile(int dir_fd, std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = "bash-output-" + std::to_string(rng() % 100000000000ULL) + ".txt";
    int fd = openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    // Only a name already taken is worth another try; other errors go straight back to the caller.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

// A keep size of zero is raised to 1, since Spill and SealSpill take remainders by it.
CappedOutput::CappedOutput(size_t head_bytes, size_t tail_bytes, std::string spill_dir,
                           size_t spill_keep_bytes)
    : head_cap_(head_bytes), tail_cap_(tail_bytes), spill_dir_(std::move(spill_dir)),
      spill_keep_(std::max<size_t>(spill_keep_bytes, 1)) {}

// Closes the descriptor only; the file stays on disk for whoever reads the path in the note.
CappedOutput::~CappedOutput() {
  if (spill_fd_ >= 0) close(spill_fd_);
}

void CappedOutput::StartSpill() {
  if (spill_dir_.empty() || spill_failed_) return;
  // Set before the attempt, so each early return below leaves it set and later writes do not try
  // again.
  spill_failed_ = true;
  Result<int> dir_fd = store::OpenPrivateDir(spill_dir_);
  if (!dir_fd.ok()) return;
  std::string name;
  int fd = CreateSpillFile(*dir_fd, name);
  close(*dir_fd);
  if (fd < 0) return;
  spill_failed_ = false;
  // Must come before the Spill calls, which clear it when a write fails.
  spill_whole_ = true;
  spill_fd_ = fd;
  spill_path_ = spill_dir_ + "/" + name;
  Spill(head_);
  Spill(tail_);
}

void CappedOutput::Spill(std::string_view data) {
  if (spill_fd_ < 0) return;
  const uint64_t ring_start = spill_keep_;
  while (!data.empty()) {
    uint64_t at;
    size_t n;
    if (spilled_ < spill_keep_) {
      at = spilled_;
      n = static_cast<size_t>(std::min<uint64_t>(spill_keep_ - spilled_, data.size()));
    } else {
      // With a keep size of 4, "abcdefghij" puts "abcd" at 0 and "efgh" at 4; then "ij" wraps to
      // offset 4, leaving "ijgh" in the ring.
      const uint64_t in_ring = (spilled_ - spill_keep_) % spill_keep_;
      at = ring_start + in_ring;
      n = static_cast<size_t>(std::min<uint64_t>(spill_keep_ - in_ring, data.size()));
    }
    if (!WriteAllAt(spill_fd_, data.substr(0, n), at)) {
      // A full disk ends the spill, not the command; the note still names what was written.
      close(spill_fd_);
      // Later Spill and SealSpill calls now do nothing, while the path stays set, which keeps
      // Write from starting a second file.
      spill_fd_ = -1;
      spill_whole_ = false;
      return;
    }
    spilled_ += n;
    data.remove_prefix(n);
  }
}

void CappedOutput::SealSpill() {
  if (sealed_ || spill_fd_ < 0) return;
  // A second Text call must not rotate the ring again. No Write may follow either, as it would
  // land on the note.
  sealed_ = true;
  if (spilled_ <= 2 * spill_keep_) return;  // nothing left out: the file is the whole output
  // The ring's oldest byte follows its newest; put the tail in order behind a note.
  std::string ring(spill_keep_, '\0');
  // The offset of the oldest byte: in the example above (10 - 4) % 4 = 2, so "ijgh" becomes "ghij"
  // and the note counts 10 - 8 = 2 bytes.
  const uint64_t split = (spilled_ - spill_keep_) % spill_keep_;
  ssize_t got = pread(spill_fd_, ring.data(), ring.size(), static_cast<off_t>(spill_keep_));
  if (got != static_cast<ssize_t>(ring.size())) {
    spill_whole_ = false;
    return;
  }
  std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(split), ring.end());
  const std::string note = "\n[... " + std::to_string(spilled_ - 2 * spill_keep_) +
                           " bytes of output omitted from this file ...]\n";
  if (WriteAllAt(spill_fd_, note, spill_keep_) &&
      WriteAllAt(spill_fd_, FromCharStart(ring), spill_keep_ + note.size()) &&
      ftruncate(spill_fd_, static_cast<off_t>(spill_keep_ + note.size() +
                                              FromCharStart(ring).size())) == 0) {
    return;
  }
  spill_whole_ = false;
}

void CappedOutput::Write(std::string_view chunk) {
  total_ += chunk.size();
  // Does nothing until the spill has started. It has to precede StartSpill, which copies head and
  // tail with this chunk already in them; the other way round the chunk would be written twice.
  Spill(chunk);
  if (head_.size() < head_cap_) {
    size_t take = std::min(head_cap_ - head_.size(), chunk.size());
    head_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
  }
  if (chunk.empty()) return;
  tail_.append(chunk);
  // The first byte is about to be left out of memory: from now on everything is spilled.
  if (spill_path_.empty() && total_ > head_cap_ + tail_cap_) StartSpill();
  // Trimming waits until the tail is twice its cap, so a long run of small chunks does not move
  // the whole tail each time. With a cap of 100, 201 bytes shrink to 100.
  if (tail_.size() > 2 * tail_cap_) tail_.erase(0, tail_.size() - tail_cap_);
}

std::string CappedOutput::Text() {
  SealSpill();
  if (total_ <= head_cap_ + tail_cap_) return head_ + tail_;
  std::string_view tail(tail_);
  if (tail.size() > tail_cap_) tail.remove_prefix(tail.size() - tail_cap_);
  tail = FromCharStart(tail);
  // Counted after the tail is trimmed to a character start, so those bytes are included: 100 in
  // total with a head of 10 and a tail cut from 10 to 8 gives 82.
  uint64_t omitted = total_ - head_.size() - tail.size();
  std::string note = "\n[... " + std::to_string(omitted) + " bytes of output omitted";
  if (!spill_path_.empty() && !spill_whole_) {
    note += "; what could be written before the disk refused is in " + spill_path_;
  } else if (!spill_path_.empty()) {
    if (spilled_ > 2 * spill_keep_) {
      note += "; the first and last " + std::to_string(spill_keep_) + " bytes are in " +
              spill_path_;
    } else {
      note += "; the full output is in " + spill_path_;
    }
  }
  note += " ...]\n";
  return head_ + note + std::string(tail);
}

}  // namespace vusk::outputcap
