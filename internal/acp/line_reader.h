// Newline-delimited framing with a cap: lines are cut from a buffered source in 64 KiB reads,
// the search for the newline only looks at bytes not yet searched, and a line longer than the
// cap fails as soon as the cap is passed, so a hostile peer can neither hold more than the cap
// and one chunk in memory nor make reading quadratic.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace vusk::acp {

class LineReader {
 public:
  // Fills up to `n` bytes of `buf`; returns 0 at the end of input.
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;
  static constexpr size_t kChunk = 64 * 1024;

  LineReader(Source source, size_t max_line_bytes);

  // The next line without its line ending and without JSON white space at either end (which may
  // leave it empty); a last line without a newline is returned before the end. nullopt at the
  // end of input. A line longer than the cap, newline included, fails with
  // "acp: message exceeds size limit"; a failing source fails with its error.
  Result<std::optional<std::string>> Next();

 private:
  Source source_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the current line
  size_t scanned_ = 0;  // bytes after start_ already searched for a newline
  bool eof_ = false;
};

}  // namespace vusk::acp
