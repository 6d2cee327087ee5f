#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/fileutil/oserror.h"
#include "internal/sessionaudit/audit.h"
#include "internal/sessionaudit/line_reader.h"
#include "internal/sessionaudit/record_codec.h"

namespace vusk::sessionaudit {
namespace detail {

namespace {

constexpr size_t kBufferSize = 256 * 1024;

// The buffer is as big as what there is to read, up to kBufferSize: each append reads back its
// one new line, which a full buffer, zeroed, would cost 64 fresh pages of memory for. The file
// may still grow past a size taken here; reading then takes more rounds, never less text.
size_t BufferSizeFor(int fd, int64_t offset, int64_t end) {
  // The floor keeps the buffer from being empty when nothing is left before the end: a zero-length
  // pread returns 0, which Fill takes for the end of the file. With offset 10000 and end 10300,
  // want is 300 and the buffer 4096.
  constexpr int64_t kSmallest = 4096;
  int64_t want = end;
  if (want < 0) {
    struct stat st {};
    want = ::fstat(fd, &st) == 0 ? st.st_size : static_cast<int64_t>(kBufferSize);
  }
  want -= offset;
  return static_cast<size_t>(std::clamp(want, kSmallest, static_cast<int64_t>(kBufferSize)));
}

}  // namespace

LineReader::LineReader(int fd, int64_t offset, int64_t end)
    : fd_(fd), offset_(offset), end_(end), buf_(BufferSizeFor(fd, offset, end)) {}

// Call it only once the buffer is used up: offset_ is the file position of the next byte not yet
// handed out, so reading there continues without a gap or a repeat.
Status LineReader::Fill() {
  pos_ = 0;
  len_ = 0;
  size_t want = buf_.size();
  if (end_ >= 0) {
    if (offset_ >= end_) {
      eof_ = true;
      return Ok();
    }
    want = std::min<int64_t>(want, end_ - offset_);
  }
  for (;;) {
    ssize_t n = ::pread(fd_, buf_.data(), want, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileutil::OsError("read", "audit log", errno);
    if (n == 0) eof_ = true;
    len_ = static_cast<size_t>(n);
    return Ok();
  }
}

Result<Line> LineReader::ReadLine(size_t limit) {
  Line line;
  for (;;) {
    if (pos_ == len_) {
      if (eof_) return line;
      VUSK_TRY(Fill());
      if (len_ == 0) return line;
    }
    const char* start = buf_.data() + pos_;
    size_t avail = len_ - pos_;
    const void* nl = std::memchr(start, '\n', avail);
    size_t take = nl ? static_cast<const char*>(nl) - start + 1 : avail;
    // The extra byte is for the newline. With a limit of 10, ten bytes and a newline pass, eleven
    // and a newline do not. Checked before appending, so an overlong line is never gathered whole.
    if (line.text.size() + take > limit + 1) {
      return Error::New("audit record exceeds " + std::to_string(limit) + " bytes",
                        std::string(kRecordTooLargeCode));
    }
    line.text.append(start, take);
    pos_ += take;
    offset_ += static_cast<int64_t>(take);
    if (nl) {
      line.complete = true;
      return line;
    }
  }
}

}  // namespace detail

namespace {

Error LineError(size_t line_no, std::string text, std::string_view code) {
  return Error::New("line " + std::to_string(line_no) + ": " + std::move(text), std::string(code));
}

}  // namespace

Result<ValidationResult> ValidateFile(int fd, std::string_view expected_session_file) {
  ValidationResult res;
  detail::LineReader reader(fd, 0);
  for (size_t line_no = 1;; ++line_no) {
    int64_t start = res.valid_bytes;
    auto line = VUSK_TRY(reader.ReadLine(kMaxRecordBytes));
    if (!line.complete) {
      if (!line.text.empty()) {
        res.repaired = true;
        res.valid_bytes = start;
      }
      return res;
    }
    res.valid_bytes += static_cast<int64_t>(line.text.size());
    std::string_view text = detail::TrimSpace(line.text);
    if (line_no == 1) {
      auto header = detail::DecodeHeader(text);
      if (!header.ok() || header->Kind != "session_audit" || header->Version != FormatVersion ||
          header->CreatedAt < 0 ||
          (!expected_session_file.empty() && header->SessionFile != expected_session_file)) {
        return Error::New("invalid header", std::string(kInvalidHeaderCode));
      }
      res.header = std::move(header).value();
      continue;
    }
    std::string hash_input;
    auto rec = detail::DecodeRecord(text, &hash_input);
    if (!rec.ok()) {
      return Error::WithCause("line " + std::to_string(line_no) + ": invalid JSON: " + rec.error().Text(),
                              rec.error(), std::string(kInvalidJSONCode));
    }
    // The first record is held against the values a new ValidationResult starts with, each later
    // one against what the record before it left in next and prev.
    if (rec->Seq != res.next || rec->Type.empty() || rec->Time < 0 || rec->PrevSHA256 != res.prev ||
        rec->Data.empty()) {
      return LineError(line_no, "invalid event envelope or sequence", kEnvelopeCode);
    }
    if (rec->SHA256 != Sha256Hex(hash_input)) {
      return LineError(line_no, "hash chain mismatch", kHashMismatchCode);
    }
    // start was taken before valid_bytes moved past this line, so the entry points at the line's
    // first byte.
    res.index.push_back({start, rec->PrevSHA256});
    ++res.next;
    res.prev = rec->SHA256;
  }
}

}  // namespace vusk::sessionaudit
