// LaTeX mathematics as one line of Unicode text for the terminal: Greek letters and operators
// become their characters, simple super- and subscripts their Unicode forms, fractions "a/b",
// roots a root sign; layout commands are dropped and anything unknown stays text. Pure, never
// fails. normalizeMath prepares whole Markdown so every formula is written with dollar signs.
#pragma once

#include <string>
#include <string_view>

namespace vusk::chat {

std::string normalizeMath(std::string_view markdown);
std::string convertMath(std::u32string_view formula);
// The same on UTF-8 text (invalid bytes become U+FFFD).
std::string convertMathText(std::string_view formula);

std::u32string ToCodePoints(std::string_view text);
std::string FromCodePoints(std::u32string_view runes);

}  // namespace vusk::chat
