// The Go source reader behind code_index and delete_symbol: parses a file with the tree-sitter Go
// grammar and hands out its top-level declarations with byte positions, name lines and doc
// comments, the latter attached by the Go toolchain's rule (the last comment group ending on the
// line just before the declaration, not trailing the previous token's line).
//
// Invariant: a file with any syntax error yields an error and no declarations at all, so callers
// never act on a partial reading of a broken file. Where the grammar is looser than the Go
// toolchain's parser (a first constant without a value), the reader is as strict as gofmt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::builtin {

// One declared identifier: its text, byte offset and 1-based line.
struct GoName {
  std::string text;
  size_t pos = 0;
  int line = 0;
};

// One spec of a type, const or var declaration.
struct GoSpec {
  std::vector<GoName> names;  // a type spec has exactly one
  // For a type spec: "struct", "interface" or "" for any other type expression.
  std::string type_class;
  size_t end = 0;             // just after the spec's last token (trailing comments excluded)
  bool has_values = false;    // a const or var spec with "= values" (a later const may omit them)
  std::optional<size_t> doc;  // first byte of the spec's own doc comment
};

enum class GoDeclKind { kFunc, kType, kConst, kVar };

struct GoDecl {
  GoDeclKind kind = GoDeclKind::kFunc;
  size_t start = 0;  // the keyword ("func", "type", "const", "var")
  size_t end = 0;    // just after the declaration's last token
  int line = 0;      // line of the keyword
  std::optional<size_t> doc;  // first byte of the declaration's doc comment
  bool grouped = false;       // a parenthesized group of specs

  // Functions and methods.
  GoName name;
  bool has_receiver = false;  // a receiver list with at least one field
  // The first receiver field's type: `expr_name` for identifiers, pointers and qualified names
  // ("pkg.T"), empty otherwise; `plain_name` only for an identifier or a pointer to one.
  std::string receiver_expr_name;
  std::string receiver_plain_name;

  // Type, const and var declarations.
  std::vector<GoSpec> specs;
};

struct GoFile {
  std::vector<GoDecl> decls;  // imports left out, file order
};

// Parses `src` as one Go source file. A syntax error fails with "<line>:<column>: <what>".
Result<GoFile> ParseGoSource(std::string_view src);

}  // namespace vusk::builtin
