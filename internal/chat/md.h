// Renders the agent's Markdown answers as styled terminal text: lines wrapped to a width, with
// colours, bold and italic as SGR escapes (only when colour output is on), mathematics as
// Unicode. Escape sequences in the answer itself are neutralised, never passed through.
//   mdRenderer r = newMarkdownRenderer(100);
//   std::string text = r.Render(answer);  // "" or lines ending in exactly one "\n"
#pragma once

#include <string>
#include <string_view>

namespace vusk::chat {

class mdRenderer {
 public:
  explicit mdRenderer(int width) : width_(width <= 0 ? 80 : width) {}
  int width() const { return width_; }
  std::string Render(std::string_view input) const;

 private:
  int width_;
};

inline mdRenderer newMarkdownRenderer(int width) { return mdRenderer(width); }

// Lets a closing "**" after Chinese or Japanese punctuation still close the emphasis.
std::string fixCJKEmphasis(std::string_view s);
bool isCJKPunct(char32_t r);

}  // namespace vusk::chat
