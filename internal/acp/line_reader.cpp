/*
 * Cuts lines out of a byte source and refuses one that passes the cap. Next first searches what is
 * buffered and calls the source only when no newline is left there, so one chunk can serve several
 * calls. The position, the searched length and the end-of-input flag live on between calls.
 */
#include "internal/acp/line_reader.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "internal/base/json_raw.h"

namespace vusk::acp {
namespace {

std::string TrimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  line.remove_prefix(std::min(line.size(), json::SkipSpace(line, 0)));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                           line.back() == '\n')) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

}  // namespace

LineReader::LineReader(Source source, size_t max_line_bytes)
    : source_(std::move(source)), max_(max_line_bytes) {}

Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    const size_t have = buf_.size() - start_;
    if (scanned_ < have) {
      const char* base = buf_.data() + start_;
      const void* nl = std::memchr(base + scanned_, '\n', have - scanned_);
      if (nl != nullptr) {
        const size_t len = static_cast<const char*>(nl) - base + 1;
        // The newline may arrive in the same chunk that passes the cap: with a cap of 10, ten
        // bytes and a newline give 11 and fail.
        if (len > max_) return Error::New("acp: message exceeds size limit");
        std::string line = TrimLine(std::string_view(base, len));
        start_ += len;
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = have;
    }
    if (have > max_) return Error::New("acp: message exceeds size limit");
    if (eof_) {
      // No value means the end; a blank line is a value holding an empty string.
      if (have == 0) return std::optional<std::string>();
      std::string line = TrimLine(std::string_view(buf_.data() + start_, have));
      start_ = buf_.size();
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    // Drop consumed bytes once they outweigh the rest, so the buffer stays near one line.
    if (start_ > 0 && start_ >= have) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto n = source_(buf_.data() + old, kChunk);
    if (!n.ok()) {
      // Takes back the unfilled space, so a later call cannot read it as input.
      buf_.resize(old);
      return std::move(n).error();
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
  }
}

}  // namespace vusk::acp
