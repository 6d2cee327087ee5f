// Two small text routines of the terminal program: padding a line to a width and framing lines
// in a rounded box. Widths are display cells (wide characters two, escapes none).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vusk::chat {

// `s` with blanks appended up to `width` cells; unchanged when it is that wide already.
std::string padRight(std::string_view s, int width);

// The lines framed by a rounded box in the accent colour (each bar coloured on its own, so the
// lines keep their own colours); every row ends with "\n".
std::string boxed(const std::vector<std::string>& lines);

}  // namespace vusk::chat
