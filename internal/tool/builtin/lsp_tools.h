// The code-navigation tools `lsp_definition`, `lsp_references`, `lsp_hover` and
// `lsp_diagnostics`. They check their arguments and hand the question to a `CodeNavigator`,
// which the language-server manager (internal/lsp) implements; the assembly gets the four tools
// from `lsp::Tools(manager)`. All four are read-only and may run at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// Answers about source code as short plain text. `file` is absolute or relative to the
// workspace root; `line` is 1-based; `symbol` is the symbol's text on that line.
class CodeNavigator {
 public:
  virtual ~CodeNavigator() = default;
  virtual Result<std::string> Definition(const Context& ctx, std::string_view file, int64_t line,
                                         std::string_view symbol) = 0;
  virtual Result<std::string> References(const Context& ctx, std::string_view file, int64_t line,
                                         std::string_view symbol) = 0;
  virtual Result<std::string> Hover(const Context& ctx, std::string_view file, int64_t line,
                                    std::string_view symbol) = 0;
  virtual Result<std::string> Diagnostics(const Context& ctx, std::string_view file) = 0;
};

// The four tools over `nav`, in the order lsp_definition, lsp_references, lsp_hover,
// lsp_diagnostics.
std::vector<tool::ToolPtr> LspTools(std::shared_ptr<CodeNavigator> nav);

}  // namespace vusk::builtin
