/*
 * Cuts a response body into lines through one growing and compacted buffer, and holds the small
 * text helpers that go with it. Next and NextWithin differ only in how they supply a deadline;
 * both run NextLine, which returns a buffered line if there is one and otherwise reads more of the
 * body. The lines are views into the buffer, so a caller must be done with one before asking for
 * the next.
 */
#include "internal/provider/line_reader.h"

namespace vusk::provider {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string FormatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  // For 3661500 ms this gives h 1, m 1, s 1 and frac 500, printed as "1h1m1.5s". Minutes are
  // printed after hours even when zero: "1h0m0s".
  int64_t h = ms / 3600000;
  int64_t m = (ms / 60000) % 60;
  int64_t s = (ms / 1000) % 60;
  int64_t frac = ms % 1000;
  std::string secs = std::to_string(s);
  if (frac != 0) {
    // Adding 1000 keeps the leading zeros: 50 becomes "1050", then "050", and "05" once the
    // trailing zero is cut.
    std::string f = std::to_string(1000 + frac).substr(1);
    while (!f.empty() && f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + secs + "s";
}

LineReader::LineReader(netclient::HttpResponse& body, size_t max_line)
    : body_(body), max_line_(max_line) {
  buf_.reserve(64 * 1024);
}

Result<std::optional<std::string_view>> LineReader::Next(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  return NextLine([deadline] { return deadline; });
}

Result<std::optional<std::string_view>> LineReader::NextWithin(std::chrono::milliseconds idle) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  return NextLine([&] {
    // Set at the first read and kept for the later ones of this call, so the limit covers the
    // whole wait for a line; bytes trickling in do not extend it.
    if (!deadline) deadline = std::chrono::steady_clock::now() + idle;
    return deadline;
  });
}

bool LineReader::Buffered() const {
  return buf_.find('\n', scan_) != std::string::npos;
}

template <typename Deadline>
Result<std::optional<std::string_view>> LineReader::NextLine(Deadline deadline) {
  while (true) {
    size_t nl = buf_.find('\n', scan_);
    if (nl != std::string::npos) {
      std::string_view line(buf_.data() + start_, nl - start_);
      start_ = scan_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > max_line_) return Error::New("bufio.Scanner: token too long");
      return std::optional<std::string_view>(line);
    }
    // The next search starts at the new bytes. Without this, a long line arriving in small pieces
    // would be searched from its start after each read.
    scan_ = buf_.size();
    // Checked before the end of the body, so a last line without a line feed obeys the cap too.
    // Nothing is consumed here, so a further call fails the same way.
    if (buf_.size() - start_ > max_line_) return Error::New("bufio.Scanner: token too long");
    if (eof_) {
      if (start_ < buf_.size()) {
        std::string_view line(buf_.data() + start_, buf_.size() - start_);
        start_ = scan_ = buf_.size();
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      return std::optional<std::string_view>();
    }
    // Consumed lines are dropped just before a read, not after each line, so many short lines cost
    // one shift of the buffer. This is what ends the life of earlier views.
    if (start_ > 0) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    bool more = VUSK_TRY(body_.Read(buf_, deadline()));
    // The loop runs once more, so bytes that came with the last read are still handed out.
    if (!more) eof_ = true;
  }
}

// lines_ keeps a reference to *body_, so body must not be null and body_ has to stay declared
// before lines_.
ResponseLines::ResponseLines(std::unique_ptr<netclient::HttpResponse> body, std::chrono::milliseconds idle)
    : body_(std::move(body)), lines_(*body_), idle_(idle) {}

ResponseLines::~ResponseLines() { Close(); }

Result<std::optional<std::string_view>> ResponseLines::Next() {
  return lines_.NextWithin(idle_);
}

void ResponseLines::Close() { body_->Close(); }

}  // namespace vusk::provider
