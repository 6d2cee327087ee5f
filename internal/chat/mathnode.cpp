#include "internal/chat/mathnode.h"

#include <string>

#include "internal/base/strings.h"
#include "internal/chat/latex.h"

namespace vusk::chat {
namespace {

cmark_node_type g_kind_math = CMARK_NODE_NONE;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads forward to the closing "$" (or "$$") only, never past the line's end: a line full of
// prices ("$5 and $6 …") costs one pass, not one pass per dollar sign. The parser also offers
// the first character of every text run, whatever it is: only a "$" opens a formula.
cmark_node* MatchMath(cmark_syntax_extension* ext, cmark_parser*, cmark_node* parent, unsigned char c,
                      cmark_inline_parser* in) {
  if (c != '$') return nullptr;
  const int start = cmark_inline_parser_get_offset(in);
  auto at = [in](int pos) { return cmark_inline_parser_peek_at(in, pos); };
  const bool display = at(start) == '$' && at(start + 1) == '$';
  const int open = display ? 2 : 1;
  std::string content;
  int close = start + open;
  for (;; ++close) {
    unsigned char c = at(close);
    if (c == 0 || c == '\n' || c == '\r') return nullptr;
    if (c == '$' && (!display || at(close + 1) == '$')) break;
    content.push_back(static_cast<char>(c));
  }
  if (TrimSpace(content).empty()) return nullptr;
  if (!display) {
    if (IsBlank(content.front()) || IsBlank(content.back())) return nullptr;
    if (unsigned char after = at(close + 1); after >= '0' && after <= '9') return nullptr;
  }
  std::string value = convertMathText(TrimSpace(content));
  cmark_node* node;
  if (cmark_node_get_syntax_extension(parent) != nullptr) {
    // A block of an extension (a table cell) takes only the standard inline kinds: a node of
    // this kind would be refused there, and the formula lost. It goes in as converted text.
    node = cmark_node_new_with_mem(CMARK_NODE_TEXT, cmark_get_default_mem_allocator());
    cmark_node_set_literal(node, value.c_str());
  } else {
    node = cmark_node_new_with_mem_and_ext(g_kind_math, cmark_get_default_mem_allocator(), ext);
    cmark_node_set_string_content(node, value.c_str());
  }
  cmark_inline_parser_set_offset(in, close + open);
  return node;
}

const char* TypeString(cmark_syntax_extension*, cmark_node* node) {
  return cmark_node_get_type(node) == g_kind_math ? "Math" : "<unknown>";
}

}  // namespace

cmark_syntax_extension* mathExtension() {
  static cmark_syntax_extension* ext = [] {
    cmark_syntax_extension* e = cmark_syntax_extension_new("math");
    g_kind_math = cmark_syntax_extension_add_node(1);
    cmark_syntax_extension_set_match_inline_func(e, MatchMath);
    cmark_syntax_extension_set_get_type_string_func(e, TypeString);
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

}  // namespace vusk::chat
