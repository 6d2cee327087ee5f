/*
 * Cuts a byte stream into Content-Length frames, builds such frames, and carries bytes over pipe
 * descriptors. readFrame takes header lines and then the body from a BufferedReader, which refills
 * itself from a ByteReader such as FdReader. One BufferedReader has to serve a stream for its
 * whole life, because it may already hold the start of the next frame. FdReader and FdWriter poll
 * their pipe together with an eventfd of their own, so Interrupt on another thread ends a wait.
 */
#include "internal/lsp/framing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/fileutil/oserror.h"
#include "internal/proc/quiet_write.h"

namespace vusk::lsp {
namespace {

constexpr std::string_view kLengthHeader = "Content-Length:";

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, in the words of the usual integer parser.
Result<int64_t> ParseDecimal(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Error::New("strconv.Atoi: parsing " + Quote(s) + ": " + std::string(why));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // The largest value that passes is 1844674407370955160, and ten times that plus 9 still fits
    // in 64 bits. The loop goes on after an overflow so that a later non-digit is still reported
    // as invalid syntax.
    if (value > (UINT64_MAX - 9) / 10) overflow = true;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative side reaches one further: "-9223372036854775808" is accepted, while the same
  // digits without the sign are out of range.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  if (overflow || value > limit) return fail("value out of range");
  // Unsigned subtraction wraps, so INT64_MIN needs no special case; for "-1", 0 - 1 is UINT64_MAX,
  // which converts to -1.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

Error EOFError() { return Error::New("EOF"); }
Error UnexpectedEOFError() { return Error::New("unexpected EOF"); }

BufferedReader::BufferedReader(ByteReader& src, size_t size) : src_(src), buf_(size, '\0') {}

// Makes one read from the source and turns its 0 for end of stream into the EOF error, so callers
// have a single failure path.
Status BufferedReader::Fill() {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    // Move the unread part to the front to make room.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  size_t n = VUSK_TRY(src_.Read(buf_.data() + end_, buf_.size() - end_));
  if (n == 0) return EOFError();
  end_ += n;
  return Ok();
}

Result<std::string> BufferedReader::ReadLine(size_t max) {
  std::string line;
  for (;;) {
    std::string_view avail(buf_.data() + start_, end_ - start_);
    size_t nl = avail.find('\n');
    size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
    // Checked before the append, so the line never grows past `max`; a line of exactly `max` bytes
    // passes.
    if (line.size() + take > max) {
      return Error::New(fmt::format("frame header exceeds {} bytes", max));
    }
    line.append(avail.substr(0, take));
    start_ += take;
    if (nl != std::string_view::npos) return line;
    if (Status st = Fill(); !st.ok()) return std::move(st).error();
  }
}

Result<std::string> BufferedReader::ReadFull(size_t n) {
  std::string out;
  // Grow with the bytes that actually arrive rather than trusting the declared size.
  out.reserve(std::min<size_t>(n, 1 << 20));
  while (out.size() < n) {
    if (start_ == end_) {
      if (Status st = Fill(); !st.ok()) {
        // EOF stays plain only when no body byte came. With "ab" of a declared 5 it becomes
        // unexpected EOF; other read errors pass through unchanged.
        if (out.empty()) return std::move(st).error();
        if (st.error().Text() == "EOF") return UnexpectedEOFError();
        return std::move(st).error();
      }
    }
    size_t take = std::min(n - out.size(), end_ - start_);
    out.append(buf_.data() + start_, take);
    start_ += take;
  }
  return out;
}

Result<std::string> readFrame(BufferedReader& r) {
  int64_t length = -1;
  size_t header_bytes = 0;
  for (;;) {
    // Each line gets only what is left of the header budget, so header_bytes stays within the cap
    // and the subtraction cannot wrap.
    std::string line = VUSK_TRY(r.ReadLine(kMaxHeaderBytes - header_bytes));
    header_bytes += line.size();
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) break;
    // The match is case-sensitive, and a repeated header overwrites the earlier length.
    if (line.compare(0, kLengthHeader.size(), kLengthHeader) == 0) {
      std::string_view rest = std::string_view(line).substr(kLengthHeader.size());
      auto n = ParseDecimal(TrimBlanks(rest));
      if (!n.ok()) {
        return Error::WithCause("bad Content-Length " + Quote(rest) + ": " + n.error().Text(),
                                n.error());
      }
      length = *n;
    }
  }
  if (length < 0) return Error::New("missing Content-Length header");
  if (length > kMaxFrameBytes) {
    return Error::New(
        fmt::format("Content-Length {} exceeds the {}-byte frame cap", length, kMaxFrameBytes));
  }
  if (length == 0) return std::string();
  return r.ReadFull(static_cast<size_t>(length));
}

std::string encodeFrame(std::string_view body) {
  std::string out = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  return out;
}

Interrupter::Interrupter() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Interrupter::~Interrupter() {
  if (fd_ >= 0) close(fd_);
}

// Nothing reads the eventfd's counter back, so it stays readable after the first call. The write
// result can be ignored: a full counter is readable already.
void Interrupter::Fire() {
  uint64_t one = 1;
  if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
}

FdReader::FdReader(int fd) : fd_(fd) { SetNonBlocking(fd_); }

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fileutil::OsError("read", "language server output", errno);
    }
    // Tested before the pipe is read, so an interrupt wins even when data is waiting.
    if (fds[1].revents != 0) return Error::New("read language server output: connection closed");
    ssize_t got = read(fd_, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return size_t{0};
    if (errno == EINTR || errno == EAGAIN) continue;
    return fileutil::OsError("read", "language server output", errno);
  }
}

FdWriter::FdWriter(int fd, std::chrono::milliseconds stall_limit)
    : fd_(fd), stall_limit_(stall_limit) {
  SetNonBlocking(fd_);
}

Status FdWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_.fd(), POLLIN, 0}};
    // The limit applies to each wait, not to the whole call: every partial write starts it afresh,
    // so a slow but steady reader is not cut off.
    int r = poll(fds, 2, static_cast<int>(stall_limit_.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fileutil::OsError("write", "language server input", errno);
    }
    if (fds[1].revents != 0) return Error::New("write language server input: connection closed");
    if (r == 0) return Error::New("write language server input: the server stopped reading");
    ssize_t put = proc::WriteQuietly(fd_, bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it.
    return fileutil::OsError("write", "language server input", put < 0 ? errno : EIO);
  }
  return Ok();
}

}  // namespace vusk::lsp
