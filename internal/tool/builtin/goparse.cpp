#include "internal/tool/builtin/goparse.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

extern "C" const TSLanguage* tree_sitter_go();

namespace vusk::builtin {
namespace {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// One token of the file as the comment rules see it.
struct Token {
  size_t start = 0;
  int start_line = 0;  // 1-based
  int end_line = 0;
  bool comment = false;
};

std::string_view Type(TSNode n) { return ts_node_type(n); }

int LineOf(TSNode n) { return static_cast<int>(ts_node_start_point(n).row) + 1; }

std::string Text(std::string_view src, TSNode n) {
  return std::string(src.substr(ts_node_start_byte(n), ts_node_end_byte(n) - ts_node_start_byte(n)));
}

// Just after the last child that is not a comment: trees may keep a trailing comment inside a
// node, which is not part of the declaration.
size_t EndOf(TSNode n) {
  for (uint32_t i = ts_node_child_count(n); i > 0; --i) {
    TSNode c = ts_node_child(n, i - 1);
    if (!ts_node_is_extra(c)) return ts_node_end_byte(c);
  }
  return ts_node_end_byte(n);
}

// The first error or missing node in document order, for the error text.
Error SyntaxError(TSNode root) {
  TSNode n = root;
  while (true) {
    bool descended = false;
    for (uint32_t i = 0; i < ts_node_child_count(n); ++i) {
      TSNode c = ts_node_child(n, i);
      if (ts_node_is_missing(c)) {
        TSPoint p = ts_node_start_point(c);
        return Error::New(fmt::format("{}:{}: expected {}", p.row + 1, p.column + 1, Type(c)));
      }
      if (Type(c) == "ERROR" || ts_node_has_error(c)) {
        n = c;
        descended = true;
        break;
      }
    }
    if (!descended) break;
  }
  TSPoint p = ts_node_start_point(n);
  return Error::New(fmt::format("{}:{}: syntax error", p.row + 1, p.column + 1));
}

Error Expected(TSNode n, std::string_view what) {
  TSPoint p = ts_node_start_point(n);
  return Error::New(fmt::format("{}:{}: expected {}", p.row + 1, p.column + 1, what));
}

Error MissingValue(std::string_view src, const GoName& name) {
  const size_t line_start = name.pos == 0 ? std::string_view::npos : src.rfind('\n', name.pos - 1);
  const size_t column = name.pos - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return Error::New(fmt::format("{}:{}: missing constant value", name.line, column));
}

// Every token of the tree in order, the grammar's line-end terminators left out (the Go
// scanner's automatic semicolons sit on the line of the token before them, so leaving them out
// changes no line below).
std::vector<Token> Tokens(TSNode root) {
  std::vector<Token> out;
  TSTreeCursor cur = ts_tree_cursor_new(root);
  while (true) {
    TSNode n = ts_tree_cursor_current_node(&cur);
    if (ts_node_child_count(n) == 0) {
      std::string_view type = Type(n);
      if (ts_node_end_byte(n) > ts_node_start_byte(n) && type != "\n") {
        out.push_back({ts_node_start_byte(n), LineOf(n),
                       static_cast<int>(ts_node_end_point(n).row) + 1, type == "comment"});
      }
    } else if (ts_tree_cursor_goto_first_child(&cur)) {
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&cur)) {
      if (!ts_tree_cursor_goto_parent(&cur)) {
        ts_tree_cursor_delete(&cur);
        return out;
      }
    }
  }
}

// The doc comment of the token starting at `pos`: the comments between it and the previous
// token form groups (a comment starting at most one line after the previous one ends joins it);
// comments on the previous token's own line trail that token and never count; the last group
// is the doc comment when it ends on the line just before the token.
std::optional<size_t> LeadComment(const std::vector<Token>& tokens, size_t pos) {
  auto it = std::lower_bound(tokens.begin(), tokens.end(), pos,
                             [](const Token& t, size_t p) { return t.start < p; });
  if (it == tokens.end() || it->start != pos) return std::nullopt;
  const size_t idx = static_cast<size_t>(it - tokens.begin());
  size_t first = idx;
  while (first > 0 && tokens[first - 1].comment) --first;
  const int prev_line = first > 0 ? tokens[first - 1].end_line : 0;
  size_t k = first;
  if (k < idx && tokens[k].start_line == prev_line) {
    int endline = tokens[k].start_line;
    while (k < idx && tokens[k].start_line <= endline) endline = tokens[k++].end_line;
  }
  std::optional<size_t> group;
  int endline = -1;
  while (k < idx) {
    group = k;
    endline = tokens[k].start_line;
    while (k < idx && tokens[k].start_line <= endline + 1) endline = tokens[k++].end_line;
  }
  if (group && endline + 1 == tokens[idx].start_line) return tokens[*group].start;
  return std::nullopt;
}

// The name of a receiver type: identifiers, pointers to them and qualified names.
std::string ExprName(std::string_view src, TSNode t) {
  std::string_view type = Type(t);
  if (type == "type_identifier") return Text(src, t);
  if (type == "pointer_type") {
    for (uint32_t i = 0; i < ts_node_named_child_count(t); ++i) {
      TSNode c = ts_node_named_child(t, i);
      if (!ts_node_is_extra(c)) return ExprName(src, c);
    }
    return "";
  }
  if (type == "qualified_type") {
    TSNode pkg = ts_node_child_by_field_name(t, "package", 7);
    TSNode name = ts_node_child_by_field_name(t, "name", 4);
    if (ts_node_is_null(pkg) || ts_node_is_null(name)) return "";
    return Text(src, pkg) + "." + Text(src, name);
  }
  return "";
}

GoName NameOf(std::string_view src, TSNode n) {
  return {Text(src, n), ts_node_start_byte(n), LineOf(n)};
}

void ReadFunc(std::string_view src, TSNode n, GoDecl& d) {
  d.kind = GoDeclKind::kFunc;
  TSNode name = ts_node_child_by_field_name(n, "name", 4);
  if (!ts_node_is_null(name)) d.name = NameOf(src, name);
  TSNode recv = ts_node_child_by_field_name(n, "receiver", 8);
  if (ts_node_is_null(recv)) return;
  for (uint32_t i = 0; i < ts_node_named_child_count(recv); ++i) {
    TSNode field = ts_node_named_child(recv, i);
    if (ts_node_is_extra(field)) continue;
    d.has_receiver = true;
    TSNode t = ts_node_child_by_field_name(field, "type", 4);
    if (ts_node_is_null(t)) return;
    d.receiver_expr_name = ExprName(src, t);
    TSNode base = t;
    if (Type(t) == "pointer_type" && ts_node_named_child_count(t) > 0) {
      base = ts_node_named_child(t, 0);
    }
    if (Type(base) == "type_identifier") d.receiver_plain_name = Text(src, base);
    return;
  }
}

GoSpec ReadTypeSpec(std::string_view src, TSNode spec) {
  GoSpec s;
  TSNode name = ts_node_child_by_field_name(spec, "name", 4);
  if (!ts_node_is_null(name)) s.names.push_back(NameOf(src, name));
  TSNode t = ts_node_child_by_field_name(spec, "type", 4);
  if (!ts_node_is_null(t)) {
    if (Type(t) == "struct_type") s.type_class = "struct";
    if (Type(t) == "interface_type") s.type_class = "interface";
    s.end = ts_node_end_byte(t);
  } else {
    s.end = EndOf(spec);
  }
  return s;
}

GoSpec ReadValueSpec(std::string_view src, TSNode spec) {
  GoSpec s;
  // The names are the plain identifiers before "="; a type is never a plain identifier node.
  for (uint32_t i = 0; i < ts_node_child_count(spec); ++i) {
    TSNode c = ts_node_child(spec, i);
    if (Type(c) == "=") break;
    if (Type(c) == "identifier") s.names.push_back(NameOf(src, c));
  }
  s.has_values = !ts_node_is_null(ts_node_child_by_field_name(spec, "value", 5));
  s.end = EndOf(spec);
  return s;
}

// The specs of a type, const or var declaration; `grouped` tells a parenthesized group.
void ReadSpecs(std::string_view src, TSNode n, const std::vector<Token>& tokens, GoDecl& d) {
  for (uint32_t i = 0; i < ts_node_child_count(n); ++i) {
    TSNode c = ts_node_child(n, i);
    std::string_view type = Type(c);
    if (type == "(") d.grouped = true;
    if (type == "var_spec_list") {
      ReadSpecs(src, c, tokens, d);
      continue;
    }
    GoSpec spec;
    if (type == "type_spec" || type == "type_alias") {
      spec = ReadTypeSpec(src, c);
    } else if (type == "const_spec" || type == "var_spec") {
      spec = ReadValueSpec(src, c);
    } else {
      continue;
    }
    if (d.grouped) spec.doc = LeadComment(tokens, ts_node_start_byte(c));
    d.specs.push_back(std::move(spec));
  }
}

}  // namespace

