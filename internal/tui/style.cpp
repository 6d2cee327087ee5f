/*
 * Lays text out as a block of padded lines. The setters store values and return the object for
 * chaining; Render does the work: it wraps or measures the text, gives each line its padding and
 * side borders, and adds the top and bottom edges. ColorParams checks the colours, so one it
 * cannot read yields no escape sequence. Each coloured piece closes with a reset, so no style runs
 * into the next.
 */
#include "internal/tui/style.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "internal/tui/width.h"

namespace vusk::tui {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The SGR parameters of a colour ("38;2;r;g;b" or "38;5;n"), "" when it is not one.
std::string ColorParams(std::string_view color) {
  // "#ff8000" gives "38;2;255;128;0".
  if (color.size() == 7 && color[0] == '#') {
    int v[3];
    for (int i = 0; i < 3; ++i) {
      int hi = HexDigit(color[1 + 2 * i]), lo = HexDigit(color[2 + 2 * i]);
      if (hi < 0 || lo < 0) return "";
      v[i] = hi * 16 + lo;
    }
    return "38;2;" + std::to_string(v[0]) + ";" + std::to_string(v[1]) + ";" + std::to_string(v[2]);
  }
  int index = -1;
  auto [end, ec] = std::from_chars(color.data(), color.data() + color.size(), index);
  // The number must fill the whole string: "12x" is refused, and so is 256.
  if (ec != std::errc() || end != color.data() + color.size() || index < 0 || index > 255)
    return "";
  return "38;5;" + std::to_string(index);
}

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

std::string ForegroundSGR(std::string_view color) {
  std::string params = ColorParams(color);
  return params.empty() ? "" : "\x1b[" + params + "m";
}

Style& Style::Foreground(std::string color) {
  fg_ = std::move(color);
  return *this;
}
Style& Style::BorderForeground(std::string color) {
  border_fg_ = std::move(color);
  return *this;
}
Style& Style::Bold(bool on) {
  bold_ = on;
  return *this;
}
Style& Style::Reverse(bool on) {
  reverse_ = on;
  return *this;
}
Style& Style::BorderSides(bool top, bool right, bool bottom, bool left) {
  sides_[0] = top, sides_[1] = right, sides_[2] = bottom, sides_[3] = left;
  return *this;
}
Style& Style::Padding(int top, int right, int bottom, int left) {
  pad_[0] = std::max(0, top), pad_[1] = std::max(0, right);
  pad_[2] = std::max(0, bottom), pad_[3] = std::max(0, left);
  return *this;
}
Style& Style::PaddingLeft(int cells) {
  pad_[3] = std::max(0, cells);
  return *this;
}
Style& Style::Width(int cells) {
  width_ = std::max(0, cells);
  return *this;
}

std::string Style::TextSGR() const {
  // Bold with colour "173" gives "1;38;5;173" in one sequence.
  std::string params;
  auto add = [&](std::string_view p) {
    if (p.empty()) return;
    if (!params.empty()) params += ';';
    params += p;
  };
  if (bold_) add("1");
  if (reverse_) add("7");
  add(ColorParams(fg_));
  return params.empty() ? "" : "\x1b[" + params + "m";
}

std::string Style::Render(std::string_view text) const {
  int inner = width_;
  std::string wrapped;
  // The views in lines point into wrapped or text, so wrapped is declared out here to outlive the
  // branch.
  std::vector<std::string_view> lines;
  if (inner > 0) {
    // At least one cell, even when the padding uses up the width, so that Wrap gets a positive
    // limit.
    int content = std::max(1, inner - pad_[1] - pad_[3]);
    wrapped = Wrap(text, content);
    lines = SplitLines(wrapped);
  } else {
    lines = SplitLines(text);
    int widest = 0;
    for (std::string_view l : lines) widest = std::max(widest, StringWidth(l));
    // "hello" with a left padding of 1 gives inner 6 and content 5.
    inner = widest + pad_[1] + pad_[3];
  }
  const int content = std::max(0, inner - pad_[1] - pad_[3]);
  const std::string sgr = TextSGR();
  const std::string border_sgr = ForegroundSGR(border_fg_);
  auto border = [&](std::string_view piece) {
    return border_sgr.empty() ? std::string(piece) : border_sgr + std::string(piece) + "\x1b[0m";
  };
  auto edge = [&](std::string_view left, std::string_view right) {
    std::string line = sides_[3] ? std::string(left) : "";
    // The horizontal run covers the padding too; a corner is drawn only where its side has a
    // border.
    line += Repeat("─", inner);
    if (sides_[1]) line += right;
    return border(line);
  };
  auto body_line = [&](std::string_view line) {
    std::string cut = StringWidth(line) > content ? TruncateWidth(line, content) : std::string(line);
    // Only the text is styled: the reset comes before the fill, so reverse video does not spread
    // into the padding.
    std::string styled = sgr.empty() || cut.empty() ? cut : sgr + cut + "\x1b[0m";
    std::string out = sides_[3] ? border("│") : "";
    // The fill is measured from cut, which may be narrower than content: 8 cells with "hello" get
    // 3 spaces.
    out += std::string(pad_[3], ' ') + styled + std::string(content - StringWidth(cut), ' ') +
           std::string(pad_[1], ' ');
    if (sides_[1]) out += border("│");
    return out;
  };
  std::vector<std::string> out;
  if (sides_[0]) out.push_back(edge("┌", "┐"));
  for (int i = 0; i < pad_[0]; ++i) out.push_back(body_line(""));
  for (std::string_view l : lines) out.push_back(body_line(l));
  for (int i = 0; i < pad_[2]; ++i) out.push_back(body_line(""));
  if (sides_[2]) out.push_back(edge("└", "┘"));
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) joined += (i ? "\n" : "") + out[i];
  return joined;
}

}  // namespace vusk::tui
