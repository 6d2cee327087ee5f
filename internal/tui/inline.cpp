#include "internal/tui/inline.h"

#include <algorithm>

#include "internal/tui/width.h"

namespace vusk::tui {
namespace {

constexpr std::string_view kBeginSync = "\x1b[?2026h";
constexpr std::string_view kEndSync = "\x1b[?2026l";

}  // namespace

std::string InlineRenderer::ToTop() const {
  std::string out = "\r";
  if (rows_ > 1) out += "\x1b[" + std::to_string(rows_ - 1) + "A";
  return out + "\x1b[J";
}

std::string InlineRenderer::Draw(int width) {
  width = std::max(1, width);
  std::string out;
  rows_ = 0;
  for (std::string_view line : SplitLines(frame_)) {
    if (rows_++) out += "\r\n";
    // Cut one short of the edge: a row that fills the last column would leave the cursor in
    // the terminal's pending-wrap state and the next move would count one row off.
    out += TruncateWidth(line, width - 1 > 0 ? width - 1 : 1);
  }
  return out;
}

std::string InlineRenderer::Frame(std::string_view frame, int width) {
  std::string out(kBeginSync);
  out += ToTop();
  frame_ = std::string(frame);
  out += Draw(width);
  out += kEndSync;
  return out;
}

std::string InlineRenderer::PrintAbove(std::string_view text, int width) {
  std::string out(kBeginSync);
  out += ToTop();
  const std::string wrapped = Wrap(text, std::max(1, width - 1));
  for (std::string_view line : SplitLines(wrapped)) {
    out += line;
    out += "\x1b[0m\r\n";
  }
  out += Draw(width);
  out += kEndSync;
  return out;
}

std::string InlineRenderer::Clear() {
  std::string out = ToTop();
  rows_ = 0;
  frame_.clear();
  return out;
}

}  // namespace vusk::tui
