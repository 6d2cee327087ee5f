/*
 * Offers a code navigator's queries as four read-only tools. The three that ask about a symbol's
 * position share one class and differ in name, description and the navigator operation they call;
 * diagnostics needs only a file and has a class of its own. A call parses its JSON arguments,
 * turns down missing or empty values and passes the rest to the navigator with the call's context.
 * The tools share ownership of that navigator and keep no results between calls.
 */
#include "internal/tool/builtin/lsp_tools.h"

#include <utility>

#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/bash_args.h"

namespace vusk::builtin {
namespace {

// A bare property without enclosing braces or a trailing comma; the schema builders below supply
// both, so a comma added here would make their JSON invalid.
constexpr std::string_view kFileProperty =
    R"("file":{"type":"string","description":"Path to the source file, relative to the workspace root or absolute."})";
constexpr std::string_view kPositionProperties =
    R"("line":{"type":"integer","description":"1-based line number the symbol appears on."},)"
    R"("symbol":{"type":"string","description":"The exact symbol text on that line, e.g. \"executeBatch\". Used to locate the column."})";

// Joins the fragments as file, comma, then line and symbol. The required list repeats the three
// names, so a renamed property has to be changed there and in Execute as well.
std::string PositionSchema() {
  return R"({"type":"object","properties":{)" + std::string(kFileProperty) + "," +
         std::string(kPositionProperties) + R"(},"required":["file","line","symbol"]})";
}

std::string DiagnosticsSchema() {
  return R"({"type":"object","properties":{)" + std::string(kFileProperty) +
         R"(},"required":["file"]})";
}

// The navigator operation a position tool asks.
using PosFunc = Result<std::string> (CodeNavigator::*)(const Context&, std::string_view, int64_t,
                                                       std::string_view);

// A further position query needs no new class, just another entry in LspTools, as long as its
// operation has the PosFunc signature.
class posTool : public tool::Tool {
 public:
  posTool(std::shared_ptr<CodeNavigator> m, std::string name, std::string desc, PosFunc fn)
      : m_(std::move(m)), name_(std::move(name)), desc_(std::move(desc)), fn_(fn) {}

  std::string Name() const override { return name_; }
  std::string Description() const override { return desc_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return PositionSchema(); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    auto args = ParseArgs(raw);
    if (!args.ok()) return InvalidArgs(args.error());
    std::string file, symbol;
    // Starting at 0 lets an omitted line fail the same check as an invalid one:
    // {"file":"a.cc","symbol":"f"} leaves 0 here and is refused.
    int64_t line = 0;
    Status st = ReadString(*args, "file", file);
    // Each read runs only if the one before succeeded, so with several ill-typed fields the first
    // in the order file, line, symbol is the one reported.
    if (st.ok()) st = ReadInteger(*args, "line", line);
    if (st.ok()) st = ReadString(*args, "symbol", symbol);
    if (!st.ok()) return InvalidArgs(st.error());
    if (file.empty() || line < 1 || symbol.empty()) {
      return Error::New("file, line (>=1) and symbol are required");
    }
    // The inner parentheses are required: a function call binds tighter than .*, so the member
    // pointer must be joined to its object first.
    return VUSK_TRY(((*m_).*fn_)(ctx.ctx, file, line, symbol));
  }

 private:
  std::shared_ptr<CodeNavigator> m_;
  std::string name_;
  std::string desc_;
  PosFunc fn_;
};

class diagTool : public tool::Tool {
 public:
  explicit diagTool(std::shared_ptr<CodeNavigator> m) : m_(std::move(m)) {}

  std::string Name() const override { return "lsp_diagnostics"; }
  std::string Description() const override {
    return "Report compiler/linter diagnostics (errors, warnings) for a file from its language "
           "server. Use after editing to check the change compiles.";
  }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return DiagnosticsSchema(); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    auto args = ParseArgs(raw);
    if (!args.ok()) return InvalidArgs(args.error());
    std::string file;
    if (Status st = ReadString(*args, "file", file); !st.ok()) return InvalidArgs(st.error());
    // An omitted file and an empty one end up alike, since the string starts out empty.
    if (file.empty()) return Error::New("file is required");
    return VUSK_TRY(m_->Diagnostics(ctx.ctx, file));
  }

 private:
  std::shared_ptr<CodeNavigator> m_;
};

}  // namespace

// nav must not be null, as the tools dereference it when they run. Each tool gets its own shared
// reference, so the navigator lives until the last of the tools and other holders lets go.
std::vector<tool::ToolPtr> LspTools(std::shared_ptr<CodeNavigator> nav) {
  return {
      std::make_shared<posTool>(nav, "lsp_definition",
                                "Jump to where a symbol is defined. Give the file, the 1-based "
                                "line the symbol appears on, and the symbol text itself.",
                                &CodeNavigator::Definition),
      std::make_shared<posTool>(nav, "lsp_references",
                                "List every reference to a symbol across the workspace. Give the "
                                "file, the 1-based line, and the symbol text.",
                                &CodeNavigator::References),
      std::make_shared<posTool>(nav, "lsp_hover",
                                "Show the type signature and documentation for a symbol. Give "
                                "the file, the 1-based line, and the symbol text.",
                                &CodeNavigator::Hover),
      std::make_shared<diagTool>(nav),
  };
}

}  // namespace vusk::builtin
