// Reads an event-stream body line by line as it arrives, with a reusable buffer that starts at
// 64 KiB and never holds a line longer than the cap (1 MiB), so that a stream is never buffered
// whole. Both model clients read their server-sent events through it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/netclient/http_client.h"

namespace vusk::provider {

inline constexpr size_t kMaxStreamLine = 1 << 20;

class LineReader {
 public:
  explicit LineReader(netclient::HttpResponse& body, size_t max_line = kMaxStreamLine);

  // The next line without its line feed and a trailing carriage return; nullopt at the end of
  // the body. The view stays valid until the next call. A line over the cap fails with
  // "bufio.Scanner: token too long"; a passed deadline fails with netclient::kReadDeadlineCode.
  Result<std::optional<std::string_view>> Next(
      std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // As Next, with the deadline `idle` after the first wait for the body: a line that is already
  // buffered costs no look at the clock.
  Result<std::optional<std::string_view>> NextWithin(std::chrono::milliseconds idle);
  // A whole line is waiting: the next call returns it without reading the body.
  bool Buffered() const;

 private:
  template <typename Deadline>
  Result<std::optional<std::string_view>> NextLine(Deadline deadline);

  netclient::HttpResponse& body_;
  const size_t max_line_;
  std::string buf_;
  size_t start_ = 0;  // first byte of the unread line
  size_t scan_ = 0;   // bytes before this offset hold no line feed
  bool eof_ = false;
};

// A response read line by line, each line waited for at most `idle`. It owns the response and
// closes it on Close or when it goes.
class ResponseLines {
 public:
  ResponseLines(std::unique_ptr<netclient::HttpResponse> body, std::chrono::milliseconds idle);
  ~ResponseLines();
  ResponseLines(const ResponseLines&) = delete;
  ResponseLines& operator=(const ResponseLines&) = delete;

  // As LineReader::NextWithin(idle).
  Result<std::optional<std::string_view>> Next();
  bool Buffered() const { return lines_.Buffered(); }
  void Close();
  std::chrono::milliseconds Idle() const { return idle_; }

 private:
  const std::unique_ptr<netclient::HttpResponse> body_;
  LineReader lines_;
  const std::chrono::milliseconds idle_;
};

// A reply that goes on sending only lines that carry nothing (empty deltas, pings, comments,
// blank lines) keeps the idle deadline from ever firing: such lines alone may last this many
// idle time-outs before the reply counts as stalled. Lines that carry part of the answer,
// however slowly, reset it. A busy provider keeps a queued request alive with comments for up
// to 30 minutes before it starts answering (DeepSeek closes it then), so at the default idle
// time-out of 2 minutes the bound is 32 minutes.
inline constexpr int kEmptyLinesIdleMultiple = 16;

class EmptyLinesWatch {
 public:
  explicit EmptyLinesWatch(std::chrono::milliseconds idle) : limit_(idle * kEmptyLinesIdleMultiple) {}
  // A line that carried part of the answer.
  void Progress() { since_.reset(); }
  // A line that carried nothing: true once such lines alone have lasted past the limit.
  bool Stalled() {
    const auto now = std::chrono::steady_clock::now();
    if (!since_) since_ = now;
    return now - *since_ > limit_;
  }
  std::chrono::milliseconds Limit() const { return limit_; }

 private:
  const std::chrono::milliseconds limit_;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

// A duration the way logs and error texts print it: "2m0s", "1.5s", "250ms".
std::string FormatDuration(std::chrono::milliseconds d);

// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace vusk::provider
