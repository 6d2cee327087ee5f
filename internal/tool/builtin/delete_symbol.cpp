/*
 * Finds a top-level Go declaration by name and cuts its whole lines out of the source. Plan runs
 * the sequence: read the arguments, check path and extension, read the file once, let findSymbol
 * pick one match from the list collectSymbols makes of the parsed file, cut with deleteLines, and
 * parse the result again before a diff is built. Preview returns that change; Execute computes it
 * the same way and then writes it through the guard. The offsets in a symbolMatch are positions in
 * the text that was parsed, so they are valid for that text alone.
 */
#include "internal/tool/builtin/delete_symbol.h"

#include <optional>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/diff/diff.h"
#include "internal/filecas/filecas.h"
#include "internal/fileutil/path.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/code_index_collect.h"
#include "internal/tool/builtin/confine.h"
#include "internal/tool/builtin/goparse.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kDescription =
    "Delete a named symbol (function, method, type, interface, const, var) from a Go source file "
    "using AST parsing. For non-Go files, use delete_range with manual anchors.";

constexpr std::string_view kSchema =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"Path to the source file"},"name":{"type":"string","description":"Name of the symbol to delete"},"kind":{"type":"string","description":"Optional kind filter: func, method, type, interface, const, var"},"parent":{"type":"string","description":"Optional parent struct name for method disambiguation"}},"required":["path","name"]})json";

// One declared name with the range to cut. For a function, start is the start of the declaration;
// for a type, const or var it is the position of the name, which is enough because deleteLines
// widens the range to whole lines. parent is empty except for methods.
struct symbolMatch {
  std::string name;
  std::string kind;
  std::string parent;
  int line = 0;
  size_t start = 0;
  std::optional<size_t> docStart;
  size_t end = 0;
  // The names of the spec, this one included, so two or more mean a shared spec. Stays empty for
  // functions and types.
  std::vector<std::string> siblings;
  // The first constant of a group whose next constant repeats its expression (iota and the
  // like): without it the next has no value and the rest would be renumbered.
  bool heads_repeated_group = false;
};

std::vector<symbolMatch> collectSymbols(const GoFile& file) {
  std::vector<symbolMatch> out;
  for (const GoDecl& d : file.decls) {
    if (d.kind == GoDeclKind::kFunc) {
      out.push_back({d.name.text, d.has_receiver ? "method" : "func",
                     d.has_receiver ? d.receiver_plain_name : "", d.line, d.start, d.doc, d.end,
                     {}});
      continue;
    }
    for (size_t index = 0; index < d.specs.size(); ++index) {
      const GoSpec& s = d.specs[index];
      // Only the first spec of a const group can be marked: in A = iota, B, C the second spec has
      // no value of its own, so A is marked and B and C are not. With A = 1, B = 2 neither is.
      const bool heads_repeated = d.kind == GoDeclKind::kConst && index == 0 &&
                                  d.specs.size() > 1 && !d.specs[1].has_values;
      // A lone declaration's doc comment belongs to its one spec; a group's stays with the group.
      std::optional<size_t> doc = s.doc ? s.doc : (d.grouped ? std::nullopt : d.doc);
      std::vector<std::string> siblings;
      if (d.kind != GoDeclKind::kType) {
        for (const GoName& n : s.names) siblings.push_back(n.text);
      }
      for (const GoName& n : s.names) {
        // A struct gets the kind "type", while "interface" is a kind of its own, so a filter of
        // "type" does not find an interface.
        std::string kind = d.kind == GoDeclKind::kType
                               ? (s.type_class == "interface" ? "interface" : "type")
                               : (d.kind == GoDeclKind::kConst ? "const" : "var");
        out.push_back(
            {n.text, std::move(kind), "", n.line, n.pos, doc, s.end, siblings, heads_repeated});
      }
    }
  }
  return out;
}

// Narrows the matches by name, then kind, then parent, with an error at the step that leaves
// nothing. More than one left is ambiguous; a single one may still be refused for what its removal
// would do to its neighbours.
Result<symbolMatch> findSymbol(const std::string& path, std::string_view src,
                               const std::string& name, const std::string& kind,
                               const std::string& parent) {
  auto parsed = ParseGoSource(src);
  if (!parsed.ok()) {
    return Error::WithCause("parse " + path + ": " + path + ":" + parsed.error().Text(),
                            parsed.error());
  }
  std::vector<symbolMatch> matches;
  for (symbolMatch& m : collectSymbols(*parsed)) {
    if (m.name == name) matches.push_back(std::move(m));
  }
  if (matches.empty()) {
    return Error::New(fmt::format("symbol {} not found in {}", Quote(name), path));
  }
  auto keep = [&](auto pred) {
    std::vector<symbolMatch> kept;
    for (symbolMatch& m : matches) {
      // pred has to look at m before the move empties it. The order is kept, so the ambiguity
      // message lists matches as they were collected.
      if (pred(m)) kept.push_back(std::move(m));
    }
    matches = std::move(kept);
  };
  if (!kind.empty()) {
    keep([&](const symbolMatch& m) { return m.kind == kind; });
    if (matches.empty()) {
      return Error::New(fmt::format("symbol {} with kind {} not found", Quote(name), Quote(kind)));
    }
  }
  if (!parent.empty()) {
    // Functions, types, constants and variables have an empty parent, so any parent given drops
    // them. The receiver is compared by its plain name: "Server" matches a method on *Server,
    // "*Server" does not.
    keep([&](const symbolMatch& m) { return m.parent == parent; });
    if (matches.empty()) {
      return Error::New(fmt::format("symbol {} (kind={} parent={}) not found", Quote(name),
                                    Quote(kind), Quote(parent)));
    }
  }
  if (matches.size() > 1) {
    std::string text =
        fmt::format("Multiple matches for {} \u2014 disambiguate with kind/parent:\n", Quote(name));
    for (const symbolMatch& m : matches) {
      text += fmt::format("  line {}: {} {}", m.line, m.kind, m.name);
      if (!m.parent.empty()) text += " (on " + m.parent + ")";
      text += '\n';
    }
    return Error::New(text);
  }
  symbolMatch& m = matches.front();
  // Checked before the repeated-group rule, so a first spec such as P, Q = iota, iota * 2 followed
  // by R, S is refused for its shared names.
  if (m.siblings.size() >= 2) {
    std::string joined;
    for (const std::string& s : m.siblings) joined += (joined.empty() ? "" : ", ") + s;
    return Error::New(fmt::format(
        "{} {} is declared in a multi-name {} spec with {}; delete_symbol refuses to remove it "
        "because that would also delete sibling symbols",
        m.kind, Quote(m.name), m.kind, joined));
  }
  if (m.heads_repeated_group) {
    return Error::New(fmt::format(
        "const {} opens a group whose next constants repeat its expression (such as iota); "
        "delete_symbol refuses to remove it because the next constant would have no value",
        Quote(m.name)));
  }
  return std::move(m);
}

