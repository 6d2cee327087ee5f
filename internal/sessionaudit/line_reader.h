// Buffered reading of log lines through positioned reads, so that reading never moves the file
// position the writer appends at. Internal to the package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vusk::sessionaudit::detail {

struct Line {
  std::string text;  // with its line feed when complete
  bool complete = false;
};

class LineReader {
 public:
  // Reads from `offset` up to `end` (-1: the end of the file).
  LineReader(int fd, int64_t offset, int64_t end = -1);
  // One line of at most `limit` bytes before its line feed; "audit record exceeds %d bytes"
  // when longer. An empty incomplete line means the end of the input.
  Result<Line> ReadLine(size_t limit);
  int64_t offset() const { return offset_; }

 private:
  Status Fill();

  int fd_;
  int64_t offset_;  // file offset of the next unread byte (buffer start + pos)
  int64_t end_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace vusk::sessionaudit::detail