Result<GoFile> ParseGoSource(std::string_view src) {
  // A leading byte order mark is allowed in Go source; blanking it keeps every offset and line.
  std::string unmarked;
  if (src.substr(0, 3) == "\xEF\xBB\xBF") {
    unmarked = "   " + std::string(src.substr(3));
    src = unmarked;
  }
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), tree_sitter_go())) {
    return Error::New("go parser unavailable");
  }
  std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse_string(
      parser.get(), nullptr, src.data(), static_cast<uint32_t>(src.size())));
  if (!tree) return Error::New("go parser failed");
  TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return SyntaxError(root);

  const std::vector<Token> tokens = Tokens(root);
  GoFile file;
  bool seen_package = false;
  bool seen_decl = false;
  for (uint32_t i = 0; i < ts_node_named_child_count(root); ++i) {
    TSNode n = ts_node_named_child(root, i);
    std::string_view type = Type(n);
    if (type == "comment") continue;
    if (!seen_package) {
      if (type != "package_clause") return Expected(n, "'package'");
      seen_package = true;
      continue;
    }
    if (type == "import_declaration") {
      if (seen_decl) return Expected(n, "declaration (imports must come first)");
      continue;
    }
    GoDecl d;
    if (type == "function_declaration" || type == "method_declaration") {
      ReadFunc(src, n, d);
    } else if (type == "type_declaration") {
      d.kind = GoDeclKind::kType;
      ReadSpecs(src, n, tokens, d);
    } else if (type == "const_declaration") {
      d.kind = GoDeclKind::kConst;
      ReadSpecs(src, n, tokens, d);
      // Later constants of a group repeat the expression before them; the first has none.
      if (!d.specs.empty() && !d.specs[0].has_values && !d.specs[0].names.empty()) {
        return MissingValue(src, d.specs[0].names[0]);
      }
    } else if (type == "var_declaration") {
      d.kind = GoDeclKind::kVar;
      ReadSpecs(src, n, tokens, d);
    } else {
      return Expected(n, "declaration");
    }
    seen_decl = true;
    d.start = ts_node_start_byte(n);
    d.end = EndOf(n);
    d.line = LineOf(n);
    d.doc = LeadComment(tokens, d.start);
    file.decls.push_back(std::move(d));
  }
  if (!seen_package) return Error::New("1:1: expected 'package'");
  return file;
}

}  // namespace vusk::builtin