// The text without the declaration's lines: from the start of the line where its doc comment
// (or the declaration) begins through the line feed ending its last line.
std::string deleteLines(std::string_view text, const symbolMatch& m) {
  size_t begin = m.docStart.value_or(m.start);
  // A begin of 0 is handled apart because begin - 1 would wrap round to the largest size_t.
  // Otherwise the search runs backwards from the byte before: for the name B in a line "\tB",
  // begin moves back to the tab.
  size_t lf = begin == 0 ? std::string_view::npos : text.rfind('\n', begin - 1);
  begin = lf == std::string_view::npos ? 0 : lf + 1;
  // Searching from the end of the declaration takes a trailing comment or blanks on its last line
  // along; without a further line feed the cut runs to the end of the text.
  size_t end = text.find('\n', m.end);
  end = end == std::string_view::npos ? text.size() : end + 1;
  return std::string(text.substr(0, begin)) + std::string(text.substr(end));
}

// The extension of the base name from its last ".", lower-cased; empty without one.
std::string Extension(const std::string& path) {
  // Taking the base name first keeps a dot in a directory name out of it: "pkg.v2/Makefile" gives
  // an empty extension, "tool.PY" gives ".py".
  std::string base = fileutil::Base(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : ToLowerASCII(base.substr(dot));
}

class DeleteSymbol final : public tool::Tool, public tool::Previewer {
 public:
  DeleteSymbol(std::vector<std::string> roots, std::string work_dir)
      : roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "delete_symbol"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    diff::Change change = VUSK_TRY(Plan(args, false));
    const std::string& path = change.Path;
    tool::CallContext confined = confinedContext(ctx, roots_);
    if (auto s = filecas::GuardedWrite(confined.guard, path, change.NewText, 0644); !s.ok()) {
      return Error::Wrap("write " + path, s.error());
    }
    return change.Diff;
  }

  Result<diff::Change> Preview(std::string_view args) const override { return Plan(args, true); }

 private:
  // Everything up to the write: the change the call makes.
  Result<diff::Change> Plan(std::string_view args, bool preview) const {
    // preview changes the wording of the error for other file types and nothing else, so both
    // callers get the same change.
    auto parsed = ParseArgs(args);
    if (!parsed.ok()) return InvalidArgs(parsed.error());
    std::string path_arg, name, kind, parent;
    // Each pair ties a JSON key to the address of its variable, so ReadString fills the variable
    // itself. An absent kind or parent stays empty, which means no filter.
    for (auto [key, field] : {std::pair{"path", &path_arg}, std::pair{"name", &name},
                              std::pair{"kind", &kind}, std::pair{"parent", &parent}}) {
      if (auto s = ReadString(*parsed, key, *field); !s.ok()) return InvalidArgs(s.error());
    }
    if (path_arg.empty()) return Error::New("path is required");
    if (name.empty()) return Error::New("name is required");
    const std::string path = resolveIn(work_dir_, path_arg);
    VUSK_TRY(confine(roots_, path));
    // Tested before the read, so the advice to use delete_range comes even when the file does not
    // exist.
    if (const std::string ext = Extension(path); ext != ".go") {
      if (preview) return Error::New("delete_symbol only supports Go files");
      return Error::New(fmt::format(
          "delete_symbol only supports Go files \u2014 use delete_range for {} files", ext));
    }
    // One reading serves both the parse and the edit, so the positions fit the text edited.
    auto src = ReadSourceFile(path);
    if (!src.ok()) return Error::Wrap("parse " + path, std::move(src).error());
    const symbolMatch m = VUSK_TRY(findSymbol(path, *src, name, kind, parent));
    std::string after = deleteLines(*src, m);
    // The result is read back by the same reader: a deletion never leaves a broken file.
    if (auto reread = ParseGoSource(after); !reread.ok()) {
      return Error::New(fmt::format(
          "delete_symbol refuses to remove {} {}: the file would no longer parse ({})", m.kind,
          Quote(m.name), reread.error().Text()));
    }
    return diff::Build(path, *src, after, diff::kKindModify);
  }

  std::vector<std::string> roots_;
  std::string work_dir_;
};

}  // namespace

tool::ToolPtr NewDeleteSymbol(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<DeleteSymbol>(std::move(roots), std::move(workDir));
}

// roots is copied into the tool, which keeps these values if the caller's vector changes later.
tool::ToolPtr BindDeleteSymbol(const Workspace& ws, const std::vector<std::string>& roots) {
  return NewDeleteSymbol(roots, ws.Dir);
}

}  // namespace vusk::builtin
