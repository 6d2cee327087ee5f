// Content-Length framing of JSON-RPC messages over a byte stream, and the byte streams of a
// child's pipes. Every read is bounded: a header section is capped, a body is capped at
// kMaxFrameBytes and grows only as its bytes arrive, so a lying server cannot make us allocate
// what it never sends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::lsp {

// Largest body a frame may declare (exactly this much is accepted).
inline constexpr int64_t kMaxFrameBytes = 67108864;
// Largest header section (all header lines together) we read before giving up on a frame.
inline constexpr size_t kMaxHeaderBytes = 65536;

// The end of a stream before anything was read, and in the middle of a frame.
Error EOFError();
Error UnexpectedEOFError();

// A source of bytes. Read returns how many bytes it stored (at least 1), or 0 at the end of the
// stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Makes a blocked or later Read fail at once.
  virtual void Interrupt() {}
};

// A sink of bytes; Write stores all of `bytes` or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Status Write(std::string_view bytes) = 0;
  // Makes a blocked or later Write fail at once.
  virtual void Interrupt() {}
};

// A read buffer over a ByteReader.
class BufferedReader {
 public:
  explicit BufferedReader(ByteReader& src, size_t size = 4096);
  // One line through its line feed. EOF when the stream ends first (also after a partial line);
  // an error when the line would pass `max` bytes.
  Result<std::string> ReadLine(size_t max);
  // Exactly `n` bytes; EOF when none came, unexpected EOF when some did.
  Result<std::string> ReadFull(size_t n);

 private:
  Status Fill();

  ByteReader& src_;
  std::string buf_;
  size_t start_ = 0;  // first unread byte of buf_
  size_t end_ = 0;    // one past the last valid byte of buf_
};

// Reads one frame's body.
Result<std::string> readFrame(BufferedReader& r);
// The header and body of one frame.
std::string encodeFrame(std::string_view body);

// An eventfd that wakes the pipe streams below when fired; firing is permanent.
class Interrupter {
 public:
  Interrupter();
  ~Interrupter();
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;
  void Fire();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Reads a pipe (borrowed descriptor, switched to non-blocking) until its end or an interrupt.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd);
  Result<size_t> Read(char* buf, size_t n) override;
  void Interrupt() override { stop_.Fire(); }

 private:
  int fd_;
  Interrupter stop_;
};

// Writes a pipe (borrowed descriptor, switched to non-blocking). A write that makes no progress
// for `stall_limit` fails, so a server that stops reading cannot hold a caller forever; a closed
// peer fails with "broken pipe" instead of raising SIGPIPE.
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd, std::chrono::milliseconds stall_limit = std::chrono::seconds(30));
  Status Write(std::string_view bytes) override;
  void Interrupt() override { stop_.Fire(); }

 private:
  int fd_;
  std::chrono::milliseconds stall_limit_;
  Interrupter stop_;
};

}  // namespace vusk::lsp
