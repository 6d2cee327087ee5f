/*
 * Adds inline math between dollar signs to cmark as a syntax extension. The parser calls MatchMath
 * at each "$"; a match becomes a node of the registered kind that holds the converted text, not
 * the LaTeX source. mathExtension performs the registration once, and kindMath lets other code
 * recognise these nodes.
 */
#include "internal/cli/mathnode.h"

#include <string>

#include "internal/base/strings.h"
#include "internal/cli/latex.h"

namespace vusk::cli {
namespace {

// Holds the "none" type until mathExtension has run; kindMath makes sure it has.
cmark_node_type g_kind_math = CMARK_NODE_NONE;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Returning nullptr leaves the parser's offset alone, so the "$" stays ordinary text.
cmark_node* MatchMath(cmark_syntax_extension* ext, cmark_parser*, cmark_node*, unsigned char,
                      cmark_inline_parser* in) {
  int start = cmark_inline_parser_get_offset(in);
  std::string line;
  // Peeking does not move the parser. The scan ends at a line break or the end of input, so a
  // formula cannot span lines.
  for (int pos = start;; ++pos) {
    unsigned char c = cmark_inline_parser_peek_at(in, pos);
    if (c == 0 || c == '\n' || c == '\r') break;
    line.push_back(static_cast<char>(c));
  }
  bool display = line.starts_with("$$");
  // Length of the delimiter, the same at both ends.
  size_t open = display ? 2 : 1;
  size_t close = line.find(display ? "$$" : "$", open);
  if (close == std::string::npos) return nullptr;
  std::string_view content = std::string_view(line).substr(open, close - open);
  if (TrimSpace(content).empty()) return nullptr;
  if (!display) {
    // Keeps prices as text: in "$5 and $6" a blank precedes the second "$", and in "$5-$6" a digit
    // follows it. The content is known not to be empty, so both indexes are valid.
    if (IsBlank(line[open]) || IsBlank(line[close - 1])) return nullptr;
    if (close + 1 < line.size() && line[close + 1] >= '0' && line[close + 1] <= '9')
      return nullptr;
  }
  cmark_node* node =
      cmark_node_new_with_mem_and_ext(g_kind_math, cmark_get_default_mem_allocator(), ext);
  std::string value = convertMathText(TrimSpace(content));
  cmark_node_set_string_content(node, value.c_str());
  // Moves past the closing delimiter: for "$$x$$", close is 3 and open 2, so the parser goes on 5
  // characters later.
  cmark_inline_parser_set_offset(in, start + static_cast<int>(close + open));
  return node;
}

const char* TypeString(cmark_syntax_extension*, cmark_node* node) {
  return cmark_node_get_type(node) == g_kind_math ? "Math" : "<unknown>";
}

}  // namespace

cmark_syntax_extension* mathExtension() {
  // The static initialiser runs once, so repeated calls share one extension and one node type.
  static cmark_syntax_extension* ext = [] {
    cmark_syntax_extension* e = cmark_syntax_extension_new("math");
    g_kind_math = cmark_syntax_extension_add_node(1);
    cmark_syntax_extension_set_match_inline_func(e, MatchMath);
    cmark_syntax_extension_set_get_type_string_func(e, TypeString);
    // The character is stored in the list's data pointer itself, so there is nothing for it to own
    // or free.
    cmark_llist* chars = cmark_llist_append(cmark_get_default_mem_allocator(), nullptr,
                                            reinterpret_cast<void*>(static_cast<uintptr_t>('$')));
    cmark_syntax_extension_set_special_inline_chars(e, chars);
    return e;
  }();
  return ext;
}

cmark_node_type kindMath() {
  mathExtension();
  return g_kind_math;
}

}  // namespace vusk::cli
