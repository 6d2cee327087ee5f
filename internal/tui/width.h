// Display width and cutting of terminal text. Widths are terminal cells counted by grapheme
// clusters: East Asian wide characters and emoji count two, escape sequences count none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::tui {

// Decodes one code point at `pos`; invalid or truncated UTF-8 gives U+FFFD and advances one byte.
char32_t DecodeRune(std::string_view text, size_t& pos);
void AppendRune(std::string& out, char32_t rune);

// Length in bytes of the escape sequence starting at `pos` (text[pos] == ESC); an unterminated
// sequence runs to the end of the text.
size_t EscapeLength(std::string_view text, size_t pos);

// Length in bytes of the grapheme cluster starting at `pos` and its width in cells (0 to 2).
size_t NextGrapheme(std::string_view text, size_t pos, int& width);

int RuneWidth(char32_t rune);
int StringWidth(std::string_view text);

// Model or file text made safe for the terminal: C0 controls other than line feed and tab, and
// DEL, become caret notation ("^["), C1 controls and invalid UTF-8 become U+FFFD, bidirectional
// controls (U+202A–U+202E, U+2066–U+2069) "\u202e" notation. The result can never start an
// escape sequence.
std::string Sanitize(std::string_view text);

// The longest beginning of `text` at most `width` cells wide, cut at a grapheme boundary.
// Escape sequences are kept; when anything was cut and `text` holds escapes, a reset follows.
std::string TruncateWidth(std::string_view text, int width);

// The lines of the text at "\n" (a trailing "\n" gives a last empty line; "" gives one line).
std::vector<std::string_view> SplitLines(std::string_view text);

// Tabs replaced by the spaces up to the next tab stop (every `tab_width` cells from the start of
// the line).
std::string ExpandTabs(std::string_view text, int tab_width = 8);

// Word wrap keeping escape sequences intact (tabs expanded first): breaks at spaces and after hyphens, splits words
// longer than `limit`, keeps existing line feeds. Spaces at a break are dropped.
std::string Wrap(std::string_view text, int limit);

}  // namespace vusk::tui
