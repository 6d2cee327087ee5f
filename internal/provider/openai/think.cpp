/*
 * Sorts answer text into reasoning and text with a state that moves from probing to inside to
 * passing and never back. buf_ holds just the characters that cannot be decided yet, and Flush
 * releases them when the stream ends.
 */
#include "internal/provider/openai/think.h"

#include <algorithm>

namespace vusk::openai {
namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

std::string_view TrimLeftBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
  return s.substr(i);
}

// Length of the longest end of `s` (at most 7 bytes) that begins the closing marker.
size_t MarkerSuffixLen(std::string_view s) {
  // Tries the longest end first: "abc</th" gives 4, so "</th" is held until more text settles it.
  for (size_t n = std::min(s.size(), kClose.size() - 1); n > 0; n--) {
    if (s.substr(s.size() - n) == kClose.substr(0, n)) return n;
  }
  return 0;
}

}  // namespace

std::pair<std::string, std::string> ThinkSplitter::Push(std::string_view text) {
  if (state_ == kInside) return ScanClose(text);
  if (state_ == kPassthrough) return {"", std::string(text)};
  buf_.append(text);
  std::string_view t = TrimLeftBlanks(buf_);
  if (t.size() >= kOpen.size() && t.substr(0, kOpen.size()) == kOpen) {
    // Copied because t points into buf_, which is cleared before the rest is scanned.
    std::string rest(t.substr(kOpen.size()));
    state_ = kInside;
    buf_.clear();
    return ScanClose(rest);
  }
  // Still undecided: "<thi" or nothing but blanks is held for the next piece.
  if (t.size() < kOpen.size() && kOpen.substr(0, t.size()) == t) return {"", ""};
  state_ = kPassthrough;
  // The untrimmed buffer is passed on, so " Hi" keeps its leading blank.
  std::string all = std::move(buf_);
  buf_.clear();
  return {"", std::move(all)};
}

std::pair<std::string, std::string> ThinkSplitter::ScanClose(std::string_view text) {
  buf_.append(text);
  auto pos = buf_.find(kClose);
  if (pos == std::string::npos) {
    size_t keep = MarkerSuffixLen(buf_);
    std::string reasoning = buf_.substr(0, buf_.size() - keep);
    buf_.erase(0, buf_.size() - keep);
    return {std::move(reasoning), ""};
  }
  std::string reasoning = buf_.substr(0, pos);
  std::string after(TrimLeftBlanks(std::string_view(buf_).substr(pos + kClose.size())));
  buf_.clear();
  state_ = kPassthrough;
  return {std::move(reasoning), std::move(after)};
}

// A half-received marker goes out as what surrounds it: reasoning inside the block, answer text
// while still probing.
std::pair<std::string, std::string> ThinkSplitter::Flush() {
  if (buf_.empty()) return {"", ""};
  std::string held = std::move(buf_);
  buf_.clear();
  if (state_ == kInside) return {std::move(held), ""};
  return {"", std::move(held)};
}

}  // namespace vusk::openai
