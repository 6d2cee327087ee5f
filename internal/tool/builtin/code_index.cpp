/*
 * Answers a symbol query in one pass: decode the JSON arguments, check and default them, collect
 * symbols under a path, filter them, cut to the limit and print one line per symbol.
 * CodeIndex::Execute drives these steps, and the free functions above it each do one of them
 * without shared state. The order matters, since the limit may be applied during collection only
 * when no filter will drop symbols afterwards.
 */
#include "internal/tool/builtin/code_index.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/code_index_collect.h"
#include "internal/tool/builtin/stored_keys.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kDescription =
    "Lightweight built-in code symbol index. Prefer lsp_* for language semantics and installed "
    "code graph MCP tools for call graph, impact, and architecture relationships; use this as "
    "the local fallback for file outlines and symbol definition candidates, then verify with "
    "read_file or grep.";

// The default and maximum quoted for limit are plain text; Execute applies codeIndexDefaultLimit
// and codeIndexMaxLimit, so change them together.
constexpr std::string_view kSchema =
    R"json({"type":"object","properties":{"action":{"type":"string","enum":["outline","search"],"description":"outline lists symbols under path; search finds symbol definition candidates by name."},"path":{"type":"string","description":"File or directory path to inspect (default \".\")."},"query":{"type":"string","description":"Symbol name or substring for action=search."},"kind":{"type":"string","description":"Optional symbol kind filter, such as func, method, class, type, interface, const, var, struct, enum, trait."},"limit":{"type":"integer","minimum":1,"description":"Maximum symbols to return (default 100, max 200)."}},"required":["action"]})json";

constexpr std::string_view kTruncated = "... (truncated; narrow path/query/kind or raise limit)";

// Values as sent, before trimming or defaults. A Limit of 0 also stands for a missing one.
struct codeIndexArgs {
  std::string Action;
  std::string Path;
  std::string Query;
  std::string Kind;
  int64_t Limit = 0;
};

// A missing or null key succeeds and leaves `out` untouched, so the caller's initial value acts as
// the default. A fraction such as 2.5 or a quoted number is an error.
Status ReadInteger(const json::Value& obj, std::string_view key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // An unsigned value above INT64_MAX would turn negative in the cast, and Execute would then
  // quietly replace it with the default limit.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    out = it->get<int64_t>();
    return Ok();
  }
  return Error::New("field \"" + std::string(key) + "\" must be an integer");
}

// Checks types only and stops at the first bad field; which actions and values are acceptable is
// decided in Execute.
Result<codeIndexArgs> Decode(std::string_view raw) {
  auto parsed = ParseArgs(raw);
  if (!parsed.ok()) return InvalidArgs(parsed.error());
  codeIndexArgs a;
  for (auto [key, field] : {std::pair{"action", &a.Action}, std::pair{"path", &a.Path},
                            std::pair{"query", &a.Query}, std::pair{"kind", &a.Kind}}) {
    if (auto s = ReadString(*parsed, key, *field); !s.ok()) return InvalidArgs(s.error());
  }
  if (auto s = ReadInteger(*parsed, "limit", a.Limit); !s.ok()) return InvalidArgs(s.error());
  return a;
}

std::string normalizeCodeIndexKind(std::string_view kind) { return ToLower(TrimSpace(kind)); }

// Trims just as filterCodeSymbols does, so a kind of only spaces counts as no filter in both
// places. If they disagreed, Execute could stop collecting early and then filter an incomplete
// list.
bool hasCodeSymbolFilter(const codeIndexArgs& a) {
  return !TrimSpace(a.Kind).empty() || !TrimSpace(a.Query).empty();
}

// Both filters must match when both are given: kind as a whole word, query as a substring, each
// ignoring case. Order is kept.
std::vector<codeSymbol> filterCodeSymbols(std::vector<codeSymbol> symbols, std::string_view kind,
                                          std::string_view query) {
  const std::string k = normalizeCodeIndexKind(kind);
  const std::string q = ToLower(TrimSpace(query));
  if (k.empty() && q.empty()) return symbols;
  std::vector<codeSymbol> out;
  for (codeSymbol& s : symbols) {
    if (!k.empty() && ToLower(s.Kind) != k) continue;
    // Parent and signature are searched too, so the query "server" also finds a method Run whose
    // parent is Server.
    if (!q.empty() &&
        ToLower(s.Name + " " + s.Parent + " " + s.Signature).find(q) == std::string::npos) {
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string formatCodeSymbols(const std::vector<codeSymbol>& symbols, bool truncated) {
  if (symbols.empty()) return "(no symbols)";
  std::string out;
  for (const codeSymbol& s : symbols) {
    const std::string shown = s.Parent.empty() ? s.Name : s.Parent + "." + s.Name;
    out += fmt::format("{}:{}: {} {}", s.File, s.Line, s.Kind, shown);
    if (!s.Signature.empty()) out += " \u2014 " + s.Signature;
    out += '\n';
  }
  if (truncated) out += std::string(kTruncated) + "\n";
  // Drops the final newline. The early return for an empty list guarantees there is one to drop.
  out.pop_back();
  return out;
}

class CodeIndex final : public tool::Tool {
 public:
  explicit CodeIndex(std::string work_dir) : work_dir_(std::move(work_dir)) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "code_index"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    codeIndexArgs a = VUSK_TRY(Decode(raw));
    const std::string action = ToLower(TrimSpace(a.Action));
    if (action != "outline" && action != "search") {
      return Error::New("action must be outline or search");
    }
    if (a.Path.empty()) a.Path = ".";
    // Zero and negative limits take the default, larger ones are clamped, and only then is the
    // narrowing to int sure to keep the value.
    if (a.Limit <= 0) a.Limit = codeIndexDefaultLimit;
    if (a.Limit > codeIndexMaxLimit) a.Limit = codeIndexMaxLimit;
    const int limit = static_cast<int>(a.Limit);
    if (action == "search" && TrimSpace(a.Query).empty()) {
      return Error::New("query is required for action=search");
    }
    const std::string path = resolveIn(work_dir_, a.Path);
    // Runs on the resolved path, before collect is called, so a refusal ends the call first.
    VUSK_TRY(refuseStoredKeyFile(path));
    // Only an unfiltered outline passes its limit down. With limit 10 and kind "struct", stopping
    // after ten functions would leave nothing to show, so filtered calls pass 0 and are cut below.
    const int early_stop = action == "outline" && !hasCodeSymbolFilter(a) ? limit : 0;
    CollectResult found = VUSK_TRY(collect(ctx.ctx, work_dir_, path, early_stop));
    std::vector<codeSymbol> symbols = filterCodeSymbols(std::move(found.symbols), a.Kind, a.Query);
    bool truncated = found.truncated;
    // Counts what survived the filter; a truncation already reported by collect is kept either
    // way.
    if (symbols.size() > static_cast<size_t>(limit)) {
      symbols.resize(static_cast<size_t>(limit));
      truncated = true;
    }
    return formatCodeSymbols(symbols, truncated);
  }

 private:
  std::string work_dir_;
};

}  // namespace

tool::ToolPtr NewCodeIndex(std::string workDir) {
  return std::make_shared<CodeIndex>(std::move(workDir));
}

// The roots go unused because this tool writes nothing; only the workspace directory matters.
tool::ToolPtr BindCodeIndex(const Workspace& ws, const std::vector<std::string>& /*roots*/) {
  return NewCodeIndex(ws.Dir);
}

}  // namespace vusk::builtin
