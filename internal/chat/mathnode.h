// The inline "$…$" / "$$…$$" node of the Markdown parser: its string content is the formula
// already converted to Unicode text. Prices such as "$5 and $6" stay text.
#pragma once

#include <cmark-gfm-extension_api.h>

namespace vusk::chat {

// The parser extension (registered once, on first use) and the node kind it produces.
cmark_syntax_extension* mathExtension();
cmark_node_type kindMath();

}  // namespace vusk::chat
