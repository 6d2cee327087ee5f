// File URIs and protocol positions. The model names a symbol by its 1-based line and its text;
// the server wants a 0-based line and a column in the position encoding agreed at start-up
// (UTF-8 bytes, or UTF-16 code units by default).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::lsp {

struct Position {
  int64_t line = 0;
  int64_t character = 0;
};

// "file://" and the absolute path escaped as a URL path ("/a b" -> "file:///a%20b").
std::string pathToURI(std::string_view path);
// The decoded path of a URI; a text that does not parse as one comes back unchanged.
std::string uriToPath(std::string_view uri);
// The number of UTF-16 code units of `text` (invalid bytes count one each).
int64_t utf16Length(std::string_view text);
// The position of the first `symbol` on 1-based `line` of `content`, in `encoding` units
// ("utf-8" counts bytes, anything else UTF-16 code units).
Result<Position> locate(std::string_view content, int64_t line, std::string_view symbol,
                        std::string_view encoding);

}  // namespace vusk::lsp
