/*
 * Checks convertMathText and normalizeMath against tables of input and expected output; EXPECT_EQ
 * carries on after a mismatch, so one run reports all failing rows, each with its input.
 */
#include "internal/chat/latex.h"

#include <gtest/gtest.h>

namespace vusk::chat {
namespace {

// The bytes cc 82 and e2 83 97 are U+0302 and U+20D7 in UTF-8. The literal before "b" is split
// because b is a hex digit and would extend the escape. In the last row the inner fraction gives
// "1/", which is wrapped as "(1/)" before the outer slash and its empty denominator.
TEST(Latex, ConvertsFormulasToOneLineOfText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x^2", "x²"},
      {"x^{10}", "x¹⁰"},
      {"x^{n+1}", "xⁿ⁺¹"},
      {"x^q", "x^q"},
      {"x^{2q}", "x^(2q)"},
      {"a_{ij}", "aᵢⱼ"},
      {"a_{ij}^{2}", "aᵢⱼ²"},
      {"x_B", "x_B"},
      {"e^{i\\pi}", "e^(iπ)"},
      {"x^\\alpha", "x^α"},
      {"\\frac{a+b}{2}", "(a+b)/2"},
      {"\\frac12", "1/2"},
      {"\\dfrac{1}{n}", "1/n"},
      {"\\sqrt{x}", "√x"},
      {"\\sqrt{x+1}", "√(x+1)"},
      {"\\sqrt[3]{8}", "∛8"},
      {"\\sqrt[n]{x}", "ⁿ√x"},
      {"\\sqrt[3", "√"},
      {"\\hat{x}", "x\xcc\x82"},
      {"\\vec{ab}", "a\xe2\x83\x97" "b"},
      {"\\hat{}", "\xcc\x82"},
      {"\\mathbb{R}^n", "ℝⁿ"},
      {"\\mathbb{R2}", "ℝ2"},
      {"\\mathbf{x^2}", "x^2"},
      {"\\left( x \\right)", "( x )"},
      {"\\begin{cases} a & b \\end{cases}", " a   b "},
      {"\\alpha\\beta", "αβ"},
      {"\\foo", "foo"},
      {"\\{x\\}", "{x}"},
      {"{x}", "x"},
      {"x^", "x"},
      {"a\\\\b\\,c\\", "a  b c"},
      {"\\quad\\text{若 } x \\leq 1", "  若  x ≤ 1"},
      {"\\frac{\\frac{1", "(1/)/"},  // unbalanced braces run to the end
  };
  for (const auto& c : cases) EXPECT_EQ(convertMathText(c.in), c.out) << c.in;
}

// Line breaks turn into spaces only between display delimiters; the one after the closing
// delimiter stays.
TEST(Latex, NormalizeRewritesDelimitersOutsideCode) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"see \\(x\\) here", "see $x$ here"},
      {"\\[\na+b\n= c\n\\]\nafter", "$$ a+b = c $$\nafter"},
      {"$$\nx\n$$\nnext", "$$ x $$\nnext"},
      {"`\\(x\\)` and\n```\n\\[y\\]\n```", "`\\(x\\)` and\n```\n\\[y\\]\n```"},
      {"a \\\\[2pt] b", "a \\\\[2pt] b"},
      {"\\x \\", "\\x \\"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeMath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vusk::chat
